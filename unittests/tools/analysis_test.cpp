// Known answers for the factory run's measurements: synthetic signals whose
// frequency, level, harmonics, noise and delay are set by the test.
#include "factory/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace factory::analysis;

// signal() synthesises at this rate whatever rate a test later passes to the analysis, so its
// tones have to stay below 24 kHz. A block of 32768 samples at this rate has bins 48000/32768 =
// 1.46484375 Hz apart, the spacing behind the frequencies chosen below.
constexpr unsigned kRate = 48000;

struct Partial {
    int harmonic;     // 1: the fundamental
    double level_db;  // its peak, dBFS
};

// A tone of `hz` with the given partials, plus Gaussian noise of RMS
// `noise_db` dBFS (none when at kFloorDb), `n` samples from phase `phase`.
std::vector<double> signal(double hz, const std::vector<Partial> &partials, double noise_db,
                           size_t n, double phase = 0.3, unsigned seed = 1) {
    std::vector<double> x(n, 0.0);
    for (const Partial &p : partials) {
        // Levels are peaks, not RMS: -6 dBFS becomes an amplitude of 10^(-6/20) = 0.501.
        const double a = std::pow(10, p.level_db / 20);
        // Each partial's start phase is the given phase times its harmonic number, which amounts
        // to shifting the whole waveform in time. Changing `phase` therefore keeps the shape that
        // the partials add up to.
        for (size_t i = 0; i < n; ++i)
            x[i] += a * std::sin(2 * M_PI * hz * p.harmonic * i / kRate + phase * p.harmonic);
    }
    if (noise_db > kFloorDb) {
        // The generator starts from a fixed seed, so a test sees the same noise on every run. Two
        // signals made with the same seed and level carry identical noise; a test that needs
        // independent noise has to pass another seed.
        std::mt19937 gen(seed);
        // With a mean of zero the standard deviation is the RMS, so `noise_db` converts to it
        // directly: -20 dBFS gives 0.1.
        std::normal_distribution<double> noise(0, std::pow(10, noise_db / 20));
        for (double &v : x) v += noise(gen);
    }
    return x;
}

struct ToneCase {
    double hz;
    double level_db;
};

class FundamentalTest : public ::testing::TestWithParam<ToneCase> {};

// On a bin, between bins, low and high in the band.
INSTANTIATE_TEST_SUITE_P(Tones, FundamentalTest,
                         ::testing::Values(ToneCase{1000, -14}, ToneCase{1001.7, -20},
                                           ToneCase{700.73, -6}, ToneCase{93.75, -40},
                                           ToneCase{15123.4, -3}, ToneCase{1464.84375, -0.5}));

TEST_P(FundamentalTest, FrequencyAndLevelOfAToneWhereverItFalls) {
    const ToneCase c = GetParam();
    // The cases are placed against the bins of a 32768-sample block: 1464.84375 Hz is exactly bin
    // 1000 and 93.75 Hz exactly bin 64, while 1000 Hz falls at bin 682.67. The frequency tolerance
    // of 0.02 bin is about 0.03 Hz, so picking the nearest bin without interpolating would fail.
    const Spectrum s = spectrum(signal(c.hz, {{1, c.level_db}}, kFloorDb, 40000), kRate);
    const Tone t = fundamental(s);
    EXPECT_NEAR(t.frequency_hz, c.hz, 0.02 * s.bin_hz());
    EXPECT_NEAR(t.level_dbfs, c.level_db, 0.01);
    // The bin under the tone reads its level within the window's scalloping.
    EXPECT_NEAR(s.dbfs(s.bin_of(c.hz)), c.level_db, 0.9);
}

TEST(Spectrum, TakesAPowerOfTwoFromTheMiddle) {
    // 32768 is the largest power of two that fits in 50000 samples. The magnitudes cover half of
    // the block plus one bin, from 0 Hz up to and including half the rate.
    const Spectrum s = spectrum(std::vector<double>(50000, 0.0), kRate);
    EXPECT_EQ(s.size, 32768u);
    EXPECT_EQ(s.magnitude.size(), 32768u / 2 + 1);
    EXPECT_DOUBLE_EQ(s.bin_hz(), kRate / 32768.0);
    // Silence has no logarithm, so its level has to be exactly kFloorDb rather than minus
    // infinity, both for a single bin and for the fundamental found in an empty spectrum.
    EXPECT_EQ(s.dbfs(100), kFloorDb);
    EXPECT_EQ(fundamental(s).level_dbfs, kFloorDb);
}

TEST(Spectrum, SixteenBitSamplesAreScaledToFullScale) {
    std::vector<int16_t> x(8192);
    // 16384 is half of the 16-bit full scale of 32768, hence the expected 20·log10(0.5) = -6.02
    // dBFS. 8192 samples hold exactly 256 cycles of 1500 Hz, which puts the tone on a bin.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 1500.0 * i / kRate)));
    const Tone t = fundamental(x, kRate);
    EXPECT_NEAR(t.level_dbfs, 20 * std::log10(0.5), 0.01);
    EXPECT_NEAR(t.frequency_hz, 1500, 0.05);
}

}  // namespace
