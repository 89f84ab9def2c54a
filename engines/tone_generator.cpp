// Tone generator: a second-order recursive sine oscillator in fixed point.
//
// Front ends and factory stations compare this tone sample for sample, so the
// arithmetic below is bit-exact by contract: double-precision set-up,
// truncating conversions, 16-bit stored state, 64-bit oscillator arithmetic.
#include "engines/tone_generator.h"

#include <android/log.h>

#include <cmath>
#include <cstdint>

#include "audio_engineer_test.h"
#include "common/command_turn.h"

namespace {

constexpr char kLogTag[] = "tone_generator";

constexpr double kTwoPi = 6.283185307179586;
constexpr double kOscillatorAmplitude = 32000.0;
constexpr double kFullScaleSquared = 1073676289.0;  // 32767 * 32767
constexpr int32_t kMaxAmplitudeQ15 = 32500;

// Unguarded: the generator has one user at a time (as the exported header
// says): the playback worker while it plays, otherwise a front end. The
// command turn setWaveParameter takes does not cover a running worker.
int16_t mA1_Q14 = 0;         // cos(w) * 32768, i.e. 2 cos(w) in Q14
int16_t mS2_0 = 0;           // -32000 sin(w): y[-1] at the start of a tone
int16_t mAmplitude_Q15 = 0;  // output gain
int16_t mS1 = 0;             // y[n-1]
int16_t mS2 = 0;             // y[n-2]

// Truncates toward zero, saturating at the int32 limits; NaN gives 0.
int32_t to_int32(double x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(x);
}

// The low 16 bits, as two's complement.
int16_t low16(int64_t x) noexcept {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(x)));
}

// buffer sample + (y * gain as a 32-bit product) >> 15, wrapping at 16 bits.
inline int16_t mix(int16_t sample, int64_t y, int64_t gain) noexcept {
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(
        static_cast<uint64_t>(y) * static_cast<uint64_t>(gain)));
    return low16(static_cast<int64_t>(sample) + (product >> 15));
}

}  // namespace

void set_wave_parameter(uint16_t sampleRate, uint16_t frequency, float volume) noexcept {
    const double w = static_cast<double>(frequency) / static_cast<double>(sampleRate) * kTwoPi;

    mS1 = 0;
    const int32_t s2 = to_int32(std::sin(w) * -kOscillatorAmplitude);
    mS2_0 = low16(s2);
    mS2 = low16(s2);

    int32_t a = to_int32(static_cast<double>(volume) * kFullScaleSquared / kOscillatorAmplitude);
    if (a > kMaxAmplitudeQ15) a = kMaxAmplitudeQ15;
    mAmplitude_Q15 = low16(a);

    // A NaN passes the limit and becomes 0 (sampleRate 0: silence).
    double c = std::cos(w) * 32768.0;
    if (c > 32767.0) c = 32767.0;
    const int32_t c_q14 = to_int32(c);
    mA1_Q14 = low16(c_q14);

    __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                        "WaveGenerator init, mA1_Q14: %d, mS2_0: %d, mAmplitude_Q15: %d",
                        c_q14, s2, a);
}

void setWaveParameter(uint16_t sampleRate, uint16_t frequency, float volume) noexcept {
    const CommandTurn turn;
    set_wave_parameter(sampleRate, frequency, volume);
}

void getWaveSamples(int16_t *buffer, uint32_t count, int command) noexcept {
    int64_t s1;
    int64_t s2;
    if (command == WAVE_CMD_START) {
        s1 = 0;
        s2 = mS2_0;
    } else {
        s1 = mS1;
        s2 = mS2;
    }
    const int64_t a = mA1_Q14;
    const int64_t gain = mAmplitude_Q15;

    if (command == WAVE_CMD_STOP) {
        if (count == 0) return;
        // Gain in Q31 so that the linear fade keeps its fraction.
        int64_t g = gain * 65536;
        const int64_t step = g / static_cast<int64_t>(count);
        for (uint32_t i = 0; i < count; ++i) {
            const int64_t y = ((s1 * a) >> 14) - s2;
            buffer[i] = mix(buffer[i], y, g >> 16);
            g -= step;
            s2 = s1;
            s1 = y;
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const int64_t y = ((s1 * a) >> 14) - s2;
            buffer[i] = mix(buffer[i], y, gain);
            s2 = s1;
            s1 = y;
        }
    }
    mS1 = low16(s1);
    mS2 = low16(s2);
}
