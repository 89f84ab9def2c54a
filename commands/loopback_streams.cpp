// Loopback streams of the echo test: one capture and one playback stream
// that only have to run. The test case's port mixer route carries the sound
// inside the card; no sample is ever read or written here.
#include <android/log.h>
#include <tinyalsa/asoundlib.h>

#include <cerrno>

#include "audio_engineer_test.h"
#include "common/card_lookup.h"
#include "common/command_turn.h"
#include "common/handles.h"
#include "common/pcm_config.h"

namespace {

constexpr char kLogTag[] = "audio_engineer_test";

// Claim flags and handles, command thread only. A direction stays claimed
// after a failed enable (without a handle) until its disable.
bool aplay_count = false;
pcm *aplay_pcm = nullptr;
bool arec_count = false;
pcm *arec_pcm = nullptr;

// Opens and starts one loopback stream; on success *out holds it. `fn` names
// the enable in its log lines.
int open_loopback(const char *fn, unsigned int device, unsigned int flags,
                  pcm **out) noexcept {
    const int card = find_card();
    if (card < 0) return -EIO;
    pcm_config config = make_pcm_config(1, 48000, 1024, 2);

    // A not-ready handle still has to be closed: the handle does it on every
    // failure, after the line that reads its error text.
    PcmHandle stream(open_held_pcm(static_cast<unsigned int>(card), device, flags, &config));
    if (!stream || !pcm_is_ready(stream.get())) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: %s", fn,
                            stream ? pcm_get_error(stream.get()) : "");
        return -EIO;
    }
    const int ret = pcm_start(stream.get());
    if (ret != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "%s::error pcm_start ret = %d...\n", fn, ret);
        return ret;
    }
    *out = stream.release();
    return 0;
}

}  // namespace

int aplay_en(unsigned int device) noexcept {
    const CommandTurn turn;
    if (aplay_count) return 0;
    aplay_count = true;
    return open_loopback("aplay_en", device, PCM_OUT, &aplay_pcm);
}

int arec_en(unsigned int device) noexcept {
    const CommandTurn turn;
    if (arec_count) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "arec_en arec_count:%d return", 1);
        return 0;
    }
    arec_count = true;
    const int ret = open_loopback("arec_en", device, PCM_IN, &arec_pcm);
    if (ret == 0) __android_log_print(ANDROID_LOG_INFO, kLogTag, "arec_en start sucess");
    return ret;
}

int aplay_dis(void) noexcept {
    const CommandTurn turn;
    if (!aplay_count) return 0;
    aplay_count = false;
    if (aplay_pcm) {
        const int ret = close_held_pcm(aplay_pcm);
        aplay_pcm = nullptr;
        if (ret < 0) __android_log_print(ANDROID_LOG_ERROR, kLogTag, "aplay_dis():faild...");
    }
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "aplay_dis():end...");
    return 0;
}

int arec_dis(void) noexcept {
    const CommandTurn turn;
    if (!arec_count) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "arec_dis arec_count:%d return", 0);
        return 0;
    }
    arec_count = false;
    if (arec_pcm) {
        const int ret = close_held_pcm(arec_pcm);
        arec_pcm = nullptr;
        if (ret < 0) __android_log_print(ANDROID_LOG_ERROR, kLogTag, "arec_dis():faild...");
    }
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "arec_dis():end...");
    return 0;
}
