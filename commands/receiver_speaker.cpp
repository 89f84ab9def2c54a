// Receiver and speaker test commands: the playback worker's tone (or file
// region) on the receiver, headset or speaker, and the ultrasound receiver
// test through the WAV playback service.
#include <android/log.h>
#include <pthread.h>

#include <cstring>

#include "audio_engineer_test.h"
#include "commands/storage_paths.h"
#include "common/command_turn.h"
#include "engines/playback_worker.h"
#include "routing/route_switch.h"

namespace {

constexpr char kLogTag[] = "audio_engineer_test";
// The ultrasound receiver addresses card 0 directly, without a lookup.
constexpr int kUltraReceiverCard = 0;
constexpr unsigned int kUltraReceiverDevice = 0;
constexpr unsigned int kUltraReceiverPeriodFrames = 2048;
constexpr unsigned int kUltraReceiverPeriods = 2;

// Joins a worker whose flag is still set. Returns whether a thread was
// joined. A worker that ended by itself has cleared the flag and is left to
// start_playback_worker.
bool stop_playback_worker() noexcept {
    if (!playback_running.exchange(false)) return false;
    if (threadPlayback == pthread_t{}) return false;
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "join thread start");
    pthread_join(threadPlayback, nullptr);
    threadPlayback = pthread_t{};
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "join thread end");
    return true;
}

void start_playback_worker(int feature) noexcept {
    // A handle still held here belongs to a worker that cleared its flag as
    // its very last action: it has finished (or is about to), so the join is
    // short and releases the thread before its handle is overwritten.
    if (threadPlayback != pthread_t{}) {
        pthread_join(threadPlayback, nullptr);
        threadPlayback = pthread_t{};
    }
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "start playback thread");
    playback_running = true;
    playback_prepare_run();
    if (pthread_create(&threadPlayback, nullptr, play_sample, nullptr) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "pcm read thread create error!!!");
        playback_cancel_run();
        mixer_en("false", feature);
        // The flag stays set: the next command clears it and, with no
        // handle, joins nothing.
        threadPlayback = pthread_t{};
    }
}

}  // namespace

void ultraReceiverTestStartPlayback(void) noexcept {
    const CommandTurn turn;
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: ultraReciverTestStartPlayback ",
                        "ultraReceiverTestStartPlayback");
    // The playback worker may hold device 0: it ends first, as the active test
    // case does in the switch. A legacy tinyalsa's capability query would
    // otherwise wait for the device, in this command's turn, for good.
    stop_playback_worker();
    mixer_en("ultra_receiver", AET_FEATURE_ULTRA_RECEIVER);
    // A start refused as busy leaves the routes on.
    wave_playback_start(kSpkWavPath, kUltraReceiverCard, kUltraReceiverDevice,
                        kUltraReceiverPeriodFrames, kUltraReceiverPeriods);
}

void ultraReceiverTestStopPlayback(void) noexcept {
    const CommandTurn turn;
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: enter", "ultraReceiverTestStopPlayback");
    wave_playback_stop(kUltraReceiverCard, kUltraReceiverDevice);
    mixer_en("false", AET_FEATURE_ULTRA_RECEIVER);
}

void receiverTest(const char *value) noexcept {
    const CommandTurn turn;
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "receiverTest");
    if (std::strstr(value, "ultraReceiverplaybackTest")) {
        __android_log_print(ANDROID_LOG_INFO, kLogTag, "ultraReceiverplaybackTest value:%s",
                            value);
        if (std::strcmp(value, "ultraReceiverplaybackTest=true") == 0) {
            ultraReceiverTestStartPlayback();
        } else {
            ultraReceiverTestStopPlayback();
        }
        return;
    }
    if (stop_playback_worker()) mixer_en("false", AET_FEATURE_RECEIVER);
    mixer_en(value, AET_FEATURE_RECEIVER);
    if (std::strcmp(value, "receiver_test_handset") == 0 ||
        std::strcmp(value, "receiver_test_headset") == 0) {
        start_playback_worker(AET_FEATURE_RECEIVER);
    }
}

void speakerTest(const char *value) noexcept {
    const CommandTurn turn;
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "speakerTest");
    stop_playback_worker();
    mixer_en(value, AET_FEATURE_SPEAKER);
    if (std::strcmp(value, "speaker_test") == 0) start_playback_worker(AET_FEATURE_SPEAKER);
}

int get_result(void) noexcept { return 0; }

void play_to_capture(void) noexcept {}
