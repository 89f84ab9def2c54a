// Microphone test commands: the single microphone test (capture worker and
// peak level), the ultrasound microphone test and the microphone seal test
// (WAV capture service).
#include <android/log.h>
#include <pthread.h>

#include <cstring>

#include "audio_engineer_test.h"
#include "commands/storage_paths.h"
#include "common/command_turn.h"
#include "common/card_lookup.h"
#include "engines/capture_worker.h"
#include "routing/route_switch.h"
#include "wave/wav_capture.h"

namespace {

constexpr char kLogTag[] = "audio_engineer_test";
constexpr unsigned int kCaptureDevice = 0;

bool is_single_mic_value(const char *value) noexcept {
    return std::strcmp(value, "main") == 0 || std::strcmp(value, "sec") == 0 ||
           std::strcmp(value, "nsmic") == 0;
}

// The worker leaves capture_running alone, so a worker that ended by itself
// (no card, stream or read failure) still has its flag set and is joined
// here too.
void stop_capture_worker() noexcept {
    if (!capture_running.exchange(false)) return;
    if (threadCapture == pthread_t{}) return;
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "join thread start");
    pthread_join(threadCapture, nullptr);
    threadCapture = pthread_t{};
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "join thread end");
}

void start_capture_worker() noexcept {
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "start capture thread");
    capture_running = true;
    if (pthread_create(&threadCapture, nullptr, capture_sample, nullptr) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "pcm read thread create error!!!");
        mixer_en("false", AET_FEATURE_SINGLE_MIC);
        // The flag stays set: the next command clears it and, with no
        // handle, joins nothing.
        threadCapture = pthread_t{};
    }
}

// Switches on `test_case` and records capture device 0 into `path`. A
// refused start (a capture already runs) leaves the routes on.
void start_recording(const char *test_case, int feature, const wave_capture_config &config,
                     const char *path) noexcept {
    const int card = find_card();
    if (card < 0) return;
    mixer_en(test_case, feature);
    wave_capture_start_own_file(path, card, kCaptureDevice, config);
}

void stop_recording(int feature) noexcept {
    const int card = find_card();
    if (card < 0) return;
    wave_capture_stop(card, kCaptureDevice);
    mixer_en("false", feature);
}

}  // namespace

void ultraMicTestStartRecord(void) noexcept {
    const CommandTurn turn;
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: ultraReciverTestStartRecord",
                        "ultraMicTestStartRecord");
    start_recording("ultra_mic", AET_FEATURE_ULTRA_MIC, {96000, 1, 0}, kUltrasoundRecordPath);
}

void ultraMicTestStopRecord(void) noexcept {
    const CommandTurn turn;
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: enter", "ultraMicTestStopRecord");
    stop_recording(AET_FEATURE_ULTRA_MIC);
}

void micSealTestStartRecord(int num_mic) noexcept {
    const CommandTurn turn;
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: num_mic %d", "micSealTestStartRecord",
                        num_mic);
    start_recording(num_mic == 3 ? "three_mic" : "dual_mic", AET_FEATURE_MIC_SEAL,
                    {48000, static_cast<uint32_t>(num_mic), 0}, kMicSealRecordPath);
}

void micSealTestStopRecord(void) noexcept {
    const CommandTurn turn;
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: enter", "micSealTestStopRecord");
    stop_recording(AET_FEATURE_MIC_SEAL);
}

void micTest(const char *value) noexcept {
    const CommandTurn turn;
    if (std::strstr(value, "ultraMicRecordTest")) {
        __android_log_print(ANDROID_LOG_INFO, kLogTag, "ultraMicRecordTest value:%s", value);
        if (std::strcmp(value, "ultraMicRecordTest=true") == 0) {
            ultraMicTestStartRecord();
        } else {
            ultraMicTestStopRecord();
        }
        return;
    }
    if (std::strstr(value, "MicSealTest")) {
        __android_log_print(ANDROID_LOG_INFO, kLogTag, "micTest value:%s", value);
        if (std::strcmp(value, "MicSealTest=ThreeMic") == 0) {
            micSealTestStartRecord(3);
        } else if (std::strcmp(value, "MicSealTest=DualMic") == 0) {
            micSealTestStartRecord(2);
        } else {
            micSealTestStopRecord();
        }
        return;
    }
    stop_capture_worker();
    mixer_en(value, AET_FEATURE_SINGLE_MIC);
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "micTest value:%s", value);
    if (is_single_mic_value(value)) start_capture_worker();
}
