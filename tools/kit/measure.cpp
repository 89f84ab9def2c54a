/*
 * Turns raw 16-bit PCM bytes into samples, picks one channel out of an interleaved stream, and
 * derives peak, RMS and frequency from the result. Byte decoding comes first, then the channel
 * split, then the measurements, which treat their input as one continuous signal. A sine generator
 * supplies tones with known values. No state is kept between calls.
 */
#include "kit/measure.h"

#include <cmath>
#include <cstdio>
#include <limits>

std::vector<int16_t> samples_s16(const std::vector<uint8_t> &bytes) {
    std::vector<int16_t> out(bytes.size() / 2);
    // The low byte comes first whatever the host's order: bytes 0x00 0x80 combine to 0x8000, which
    // the cast turns into -32768.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return out;
}

std::vector<int16_t> channel_of(const std::vector<int16_t> &interleaved, unsigned channels,
                                unsigned c) {
    std::vector<int16_t> out;
    // A channel count of zero would divide by zero below and give the loop a step of zero.
    if (channels == 0 || c >= channels) return out;
    out.reserve(interleaved.size() / channels);
    for (size_t i = c; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

double dbfs(double magnitude) {
    if (magnitude <= 0) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(magnitude / 32768.0);
}

std::string dbfs_text(double db) {
    if (std::isinf(db)) return "-inf dBFS";
    if (std::fabs(db) < 0.05) db = 0;  // no "-0.0"
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", db);
    return text;
}

Level measure_level(const std::vector<int16_t> &samples) {
    Level level;
    double sum = 0;
    for (const int16_t s : samples) {
        // Widened to int before negating, because +32768 does not fit in an int16_t.
        const int magnitude = s < 0 ? -static_cast<int>(s) : s;
        if (magnitude > level.peak) level.peak = magnitude;
        sum += static_cast<double>(s) * s;
    }
    level.peak_dbfs = dbfs(level.peak);
    level.rms_dbfs = samples.empty() ? dbfs(0) : dbfs(std::sqrt(sum / samples.size()));
    return level;
}

double measure_frequency(const std::vector<int16_t> &samples, unsigned rate) {
    double first = 0, last = 0;
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        const int a = samples[i - 1], b = samples[i];
        // Only a strictly negative sample followed by a non-negative one counts, so a run of zeros
        // is one crossing and b - a is above zero.
        if (a < 0 && b >= 0) {
            // With a = -100, b = 300 and i = 5, the crossing lies at 4 + 100/400 = 4.25 samples.
            const double t = static_cast<double>(i - 1) + static_cast<double>(-a) / (b - a);
            if (crossings == 0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2 || last <= first) return 0;
    // N crossings enclose N - 1 periods: crossings at 10, 58 and 106 at rate 48000 give 2 * 48000
    // / 96 = 1000 Hz.
    return static_cast<double>(crossings - 1) * rate / (last - first);
}

std::vector<int16_t> make_sine(unsigned rate, unsigned channels, size_t frames,
                               double frequency_hz, double amplitude) {
    std::vector<int16_t> out;
    out.reserve(frames * channels);
    const double w = 2.0 * M_PI * frequency_hz / rate;
    for (size_t i = 0; i < frames; ++i) {
        const auto s = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(w * i)));
        for (unsigned c = 0; c < channels; ++c) out.push_back(s);
    }
    return out;
}
