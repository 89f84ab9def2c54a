// Known answers for the factory run's measurements: synthetic signals whose
// frequency, level, harmonics, noise and delay are set by the test.
#include "factory/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kit/measure.h"
#include "report_check.h"
#include "support/files.h"
#include "kit/wav.h"

namespace {

using namespace factory::analysis;

// Checks the measurements by building signals whose answers are known beforehand, and by comparing
// with Python and sox on the same recordings. Most tests take the same path: signal() makes
// samples with full scale at 1.0, spectrum() transforms them, fundamental() finds the tone, and
// distortion() or higher_harmonics() measures against that tone. The delay, gap and clipping tests
// work on the samples directly. kFloorDb runs through the file as the level of nothing: no noise,
// no harmonics, or silence. The comparisons with outside tools are skipped where those tools are
// missing.
constexpr unsigned kRate = 48000;

// signal() takes level_db as an absolute peak level. The tables of test cases below hold levels
// relative to the fundamental, and their tests convert them before calling signal().
struct Partial {
    int harmonic;     // 1: the fundamental
    double level_db;  // its peak, dBFS
};

// A tone of `hz` with the given partials, plus Gaussian noise of RMS
// `noise_db` dBFS (none when at kFloorDb), `n` samples from phase `phase`.
std::vector<double> signal(double hz, const std::vector<Partial> &partials, double noise_db,
                           size_t n, double phase = 0.3, unsigned seed = 1) {
    // With no partials the result is noise alone and hz has no effect. The delay tests use this
    // for their reference.
    std::vector<double> x(n, 0.0);
    for (const Partial &p : partials) {
        // Peak level to amplitude: -20 dBFS gives 0.1 and -6 dBFS about 0.501.
        const double a = std::pow(10, p.level_db / 20);
        // The phase is multiplied by the harmonic number, so a different phase shifts the whole
        // waveform in time and keeps its shape.
        for (size_t i = 0; i < n; ++i)
            x[i] += a * std::sin(2 * M_PI * hz * p.harmonic * i / kRate + phase * p.harmonic);
    }
    if (noise_db > kFloorDb) {
        // A fixed seed makes each run repeat the same noise. Two signals that need independent
        // noise must be given different seeds.
        std::mt19937 gen(seed);
        // The noise has zero mean, so its standard deviation is its RMS: -20 dBFS gives 0.1.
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
    // Of the 40000 samples the spectrum uses 32768, so a bin is 48000 / 32768 = 1.465 Hz wide.
    // 1464.84375 Hz is exactly bin 1000, while 1000 Hz falls between bins 682 and 683.
    const Spectrum s = spectrum(signal(c.hz, {{1, c.level_db}}, kFloorDb, 40000), kRate);
    const Tone t = fundamental(s);
    // 0.02 of a bin is about 0.03 Hz, so taking the frequency of the strongest bin wouldn't pass
    // for the tones between bins.
    EXPECT_NEAR(t.frequency_hz, c.hz, 0.02 * s.bin_hz());
    EXPECT_NEAR(t.level_dbfs, c.level_db, 0.01);
    // The bin under the tone reads its level within the window's scalloping.
    EXPECT_NEAR(s.dbfs(s.bin_of(c.hz)), c.level_db, 0.9);
}

TEST(Spectrum, TakesAPowerOfTwoFromTheMiddle) {
    const Spectrum s = spectrum(std::vector<double>(50000, 0.0), kRate);
    // 32768 is the largest power of two that fits in 50000 samples. The magnitudes run from 0 Hz
    // to half the rate with both ends included, hence the + 1.
    EXPECT_EQ(s.size, 32768u);
    EXPECT_EQ(s.magnitude.size(), 32768u / 2 + 1);
    EXPECT_DOUBLE_EQ(s.bin_hz(), kRate / 32768.0);
    // Silence must read exactly the floor, not the minus infinity that the logarithm of zero would
    // give.
    EXPECT_EQ(s.dbfs(100), kFloorDb);
    EXPECT_EQ(fundamental(s).level_dbfs, kFloorDb);
}

TEST(Spectrum, SixteenBitSamplesAreScaledToFullScale) {
    std::vector<int16_t> x(8192);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 1500.0 * i / kRate)));
    const Tone t = fundamental(x, kRate);
    // 16384 is half of the full scale of 32768, or -6.02 dBFS. With 8192 samples 1500 Hz is
    // exactly bin 256.
    EXPECT_NEAR(t.level_dbfs, 20 * std::log10(0.5), 0.01);
    EXPECT_NEAR(t.frequency_hz, 1500, 0.05);
}

// ---- distortion and noise -----------------------------------------------

struct DistortionCase {
    const char *name;
    std::vector<Partial> partials;  // relative to the fundamental at -6 dBFS
    double noise_db;                // RMS dBFS
    // A thd_db of kFloorDb means that the signal has no harmonics, and an snr_db of -kFloorDb that
    // it has no noise. The test then checks a bound instead of a figure.
    double thd_db, thd_n_db, snr_db;  // the known answers
    double tolerance_db;              // noise makes its figures vary
};
void PrintTo(const DistortionCase &c, std::ostream *os) { *os << c.name; }

// White noise of variance σ² carries 2σ²·(19980/24000) of Spectrum::power
// in 20 Hz .. 20 kHz of a 48 kHz signal; a sine of peak A carries A².
double noise_ratio_db(double noise_db, double tone_db) {
    // The factor is 1.665, or +2.21 dB. Noise at -66 dBFS under a tone at -6 dBFS gives -60 + 2.21
    // = -57.79 dB.
    return noise_db - tone_db + 10 * std::log10(2 * 19980.0 / 24000.0);
}

class DistortionTest : public ::testing::TestWithParam<DistortionCase> {};

INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, DistortionTest,
    ::testing::Values(
        // THD of harmonics 40 and 50 dB down: 10·log10(1e-4 + 1e-5).
        DistortionCase{"Harmonics", {{2, -40}, {3, -50}}, kFloorDb, 10 * std::log10(1.1e-4),
                       10 * std::log10(1.1e-4), -kFloorDb, 0.02},
        DistortionCase{"HighHarmonicsOnly", {{5, -60}, {9, -70}}, kFloorDb, 10 * std::log10(1.1e-6),
                       10 * std::log10(1.1e-6), -kFloorDb, 0.05},
        DistortionCase{"NoiseOnly", {}, -66, kFloorDb, noise_ratio_db(-66, -6), -noise_ratio_db(-66, -6), 0.3},
        // THD+N holds both; SNR only the noise.
        DistortionCase{"HarmonicAndNoise", {{2, -50}}, -76, -50,
                       10 * std::log10(1e-5 + std::pow(10, noise_ratio_db(-76, -6) / 10)),
                       -noise_ratio_db(-76, -6), 0.3}),
    [](const ::testing::TestParamInfo<DistortionCase> &info) { return std::string(info.param.name); });

TEST_P(DistortionTest, ThdThdNAndSnrOfKnownSignals) {
    const DistortionCase &c = GetParam();
    std::vector<Partial> partials = {{1, -6}};
    // Turns a relative level into the absolute one that signal() wants: a harmonic 40 dB down
    // becomes -46 dBFS.
    for (const Partial &p : c.partials) partials.push_back({p.harmonic, p.level_db - 6});
    const Spectrum s = spectrum(signal(997.3, partials, c.noise_db, 32768), kRate);
    const Tone t = fundamental(s);
    EXPECT_NEAR(t.level_dbfs, -6, 0.01);
    const Distortion d = distortion(s, t);
    if (c.thd_db > kFloorDb) {
        EXPECT_NEAR(c.thd_db, d.thd_db, c.tolerance_db);
        // The percentage is an amplitude ratio, so -40 dB is 1 %. It is held to a hundredth of its
        // own value.
        EXPECT_NEAR(100 * std::pow(10, c.thd_db / 20), d.thd_percent, 100 * std::pow(10, c.thd_db / 20) * 0.01);
    } else {
        EXPECT_LT(d.thd_db, c.thd_n_db - 15);  // the noise's share at the harmonics' bins
    }
    EXPECT_NEAR(c.thd_n_db, d.thd_n_db, c.tolerance_db);
    // Only the cases with noise have an SNR to compare.
    if (c.snr_db < -kFloorDb) {
        EXPECT_NEAR(c.snr_db, d.snr_db, c.tolerance_db);
    } else {
        EXPECT_GT(d.snr_db, 90);  // harmonics are not noise; the window's sidelobes are 92 dB down
    }
}

TEST(Distortion, UltrasoundIsMeasuredUpToNyquist) {
    // signal() computes its samples at kRate, but the spectrum is told 96000. The tone made as
    // 21000 Hz is therefore measured at 42 kHz, above the 20 kHz at which the noise band of the 48
    // kHz tests ends.
    const Spectrum s = spectrum(signal(21000, {{1, -6}}, -80, 32768), 96000);
    const Distortion d = distortion(s, fundamental(s));
    // 20 Hz .. 48 kHz of white noise: 2σ² of nearly all the band.
    EXPECT_NEAR(-80 + 6 + 10 * std::log10(2 * 47980.0 / 48000.0), d.thd_n_db, 0.3);
}

TEST(Rms, OfANoiseAndOfASineWithItsMeanRemoved) {
    std::vector<double> sine = signal(440, {{1, -10}}, kFloorDb, 48000);
    // The RMS of a sine is 3.01 dB below its peak, so -13.01 dBFS here. One second holds 440 whole
    // cycles, so the sine's own mean is zero.
    EXPECT_NEAR(-10 - 20 * std::log10(std::sqrt(2.0)), rms_dbfs(sine), 0.01);
    // The added offset is nearly as large as the sine's peak of 0.316, yet the result must stay
    // the same: the mean is taken out before the RMS.
    for (double &v : sine) v += 0.25;
    EXPECT_NEAR(-10 - 20 * std::log10(std::sqrt(2.0)), rms_dbfs(sine), 0.01);
    EXPECT_NEAR(-50, rms_dbfs(signal(440, {}, -50, 48000)), 0.05);
    EXPECT_EQ(kFloorDb, rms_dbfs(std::vector<double>(100, 0.0)));
}

// ---- phase and delay ------------------------------------------------------

TEST(Phase, OfASineAgainstItsStartAndBetweenTwo) {
    // Zero degrees is a sine that crosses zero upwards at the first sample. The 12000 samples hold
    // 175 whole cycles of 700 Hz.
    for (const double deg : {0.0, 30.0, -75.0, 180.0}) {
        const std::vector<double> x = signal(700, {{1, -20}}, kFloorDb, 12000, deg * M_PI / 180);
        EXPECT_NEAR(deg == 180 ? 180 : deg, phase_deg(x, kRate, 700), 0.01) << deg;
    }
    const std::vector<double> a = signal(1900, {{1, -20}}, -80, 20000, 0.1);
    // The second signal leads by an eighth of a cycle, so the result is positive when b is ahead
    // of a. It is also 6 dB lower and has its own noise, neither of which may move the phase.
    const std::vector<double> b = signal(1900, {{1, -26}}, -80, 20000, 0.1 + M_PI / 4, 2);
    EXPECT_NEAR(45, relative_phase_deg(a, b, kRate, 1900), 0.5);
}

TEST(CrossCorrelation, FindsAKnownDelayAndPolarity) {
    // Noise matches itself at a single lag. A tone would match again after each period and leave
    // the delay ambiguous.
    const std::vector<double> reference = signal(0, {}, -20, 8000);
    for (const int delay : {0, 37, 481}) {
        for (const double sign : {1.0, -1.0}) {
            std::vector<double> delayed(static_cast<size_t>(delay), 0.0);
            // Halving the samples must not lower the correlation, which is normalised to ±1.
            for (const double v : reference) delayed.push_back(sign * 0.5 * v);
            // The search limit of 1000 samples must exceed the longest delay in the list, 481.
            const Lag lag = cross_correlate(reference, delayed, 1000);
            EXPECT_NEAR(delay, lag.samples, 0.01) << delay;
            // Inverted polarity shows as a correlation near -1, so the best lag has to be chosen
            // by magnitude and not by the largest signed value.
            EXPECT_NEAR(sign, lag.correlation, 0.01) << delay;
        }
    }
}

TEST(ToneOnset, FindsWhereAToneStartsWhateverItsPhase) {
    for (const size_t delay : {0u, 1u, 240u, 2401u}) {
        for (const double phase : {0.0, 1.0, 2.5}) {
            std::vector<double> x(delay, 0.0);
            const std::vector<double> tone = signal(1300, {{1, -30}}, kFloorDb, 12000, phase);
            x.insert(x.end(), tone.begin(), tone.end());
            // Half the recording bounds the search. For the longest delay that is 14401 / 2 = 7200
            // samples, well past the onset at 2401.
            const Lag onset = tone_onset(x, kRate, 1300, x.size() / 2);
            // A period of 1300 Hz is about 37 samples, so an onset that followed the tone's phase
            // would miss by far more than one sample.
            EXPECT_NEAR(static_cast<double>(delay), onset.samples, 1.0) << delay << " " << phase;
            EXPECT_GT(onset.correlation, 0.99);
        }
    }
}

// ---- what a faulty part leaves in a recording -------------------------------

std::vector<int16_t> to_s16(const std::vector<double> &x) {
    std::vector<int16_t> out(x.size());
    // Clamps before the conversion, so that a sample beyond full scale sticks at the limit, as the
    // clipping test needs, instead of wrapping to the opposite sign. +1.0 becomes 32767.
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<int16_t>(std::lround(std::clamp(x[i] * 32768, -32768.0, 32767.0)));
    return out;
}

TEST(HigherHarmonics, SeeHighOrdersThatThdLeavesOut) {
    struct Case {
        const char *name;
        double hz;
        std::vector<Partial> partials;
        // kFloorDb stands for no energy in those orders.
        double expect_db;  // the orders from the 10th, relative to the fundamental
    };
    const Case cases[] = {
        // Two low harmonics only: THD sees them, the high orders are empty.
        {"low orders", 110, {{1, -10}, {2, -40}, {3, -50}}, kFloorDb},
        // -70 and -70 dB at the 12th and the 15th: -67 dB together.
        {"rub and buzz", 110, {{1, -10}, {12, -80}, {15, -80}}, -66.99},
        // The 10th is the first counted.
        {"tenth", 230, {{1, -6}, {10, -66}}, -60},
    };
    for (const Case &c : cases) {
        const std::vector<double> x = signal(c.hz, c.partials, kFloorDb, 1 << 15);
        const Spectrum s = spectrum(x, kRate);
        const Tone t = fundamental(s);
        const HigherHarmonics hh = higher_harmonics(s, t);
        // For 110 Hz the last order below 20 kHz is 181, so orders 10 to 181 make 172. For 230 Hz
        // the last is 86, which leaves 77.
        EXPECT_EQ(static_cast<unsigned>(20000 / c.hz) - 9, hh.orders) << c.name;  // 10th .. the last below 20 kHz
        // An empty range still holds a little numeric residue, so it is held to a bound and not to
        // the exact floor.
        if (c.expect_db <= kFloorDb)
            EXPECT_LT(hh.db, -120) << c.name;
        else
            EXPECT_NEAR(c.expect_db, hh.db, 0.1) << c.name;
    }
    // Nothing above the band: no orders, and no figure.
    const Spectrum high = spectrum(signal(5000, {{1, -6}}, kFloorDb, 1 << 15), kRate);
    const HigherHarmonics none = higher_harmonics(high, fundamental(high));
    // The tenth harmonic of 5 kHz would be at 50 kHz. Only 4 orders reach 20 kHz, so the count
    // must stop at zero and not go through an unsigned 4 - 9.
    EXPECT_EQ(0u, none.orders);
    EXPECT_EQ(kFloorDb, none.db);
}

TEST(DcAndClipping, AreCountedFromTheSamples) {
    std::vector<double> x = signal(1000, {{1, -6}}, kFloorDb, 4800);
    for (double &v : x) v += 0.05;
    // The 4800 samples hold 100 whole cycles, so the sine adds nothing to the mean. Its peak with
    // the offset is about 0.55, which keeps the clipping count at zero.
    EXPECT_NEAR(0.05, dc_offset(to_s16(x)), 1e-4);
    EXPECT_EQ(0u, clipped_samples(to_s16(x)));
    // A sine of twice full scale: about a third of its samples at the limits.
    std::vector<double> loud = signal(1000, {{1, 6}}, kFloorDb, 4800);
    const size_t clipped = clipped_samples(to_s16(loud));
    // A sine of peak 2 is beyond full scale from 30 to 150 degrees of each half cycle, which is
    // two thirds of the time. That is 3200 samples, give or take 96, counting both limits
    // together.
    EXPECT_NEAR(4800.0 * 2 / 3, static_cast<double>(clipped), 4800 * 0.02);
    // No samples give an offset of zero, not the result of dividing by zero.
    EXPECT_EQ(0.0, dc_offset({}));
}

TEST(Gaps, FindLostAndZeroedStretchesOfASteadyTone) {
    const std::vector<double> tone = signal(700, {{1, -20}}, -60, 48000);
    struct Case {
        const char *name;
        size_t at, lost, zeroed;  // samples dropped, or set to zero, at `at`
    };
    const Case cases[] = {
        {"clean", 0, 0, 0},
        {"a period lost", 20000, 1024, 0},
        {"a period zeroed", 20000, 0, 1024},
        {"a short loss", 30011, 37, 0},
    };
    for (const Case &c : cases) {
        std::vector<double> x = tone;
        // Lost samples are cut out and the rest moves up, which leaves a jump in phase. 37 samples
        // are 0.54 of a 700 Hz period, about 194 degrees; 1024 samples are 14.93 periods, so that
        // jump is only about 24 degrees.
        x.erase(x.begin() + static_cast<long>(c.at), x.begin() + static_cast<long>(c.at + c.lost));
        // Zeroed samples stay in place, so the recording keeps its length and the tone resumes in
        // phase.
        std::fill_n(x.begin() + static_cast<long>(c.at), c.zeroed, 0.0);
        const std::vector<Gap> found = gaps(to_s16(x), kRate, 700);
        if (c.lost == 0 && c.zeroed == 0) {
            EXPECT_TRUE(found.empty()) << c.name << ": " << found.size();
            continue;
        }
        // One fault must be reported as one gap, not as several neighbouring ones. The test also
        // stops here before found[0] is read from an empty list.
        ASSERT_EQ(1u, found.size()) << c.name;
        // Found to a block of where it is.
        EXPECT_LE(found[0].start, c.at + kGapBlock) << c.name;
        // Only c.zeroed counts towards the end: a lost stretch takes up no room in the recording,
        // so its gap is just the joint at c.at.
        EXPECT_GE(found[0].start + found[0].length + kGapBlock, c.at + c.zeroed) << c.name;
    }
}

// ---- against numpy and scipy, and sox --------------------------------------

std::string write_wav(const std::string &path, const std::vector<double> &x, unsigned rate) {
    std::vector<int16_t> samples(x.size());
    // The upper limit is one step below 1.0, because 1.0 * 32768 doesn't fit in 16 bits.
    for (size_t i = 0; i < x.size(); ++i)
        samples[i] = static_cast<int16_t>(std::lround(std::max(-1.0, std::min(32767 / 32768.0, x[i])) * 32768));
    std::string error;
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // the path.
    EXPECT_TRUE(wav_write_s16(path, 1, rate, samples, &error)) << error;
    return path;
}

CheckRun analysis_check(const std::vector<std::string> &args) {
    return python_check(AET_SOURCE_DIR "/unittests/tools/factory/analysis_check.py", args);
}

struct CrossCase {
    const char *name;
    double hz, level_db, phase;
    std::vector<Partial> harmonics;  // relative to the fundamental
    double noise_db;
};
void PrintTo(const CrossCase &c, std::ostream *os) { *os << c.name; }

class AgainstNumpy : public ::testing::TestWithParam<CrossCase> {};

INSTANTIATE_TEST_SUITE_P(
    Signals, AgainstNumpy,
    ::testing::Values(CrossCase{"Oscillator", 1001.19, -14, 0.0, {}, -80},
                      CrossCase{"Distorted", 1234.5, -10, 0.7, {{2, -45}, {3, -55}}, -85},
                      CrossCase{"LowAndNoisy", 150.3, -30, -1.2, {{2, -30}}, -70}),
    [](const ::testing::TestParamInfo<CrossCase> &info) { return std::string(info.param.name); });

TEST_P(AgainstNumpy, TheSameFigures) {
    const CrossCase &c = GetParam();
    TempDir dir;
    std::vector<Partial> partials = {{1, c.level_db}};
    for (const Partial &p : c.harmonics) partials.push_back({p.harmonic, c.level_db + p.level_db});
    const std::string path = write_wav(dir.path() + "/tone.wav", signal(c.hz, partials, c.noise_db, 32768, c.phase), kRate);
    const CheckRun check = analysis_check({"tone", path});
    // Status 77 is taken as the script's word that a module is missing. It leads to a skip, while
    // another non-zero status fails below.
    if (check.status == 77 || !have_python())
        GTEST_SKIP() << "numpy or scipy missing (Debian python3-numpy, python3-scipy)";
    ASSERT_EQ(0, check.status) << check.out;
    const nlohmann::json &py = check.result;
    WavFile file;
    std::string error;
    // Reads back the file that the script measured, so both sides work on the same 16-bit samples,
    // rounding included.
    ASSERT_TRUE(wav_read(path, &file, &error)) << error;
    const std::vector<int16_t> samples = samples_s16(file.data);
    const Spectrum s = spectrum(samples, kRate);
    const Tone t = fundamental(s);
    const Distortion d = distortion(s, t);
    EXPECT_NEAR(py["frequency_hz"].get<double>(), t.frequency_hz, 0.01);
    EXPECT_NEAR(py["level_dbfs"].get<double>(), t.level_dbfs, 0.02);
    // Phase against sample 0 of a frequency known to 0.005 Hz: 0.6 degrees.
    EXPECT_NEAR(py["phase_deg"].get<double>(), phase_deg(to_unit(samples), kRate, t.frequency_hz), 1.0);
    // Without harmonics the THD is only the noise that happens to lie at their bins, so there is
    // no figure to compare.
    if (!c.harmonics.empty()) {
        EXPECT_NEAR(py["thd_db"].get<double>(), d.thd_db, 0.3);
    }
    EXPECT_NEAR(py["thd_n_db"].get<double>(), d.thd_n_db, 0.3);
    EXPECT_NEAR(py["snr_db"].get<double>(), d.snr_db, 0.5);
    EXPECT_NEAR(py["rms_dbfs"].get<double>(), rms_dbfs(samples), 0.001);
}

TEST(AgainstScipy, TheSameDelay) {
    TempDir dir;
    const std::vector<double> reference = signal(0, {}, -20, 6000);
    std::vector<double> delayed(123, 0.0);
    // Half the level and inverted, so the script and the code must agree on the sign as well as on
    // the lag of 123 samples.
    for (const double v : reference) delayed.push_back(-0.5 * v);
    const CheckRun check = analysis_check({"lag", write_wav(dir.path() + "/a.wav", reference, kRate),
                                           write_wav(dir.path() + "/b.wav", delayed, kRate)});
    if (check.status == 77 || !have_python())
        GTEST_SKIP() << "numpy or scipy missing (Debian python3-numpy, python3-scipy)";
    ASSERT_EQ(0, check.status) << check.out;
    // This side correlates the doubles, while the script reads them rounded to 16 bits. The
    // rounding is far too small to move the lag.
    const Lag lag = cross_correlate(reference, delayed, 1000);
    EXPECT_NEAR(check.result["lag"].get<double>(), lag.samples, 0.01);
    EXPECT_EQ(check.result["sign"].get<int>(), lag.correlation > 0 ? 1 : -1);
}

// sox's stats: its RMS and peak levels are this analysis's and the front
// end's.
TEST(AgainstSox, TheSameRmsAndPeak) {
    TempDir dir;
    const std::string path = write_wav(dir.path() + "/tone.wav", signal(1500, {{1, -12}, {3, -40}}, -70, 24000), kRate);
    // sox writes its statistics to standard error, so that is joined to the output which popen
    // reads.
    FILE *p = popen(("sox " + shell_quoted(path) + " -n stats 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char buffer[4096];
    // Reads to the end of the output before pclose, so sox can't be left blocked or cut short on a
    // pipe that nobody reads.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    if (pclose(p) != 0) GTEST_SKIP() << "sox missing (Debian sox): " << out;
    std::smatch rms, peak;
    // The file has one channel, so the first number after the label is the figure wanted.
    ASSERT_TRUE(std::regex_search(out, rms, std::regex(R"(RMS lev dB\s+(-?[\d.]+))"))) << out;
    ASSERT_TRUE(std::regex_search(out, peak, std::regex(R"(Pk lev dB\s+(-?[\d.]+))"))) << out;
    WavFile file;
    std::string error;
    ASSERT_TRUE(wav_read(path, &file, &error)) << error;
    const std::vector<int16_t> samples = samples_s16(file.data);
    // sox prints two decimals.
    EXPECT_NEAR(std::stod(rms[1]), rms_dbfs(samples), 0.006);
    EXPECT_NEAR(std::stod(peak[1]), measure_level(samples).peak_dbfs, 0.006);
}

}  // namespace
