// Steering and reading the simulated card in its signal tests: control
// writes through tinyalsa's mixer, test tones, and a tone's amplitude in a
// recording.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/simcard_handles.h"

// Sets every value of `control` to `value`, or an enumeration to `item`.
inline void set_value(const char *control, int value) {
    card_access::MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), control);
    ASSERT_NE(nullptr, ctl) << control;
    for (unsigned i = 0; i < mixer_ctl_get_num_values(ctl); ++i)
        ASSERT_EQ(0, mixer_ctl_set_value(ctl, i, value)) << control;
}

inline void set_item(const char *control, const char *item) {
    card_access::MixerPtr m(mixer_open(0));
    ASSERT_EQ(0, mixer_ctl_set_enum_by_string(mixer_get_ctl_by_name(m.get(), control), item))
        << control << " = " << item;
}

// Interleaved sines of `amplitude` (full scale 1), one frequency per channel.
inline std::vector<int16_t> sines(const std::vector<double> &hz, double amplitude, size_t frames, unsigned rate) {
    std::vector<int16_t> out(frames * hz.size());
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < hz.size(); ++c)
            out[i * hz.size() + c] = static_cast<int16_t>(
                std::lround(amplitude * 32767.0 * std::sin(2.0 * 3.141592653589793 * hz[c] * i / rate)));
    return out;
}

// Amplitude (full-scale counts) of the tone at `hz` in one channel of an
// interleaved block, by the Goertzel recurrence over whole cycles.
inline double tone_amplitude(const std::vector<int16_t> &x, unsigned channels, unsigned channel,
                             double hz, unsigned rate) {
    const size_t n = x.size() / channels;
    const double w = 2.0 * 3.141592653589793 * hz / rate;
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double s = x[i * channels + channel] + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

// The headphone path's two channels: port RX0 to the left, RX1 to the right.
inline void route_headphone_channels() {
    set_item("RX_CDC_DMA_RX_0 Channels", "Two");
    set_item("RX_MACRO RX0 MUX", "AIF1_PB");
    set_item("RX_MACRO RX1 MUX", "AIF1_PB");
    set_item("RX INT0_1 MIX1 INP0", "RX0");
    set_item("RX INT1_1 MIX1 INP0", "RX1");
    set_value("HPHL_RDAC Switch", 1);
    set_value("HPHR_RDAC Switch", 1);
}
