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

// Joins a worker whose flag is still set, with its log lines, and returns
// true. A worker that ended by itself (a stream, read or write error) has
// cleared the flag as its very last action: it is joined without a line (the
// join is short), and the stop is reported as no stop, so the caller adds no
// route switch for it. Either way no thread is left unjoined.
bool stop_playback_worker() noexcept {
    const bool running = playback_running.exchange(false);
    if (threadPlayback == pthread_t{}) return false;
    if (running) __android_log_print(ANDROID_LOG_INFO, kLogTag, "join thread start");
    pthread_join(threadPlayback, nullptr);
    threadPlayback = pthread_t{};
    if (running) __android_log_print(ANDROID_LOG_INFO, kLogTag, "join thread end");
    return running;
}

// Every caller stops the previous worker first, so no handle is held here.
void start_playback_worker(int feature) noexcept {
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
