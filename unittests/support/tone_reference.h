// Reference tone generator for the tests, written from the oscillator's
// documented arithmetic independently of the product: modular reductions
// and floor divisions are spelled out arithmetically instead of relying on
// casts and shifts.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_engineer_test.h"

namespace tone_reference {

// C++ division truncates toward zero, so an inexact quotient of mixed signs is lowered by one: -7
// / 2 gives -3, corrected to -4, as an arithmetic right shift would.
inline int64_t floor_div(int64_t value, int64_t divisor) {
    int64_t q = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --q;
    return q;
}

// Keeps the low `bits` bits as a signed value: 40000 at 16 bits becomes 40000 - 65536 = -25536.
inline int64_t wrap(int64_t value, int bits) {
    const int64_t modulus = int64_t{1} << bits;
    const int64_t half = modulus / 2;
    int64_t r = value % modulus;
    if (r < 0) r += modulus;
    return r >= half ? r - modulus : r;
}

inline int64_t to_int32(double x) {
    // Only NaN differs from itself; it has to be caught before the range checks, which it would
    // pass.
    if (x != x) return 0;
    const double t = std::trunc(x);
    if (t > 2147483647.0) return 2147483647;
    if (t < -2147483648.0) return -2147483648LL;
    return static_cast<int64_t>(t);
}

struct RefTone {
    int64_t a1 = 0, s2_0 = 0, amplitude = 0, s1 = 0, s2 = 0;
    // The logged values stay apart from the working ones because the init line shows them before
    // the 16-bit wrap: a volume of -inf logs -2147483648 but runs with amplitude 0.
    int64_t log_c = 0, log_s2 = 0, log_a = 0;

    void set(unsigned rate, unsigned frequency, float volume) {
        const double w = double(frequency) / double(rate) * 6.283185307179586;
        s1 = 0;
        log_s2 = to_int32(std::sin(w) * -32000.0);
        s2_0 = s2 = wrap(log_s2, 16);
        log_a = to_int32(double(volume) * 1073676289.0 / 32000.0);
        if (log_a > 32500) log_a = 32500;
        amplitude = wrap(log_a, 16);
        double c = std::cos(w) * 32768.0;
        if (c > 32767.0) c = 32767.0;
        log_c = to_int32(c);
        a1 = wrap(log_c, 16);
    }

    std::string init_line() const {
        return "WaveGenerator init, mA1_Q14: " + std::to_string(log_c) +
               ", mS2_0: " + std::to_string(log_s2) +
               ", mAmplitude_Q15: " + std::to_string(log_a);
    }

    int64_t next() {
        // a1 is cos(w) scaled by 32768, so dividing by 16384 multiplies by 2cos(w), the factor of
        // the sine recurrence.
        const int64_t y = floor_div(s1 * a1, 16384) - s2;
        s2 = s1;
        s1 = y;
        return y;
    }

    static int16_t add(int16_t sample, int64_t y, int64_t gain) {
        return static_cast<int16_t>(
            wrap(sample + floor_div(wrap(y * gain, 32), 32768), 16));
    }

    void samples(std::vector<int16_t> &buffer, int command) {
        const uint32_t count = static_cast<uint32_t>(buffer.size());
        if (command == WAVE_CMD_START) {
            s1 = 0;
            s2 = s2_0;
        }
        if (command == WAVE_CMD_STOP) {
            // Returning here avoids dividing by zero below and leaves the oscillator where it was.
            if (count == 0) return;
            int64_t g = amplitude * 65536;
            const int64_t step = g / int64_t{count};  // truncating
            for (auto &sample : buffer) {
                sample = add(sample, next(), floor_div(g, 65536));
                // Lowered after use, so the first sample has the full gain and the last about
                // 1/count of it, not zero.
                g -= step;
            }
        } else {
            for (auto &sample : buffer) sample = add(sample, next(), amplitude);
        }
        // The state is cut to 16 bits only between calls; within a block it runs at full width.
        s1 = wrap(s1, 16);
        s2 = wrap(s2, 16);
    }
};

// The samples as the little-endian bytes a stream receives.
inline std::vector<unsigned char> le_bytes(const std::vector<int16_t> &samples) {
    std::vector<unsigned char> out;
    out.reserve(samples.size() * 2);
    for (int16_t s : samples) {
        const auto u = static_cast<uint16_t>(s);
        out.push_back(static_cast<unsigned char>(u & 0xFF));
        out.push_back(static_cast<unsigned char>(u >> 8));
    }
    return out;
}

}  // namespace tone_reference
