// Echo test command: a microphone heard live on an output through a
// loopback route of the card, with the two loopback streams running.
#include <android/log.h>

#include <cstring>

#include "audio_engineer_test.h"
#include "common/command_turn.h"
#include "routing/route_switch.h"

namespace {

constexpr char kLogTag[] = "audio_engineer_test";
constexpr unsigned int kCaptureDevice = 31;
constexpr unsigned int kSpeakerPlaybackDevice = 40;
constexpr unsigned int kHeadphonePlaybackDevice = 30;
constexpr size_t kRememberedChars = 8;

// The first 8 characters of the last value; the terminator is never
// overwritten, so a value of 9 or more characters never equals it and a
// repeat of such a value starts the test again instead of stopping it.
char pre_string[kRememberedChars + 1] = {};

bool is_microphone_value(const char *value) noexcept {
    static constexpr const char *kNames[] = {"sec",  "nsmic", "hsmic_spk",
                                             "main_spk", "main", "hsmic"};
    for (const char *name : kNames) {
        if (std::strcmp(value, name) == 0) return true;
    }
    return false;
}

void start_echo(const char *value, unsigned int playback_device) noexcept {
    aplay_dis();
    arec_dis();
    mixer_en(value, AET_FEATURE_ECHO);
    arec_en(kCaptureDevice);
    aplay_en(playback_device);
}

}  // namespace

void echoTest(const char *value) noexcept {
    const CommandTurn turn;
    if (std::strcmp(value, "anc") == 0) return;

    const bool same = std::strcmp(value, pre_string) == 0;
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "echoTest value=%s pre_string=%s same %d",
                        value, pre_string, same ? 1 : 0);
    if (!same && is_microphone_value(value)) {
        __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "mic echo testing");
        start_echo(value, kSpeakerPlaybackDevice);
    } else if (!same && std::strcmp(value, "hs_hp") == 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "headphone mic echo testing");
        start_echo(value, kHeadphonePlaybackDevice);
    } else {
        aplay_dis();
        arec_dis();
        __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "exit sec mic echo test");
        mixer_en(value, AET_FEATURE_ECHO);
    }
    // Pads a shorter value with NULs; pre_string[8] stays the terminator.
    std::strncpy(pre_string, value, kRememberedChars);
}
