// Measurements the factory run reports: frequency, peak and RMS levels.
#include "kit/measure.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A sine computed here, independently of make_sine.
std::vector<int16_t> sine(double hz, unsigned rate, size_t n, double peak, double phase = 0.3) {
    // peak is in sample units and must stay within 32767 to fit int16_t. The default phase makes
    // the signal start off zero: with a peak of 6553 the first sample is 1937.
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(std::lround(peak * std::sin(2 * M_PI * hz * i / rate + phase)));
    return s;
}

struct Tone {
    double hz;
    unsigned rate;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Tone's namespace.
void PrintTo(const Tone &t, std::ostream *os) { *os << t.hz << " Hz at " << t.rate; }

class FrequencyMeasurement : public ::testing::TestWithParam<Tone> {};

TEST_P(FrequencyMeasurement, FindsTheToneWithinTenPartsPerMillion) {
    const Tone t = GetParam();
    // Half a second of signal: 25 cycles for 50 Hz at 8000, where the tolerance is only 0.0005 Hz.
    EXPECT_NEAR(t.hz, measure_frequency(sine(t.hz, t.rate, t.rate / 2, 6553), t.rate), t.hz * 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Tones, FrequencyMeasurement,
                         ::testing::Values(Tone{1000, 48000}, Tone{1000, 44100}, Tone{700, 48000},
                                           Tone{21000, 96000}, Tone{25000, 96000}, Tone{50, 8000}),
                         [](const ::testing::TestParamInfo<Tone> &info) {
                             // The rate is part of the name because test names must be unique and
                             // 1000 Hz occurs at two rates.
                             return std::to_string(static_cast<int>(info.param.hz)) + "HzAt" +
                                    std::to_string(info.param.rate);
                         });

TEST(FrequencyMeasurement, IsZeroWithoutATone) {
    EXPECT_EQ(0, measure_frequency(std::vector<int16_t>(4800, 0), 48000));
    // A constant offset has a level but no cycles, so it must count as no tone.
    EXPECT_EQ(0, measure_frequency(std::vector<int16_t>(4800, 1200), 48000));
    EXPECT_EQ(0, measure_frequency({}, 48000));
}

TEST(LevelMeasurement, PeakIsTheLargestMagnitude) {
    const Level level = measure_level({100, -200, 150});
    EXPECT_EQ(200, level.peak);
    EXPECT_NEAR(20 * std::log10(200.0 / 32768), level.peak_dbfs, 1e-9);
}

TEST(LevelMeasurement, MostNegativeSampleIsFullScale) {
    const Level level = measure_level({0, -32768, 5});
    // 32768 does not fit in int16_t, so the magnitude has to be taken in a wider type.
    EXPECT_EQ(32768, level.peak);
    EXPECT_NEAR(0.0, level.peak_dbfs, 1e-9);
}

TEST(LevelMeasurement, RmsOfASineIsThreeDecibelsBelowItsPeak) {
    // Whole cycles: 48 samples per cycle of 1000 Hz at 48000 Hz. The
    // largest sample lies within half a sample of the crest: cos(π/48) of it.
    const Level level = measure_level(sine(1000, 48000, 48000, 6553));
    // cos(π/48) is about 0.0186 dB down, so 0.02 covers the worst position of the samples around
    // the crest.
    EXPECT_NEAR(20 * std::log10(6553.0 / 32768), level.peak_dbfs, 0.02);
    // This is tighter and depends on the default phase: 0.3 puts sample 10 about 0.29 of a step
    // from the crest, 0.006 dB low. A phase that puts the crest midway between samples would
    // exceed 0.01.
    EXPECT_NEAR(level.peak_dbfs - 20 * std::log10(std::sqrt(2.0)), level.rms_dbfs, 0.01);
}

TEST(LevelMeasurement, SilenceIsMinusInfinity) {
    const Level level = measure_level(std::vector<int16_t>(10, 0));
    EXPECT_EQ(0, level.peak);
    // The sign is tested too, since isinf also accepts plus infinity.
    EXPECT_TRUE(std::isinf(level.peak_dbfs) && level.peak_dbfs < 0);
    EXPECT_TRUE(std::isinf(level.rms_dbfs) && level.rms_dbfs < 0);
    EXPECT_EQ("-inf dBFS", dbfs_text(level.peak_dbfs));
}

TEST(LevelText, HasOneDecimal) {
    EXPECT_EQ("-14.0 dBFS", dbfs_text(-13.979));
    EXPECT_EQ("-6.0 dBFS", dbfs_text(-6.0206));
    // Rounding must not leave a minus sign on zero, as plain "%.1f" would with "-0.0".
    EXPECT_EQ("0.0 dBFS", dbfs_text(-0.0003));
}

TEST(Samples, AreLittleEndianAndSplitByChannel) {
    // Seven bytes make three samples; the odd last byte is dropped.
    const std::vector<int16_t> s = samples_s16({0x34, 0x12, 0xff, 0xff, 0x00, 0x80, 0x07});
    ASSERT_EQ(3u, s.size());
    EXPECT_EQ(0x1234, s[0]);
    EXPECT_EQ(-1, s[1]);
    EXPECT_EQ(-32768, s[2]);
    const std::vector<int16_t> interleaved = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ((std::vector<int16_t>{2, 5, 8}), channel_of(interleaved, 3, 1));
    // Channels count from 0, so 3 is past the last of three and gives an empty result.
    EXPECT_TRUE(channel_of(interleaved, 3, 3).empty());
}

TEST(SineMaker, PutsTheSameSampleOnEveryChannel) {
    const std::vector<int16_t> s = make_sine(48000, 2, 480, 1000, 0.5);
    ASSERT_EQ(960u, s.size());
    for (size_t i = 0; i < s.size(); i += 2) EXPECT_EQ(s[i], s[i + 1]);
    const std::vector<int16_t> left = channel_of(s, 2, 0);
    EXPECT_EQ(0, left[0]);
    // Sample 12 of 48 per cycle is the crest: 0.5 of 32767.
    EXPECT_EQ(16384, left[12]);
}

}  // namespace
