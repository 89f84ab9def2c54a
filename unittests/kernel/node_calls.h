// Calls on the card's nodes as the kernel's interface takes them, shared by
// the front's tests and the programs they run: an ioctl's answer, and the
// hardware parameters tinyalsa asks.
#pragma once

#include <sound/asound.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

// An ioctl's result as the kernel gives it: 0 or -errno.
inline long call(int fd, unsigned long request, void *arg = nullptr) {
    return ::ioctl(fd, request, arg) == 0 ? 0 : -errno;
}

inline snd_interval &iv(snd_pcm_hw_params &p, int param) {
    return p.intervals[param - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}
inline snd_mask &mask(snd_pcm_hw_params &p, int param) {
    return p.masks[param - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}

// Every parameter "any", as tinyalsa's pcm_params_get asks.
inline snd_pcm_hw_params any_params() {
    snd_pcm_hw_params p{};
    for (int k = SNDRV_PCM_HW_PARAM_FIRST_MASK; k <= SNDRV_PCM_HW_PARAM_LAST_MASK; ++k)
        std::memset(&mask(p, k), 0xff, sizeof(snd_mask));
    for (int k = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; k <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; ++k)
        iv(p, k).max = ~0u;
    p.rmask = ~0u;
    p.info = ~0u;
    return p;
}

inline void set_exact(snd_pcm_hw_params &p, int param, unsigned v) {
    iv(p, param).min = iv(p, param).max = v;
    iv(p, param).integer = 1;
}

inline void set_format(snd_pcm_hw_params &p, snd_pcm_format_t f) {
    snd_mask &m = mask(p, SNDRV_PCM_HW_PARAM_FORMAT);
    std::memset(&m, 0, sizeof m);
    m.bits[f / 32] = 1u << (f % 32);
}

// What the legacy tinyalsa's pcm_open asks: exact values but the period
// size, which is a lower bound.
inline snd_pcm_hw_params open_params(unsigned channels, unsigned rate, unsigned period,
                                     unsigned periods) {
    snd_pcm_hw_params p = any_params();
    set_format(p, SNDRV_PCM_FORMAT_S16_LE);
    std::memset(&mask(p, SNDRV_PCM_HW_PARAM_ACCESS), 0, sizeof(snd_mask));
    mask(p, SNDRV_PCM_HW_PARAM_ACCESS).bits[0] = 1u << SNDRV_PCM_ACCESS_RW_INTERLEAVED;
    iv(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE).min = period;
    set_exact(p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS, 16);
    set_exact(p, SNDRV_PCM_HW_PARAM_FRAME_BITS, 16 * channels);
    set_exact(p, SNDRV_PCM_HW_PARAM_CHANNELS, channels);
    set_exact(p, SNDRV_PCM_HW_PARAM_PERIODS, periods);
    set_exact(p, SNDRV_PCM_HW_PARAM_RATE, rate);
    return p;
}
