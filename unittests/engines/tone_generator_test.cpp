// Tone generator: bit-exact output against a reference written from the
// oscillator's documented arithmetic, plus hand-computed values.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "support/log_capture.h"
#include "support/tone_reference.h"

namespace {

using tone_reference::RefTone;

// The generator logs its set-up at error priority, so the expected line is built with log_e.
LogLine init_line(const std::string &text) { return log_e("tone_generator", text); }

// Makes one getWaveSamples call on a new buffer. The generator adds its tone to what the buffer
// holds, so the default fill of 0 gives the bare tone. The oscillator's state lives outside the
// buffer, so successive calls carry on from each other.
std::vector<int16_t> generate(uint32_t count, int command, int16_t fill = 0) {
    std::vector<int16_t> buffer(count, fill);
    getWaveSamples(buffer.data(), count, command);
    return buffer;
}

// ---- set-up ------------------------------------------------------------------

struct SetupCase {
    uint16_t rate;
    uint16_t frequency;
    float volume;
    const char *expected_line;  // hand-computed
};

class ToneSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(ToneSetup, LogsItsCoefficientsAtError) {
    const SetupCase &p = GetParam();
    // log_lines() returns lines of every tag, so whatever was logged earlier must go before the
    // set-up call.
    log_clear();
    setWaveParameter(static_cast<uint16_t>(p.rate), static_cast<uint16_t>(p.frequency), p.volume);
    const std::vector<LogLine> expected{init_line(p.expected_line)};
    EXPECT_EQ(expected, log_lines());
}

// The coefficient is cos(w) * 32768 and the start value -32000 * sin(w), both cut toward zero:
// -4176.8 becomes -4176. The gain is limited only upwards, at 32500, which is why -inf can reach
// INT32_MIN.
INSTANTIATE_TEST_SUITE_P(
    HandComputed, ToneSetup,
    ::testing::Values(
        // w = 2pi/48: sin 0.130526 -> -4176.8, cos 0.991445 -> 32487.7;
        // 0.2f * 32767^2 / 32000 = 6710.48.
        SetupCase{48000, 1000, 0.2f, "WaveGenerator init, mA1_Q14: 32487, mS2_0: -4176, mAmplitude_Q15: 6710"},
        // 32767^2 / 32000 = 33552.4, limited to 32500.
        SetupCase{48000, 1000, 1.0f, "WaveGenerator init, mA1_Q14: 32487, mS2_0: -4176, mAmplitude_Q15: 32500"},
        SetupCase{48000, 1000, 1e30f, "WaveGenerator init, mA1_Q14: 32487, mS2_0: -4176, mAmplitude_Q15: 32500"},
        // w = pi/2: cos ~6e-17 truncates to 0, sin 1 -> -32000.
        SetupCase{8000, 2000, 0.5f, "WaveGenerator init, mA1_Q14: 0, mS2_0: -32000, mAmplitude_Q15: 16776"},
        // Frequency 0: cos * 32768 = 32768 is limited to 32767.
        SetupCase{48000, 0, 0.2f, "WaveGenerator init, mA1_Q14: 32767, mS2_0: 0, mAmplitude_Q15: 6710"},
        // Sample rate 0: w is infinite or NaN, every conversion gives 0.
        SetupCase{0, 1000, 0.2f, "WaveGenerator init, mA1_Q14: 0, mS2_0: 0, mAmplitude_Q15: 6710"},
        SetupCase{0, 0, 0.2f, "WaveGenerator init, mA1_Q14: 0, mS2_0: 0, mAmplitude_Q15: 6710"},
        // A NaN volume gives gain 0; -inf saturates to INT32_MIN.
        SetupCase{48000, 1000, std::numeric_limits<float>::quiet_NaN(),
              "WaveGenerator init, mA1_Q14: 32487, mS2_0: -4176, mAmplitude_Q15: 0"},
        SetupCase{48000, 1000, -std::numeric_limits<float>::infinity(),
              "WaveGenerator init, mA1_Q14: 32487, mS2_0: -4176, mAmplitude_Q15: -2147483648"}));

TEST(ToneSetupHandValues, DefaultToneStartsWithTheseSamples) {
    // y1 = -mS2_0 = 4176, y2 = (4176 * 32487) >> 14 = 8280, ...; each times
    // 6710 >> 15.
    setWaveParameter(48000, 1000, 0.2f);
    // After the first two values each one is ((previous * 32487) >> 14) minus the one before:
    // (8280 * 32487 >> 14) - 4176 = 12241, then 15992. Scaled by the gain, 12241 * 6710 >> 15 =
    // 2506.
    const std::vector<int16_t> expected{855, 1695, 2506, 3274};
    EXPECT_EQ(expected, generate(4, WAVE_CMD_START));
}

TEST(ToneSetupHandValues, SilentWhenFrequencyOrRateIsZero) {
    for (const auto &[rate, frequency] : {std::pair{48000, 0}, std::pair{0, 1000}}) {
        // Full volume shows that the silence comes from the oscillator: its start value is 0 in
        // both cases, so the recurrence never leaves 0.
        setWaveParameter(static_cast<uint16_t>(rate), static_cast<uint16_t>(frequency), 1.0f);
        EXPECT_EQ(std::vector<int16_t>(512, 0), generate(512, WAVE_CMD_START))
            << rate << " Hz, " << frequency << " Hz";
    }
}

TEST(ToneSetupHandValues, SilentBeforeAnySetup) {
    EXPECT_EQ(std::vector<int16_t>(64, 0), generate(64, WAVE_CMD_START));
    EXPECT_EQ(std::vector<int16_t>(64, 0), generate(64, WAVE_CMD_CONTINUE));
}

// ---- output against the reference -------------------------------------------

struct Tone {
    uint16_t rate;
    uint16_t frequency;
    float volume;
};

// GoogleTest finds this by argument lookup and prints readable parameters instead of raw bytes.
void PrintTo(const Tone &t, std::ostream *os) {
    *os << t.rate << " Hz rate, " << t.frequency << " Hz, volume " << t.volume;
}

// Keeps the generator and a reference oscillator in step: both get the same set-up and then the
// same calls in the same order, so an error in carried-over state shows up in a later block too.
class ToneOutput : public ::testing::TestWithParam<Tone> {
protected:
    void SetUp() override {
        const Tone &t = GetParam();
        // Leaves just the set-up line in the log for InitLineMatchesReference.
        log_clear();
        setWaveParameter(static_cast<uint16_t>(t.rate), static_cast<uint16_t>(t.frequency),
                         t.volume);
        ref.set(t.rate, t.frequency, t.volume);
    }

    // Runs one call on the generator and on the reference, buffers prefilled.
    void expect_call(uint32_t count, int command, int16_t fill = 0) {
        // The reference also adds into its buffer, so both sides need the same fill.
        std::vector<int16_t> expected(count, fill);
        ref.samples(expected, command);
        EXPECT_EQ(expected, generate(count, command, fill))
            << "command " << command << ", count " << count;
    }

    RefTone ref;
};

TEST_P(ToneOutput, InitLineMatchesReference) {
    const std::vector<LogLine> expected{init_line(ref.init_line())};
    EXPECT_EQ(expected, log_lines());
}

// Uneven block sizes, down to a single sample, show that the phase carries over wherever the
// blocks are cut.
TEST_P(ToneOutput, StartThenContinueAcrossCalls) {
    expect_call(4096, WAVE_CMD_START);
    expect_call(4096, WAVE_CMD_CONTINUE);
    expect_call(1, WAVE_CMD_CONTINUE);
    expect_call(333, WAVE_CMD_CONTINUE);
}

// A second fade follows the first directly, then a CONTINUE, so the state a STOP leaves behind is
// compared as well.
TEST_P(ToneOutput, StopFadesOutAndTheToneGoesOnAfterIt) {
    expect_call(1000, WAVE_CMD_START);
    expect_call(4096, WAVE_CMD_STOP);
    expect_call(77, WAVE_CMD_STOP);
    expect_call(500, WAVE_CMD_CONTINUE);
}

// The CONTINUE block moves the phase away from its beginning, so the last START has something to
// reset.
TEST_P(ToneOutput, StartRestartsTheTone) {
    expect_call(123, WAVE_CMD_START);
    expect_call(456, WAVE_CMD_CONTINUE);
    expect_call(789, WAVE_CMD_START);
}

// The fills lie near the 16-bit limits, so sums can overflow: on 32767, adding 1 already gives
// -32768. Generator and reference must wrap alike.
TEST_P(ToneOutput, AddsIntoWhatTheBufferHolds) {
    expect_call(100, WAVE_CMD_START, 30000);
    expect_call(100, WAVE_CMD_CONTINUE, -30000);
    expect_call(100, WAVE_CMD_STOP, 32767);
}

// At 64000/20000 w is 112.5 degrees, so the cosine and the coefficient are negative. At Nyquist
// sin(pi) cuts to 0, which makes the tone silent. Volumes 1.5 and 1e30 both end at the gain limit
// of 32500.
INSTANTIATE_TEST_SUITE_P(
    Parameters, ToneOutput,
    ::testing::Values(Tone{48000, 1000, 0.2f}, Tone{44100, 440, 0.2f}, Tone{8000, 1000, 1.0f},
                      Tone{16000, 3000, 1.5f}, Tone{64000, 20000, 0.7f},
                      Tone{8000, 4000, 0.2f},    // Nyquist
                      Tone{22050, 30000, 0.3f},  // above the sample rate
                      Tone{65535, 1, 1.0f},      // coefficient limited to 32767
                      Tone{48000, 0, 0.2f}, Tone{0, 1000, 0.2f},
                      Tone{48000, 1000, -0.5f},
                      Tone{48000, 1000, -1.0f},  // gain -33553 keeps its low 16 bits
                      Tone{48000, 1000, 1e30f}));

// ---- commands ---------------------------------------------------------------

TEST(ToneStop, GainFallsLinearlyOverTheBlock) {
    // g = 6710 << 16 = 439746560, step = g / 4 = 109936640; gains
    // 6710, 5032, 3355, 1677 on y = 4176, 8280, 12241, 15992.
    setWaveParameter(48000, 1000, 0.2f);
    // Count 0 writes no sample, so no buffer is needed; the fade then begins at the first
    // oscillator value, 4176.
    getWaveSamples(nullptr, 0, WAVE_CMD_START);
    // The gain drops after each sample, so the first has full gain and the last still a quarter:
    // 15992 * 1677 >> 15 = 818.
    const std::vector<int16_t> expected{855, 1271, 1253, 818};
    EXPECT_EQ(expected, generate(4, WAVE_CMD_STOP));
}

// The fade step is the gain divided by the count, so an empty STOP must not get as far as that
// division.
TEST(ToneStop, CountZeroChangesNeitherBufferNorState) {
    setWaveParameter(44100, 440, 0.5f);
    RefTone ref;
    ref.set(44100, 440, 0.5f);
    std::vector<int16_t> expected(250);
    ref.samples(expected, WAVE_CMD_START);
    EXPECT_EQ(expected, generate(250, WAVE_CMD_START));

    int16_t untouched[3] = {11, -22, 33};
    getWaveSamples(untouched, 0, WAVE_CMD_STOP);
    EXPECT_EQ(11, untouched[0]);
    EXPECT_EQ(-22, untouched[1]);
    EXPECT_EQ(33, untouched[2]);

    // The reference never saw the empty STOP, so equal output here proves that the oscillator did
    // not move.
    std::vector<int16_t> next(250);
    ref.samples(next, WAVE_CMD_CONTINUE);
    EXPECT_EQ(next, generate(250, WAVE_CMD_CONTINUE));
}

TEST(ToneStart, CountZeroResetsTheOscillator) {
    setWaveParameter(48000, 1000, 0.2f);
    const std::vector<int16_t> first = generate(300, WAVE_CMD_START);
    // Moves on to sample 1300, which is 4 samples into a 48-sample period; a missing reset would
    // therefore change the output.
    generate(1000, WAVE_CMD_CONTINUE);
    getWaveSamples(nullptr, 0, WAVE_CMD_START);
    EXPECT_EQ(first, generate(300, WAVE_CMD_CONTINUE));
}

// The last block uses CONTINUE because a START would reset the oscillator itself and hide whether
// the set-up did.
TEST(ToneStart, SetupResetsTheOscillator) {
    setWaveParameter(48000, 1000, 0.2f);
    const std::vector<int16_t> first = generate(300, WAVE_CMD_START);
    generate(1000, WAVE_CMD_CONTINUE);
    setWaveParameter(48000, 1000, 0.2f);
    EXPECT_EQ(first, generate(300, WAVE_CMD_CONTINUE));
}

TEST(ToneStart, FollowsTheSineItApproximates) {
    // The oscillator value n after a start is about 32000 sin(n w); the gain
    // of volume 1.0 is 32500/32768. Over one period the coefficient's
    // truncation drifts the phase by less than 0.01 rad.
    setWaveParameter(48000, 1000, 1.0f);
    const std::vector<int16_t> out = generate(48, WAVE_CMD_START);
    const double w = 6.283185307179586 / 48;
    for (size_t i = 0; i < out.size(); ++i) {
        // out[0] is already one step into the sine, hence i + 1. The peak is about 31738, so a
        // drift of 0.01 rad costs up to about 317, within the tolerance of 400.
        const double ideal = 32000.0 * std::sin(double(i + 1) * w) * 32500.0 / 32768.0;
        ASSERT_NEAR(ideal, out[i], 400.0) << "sample " << i;
    }
}

class ToneUnknownCommand : public ::testing::TestWithParam<int> {};

// Both runs have the same set-up and the same 1000 samples behind them, so only the command can
// make the last 700 differ.
TEST_P(ToneUnknownCommand, ActsAsContinue) {
    setWaveParameter(44100, 440, 0.2f);
    generate(1000, WAVE_CMD_START);
    const std::vector<int16_t> continued = generate(700, WAVE_CMD_CONTINUE);

    setWaveParameter(44100, 440, 0.2f);
    generate(1000, WAVE_CMD_START);
    EXPECT_EQ(continued, generate(700, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Values, ToneUnknownCommand,
                         ::testing::Values(3, 7, -1, INT_MAX, INT_MIN));

TEST(ToneMixing, WrapsAroundAt16Bits) {
    // 32000 + 855 = 32855 wraps to 32855 - 65536.
    setWaveParameter(48000, 1000, 0.2f);
    const std::vector<int16_t> out = generate(2, WAVE_CMD_START, 32000);
    // That is -32681; a saturating mix would give 32767 instead.
    EXPECT_EQ(32855 - 65536, out[0]);
    EXPECT_EQ(32000 + 1695 - 65536, out[1]);
}

}  // namespace
