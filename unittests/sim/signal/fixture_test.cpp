// The handset in its test fixture: the acoustic paths from the outputs to
// the microphones, the parts, each named defect, the unit spread, the
// fixture file and the defects' syntax, through the control API and the
// tinyalsa functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "simcard.h"
#include "support/card_controls.h"
#include "support/files.h"
#include "support/sim_fixture.h"
#include "support/simcard_handles.h"

namespace {

constexpr double kPi = 3.141592653589793;
// Counts for an amplitude of 1.0, so a tone of 0.5 at unity gain is expected to measure about
// 16383.5. The hiss, offset and clipping checks scale by 32768 instead, so the two are not
// interchangeable.
constexpr double kFullScale = 32767.0;
constexpr unsigned kRate = SIMCARD_OUTPUT_RATE;
constexpr size_t kFrames = 9600;  // 5 Hz bins at 48 kHz: every tone here is on a bin

using card_access::MixerPtr;
using card_access::PcmPtr;

// Amplitude ratio to dB: 0.5 gives -6.02. A ratio of 0 gives minus infinity, which no EXPECT_NEAR
// accepts.
double db(double ratio) { return 20.0 * std::log10(ratio); }

// Sets one fixture parameter of card 0. ASSERT_EQ needs a void function and, on failure, returns
// from this helper alone; the calling test carries on with the failure recorded.
void fixture(const char *key, const char *value) {
    char why[256] = "";
    ASSERT_EQ(0, simcard_set_fixture_value(0, key, value, why, sizeof why)) << key << ": " << why;
}

// Applies one defect to card 0, written NAME, then optionally :PARTS and =AMOUNT, as in
// "weak-mic:dmic1=-9". As with fixture(), a refusal fails the test but does not stop the caller.
void defect(const std::string &given) {
    char why[256] = "";
    ASSERT_EQ(0, simcard_apply_defect(0, given.c_str(), why, sizeof why)) << given << ": " << why;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. The NaN start means that
// a refused key which leaves v alone also fails the caller's equality and range checks.
double parameter(const char *key) {
    double v = NAN;
    EXPECT_EQ(0, simcard_fixture_value(0, key, &v)) << key;
    return v;
}

// Amplitude (counts) of the tone at `hz` in a mono recording.
double level(const std::vector<int16_t> &x, double hz) { return tone_amplitude(x, 1, 0, hz, kRate); }

// Root mean square in counts. An empty recording would divide 0 by 0 and give NaN, so callers pass
// recordings that hold frames.
double rms(const std::vector<int16_t> &x) {
    double sum = 0.0;
    for (const int16_t v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

// One frequency per channel, interleaved. The number of frequencies must match the channel count
// handed to record(): {1000, 3000} goes with 2 channels.
std::vector<int16_t> tones(const std::vector<double> &hz, double amplitude) {
    return sines(hz, amplitude, kFrames, kRate);
}

// What DMIC line `mic`, alone on capture device 0, records over `frames`
// while playback device 0 plays `played` (interleaved, `channels`) from the
// capture's start.
std::vector<int16_t> record(int mic, const std::vector<int16_t> &played = {}, unsigned channels = 1,
                            size_t frames = kFrames) {
    // The microphone's name doubles as the item of the DMIC mux, so this helper works for the
    // digital microphones; the headset microphone needs the analog path instead.
    const std::string line = simcard_mic_name(mic);
    set_item("TX DMIC MUX0", line.c_str());
    set_value("TX_AIF1_CAP Mixer DEC0", 1);
    // The last of three links: the mux picks the microphone, DEC0 puts it on the interface, and
    // this mixer hands the interface to capture device 0. If one is absent, the stream records
    // zeros.
    set_value("MultiMedia1 Mixer TX_CDC_DMA_TX_3", 1);
    pcm_config in = make_pcm_config(1, kRate, 1024, 4);
    PcmPtr capture(pcm_open(0, 0, PCM_IN, &in));
    EXPECT_TRUE(pcm_is_ready(capture.get())) << pcm_get_error(capture.get());
    // Started explicitly so that both streams share their first frame. If the start were left to
    // the first pcm_read, the playback below would already be over and would not be heard.
    EXPECT_EQ(0, pcm_start(capture.get()));
    if (!played.empty()) {
        pcm_config out = make_pcm_config(channels, kRate, 1024, 4);
        PcmPtr playback(pcm_open(0, 0, PCM_OUT, &out));
        EXPECT_TRUE(pcm_is_ready(playback.get()));
        // The count is in bytes, two per 16-bit sample over all channels. The playback stream
        // closes at the end of this block, before the read, and what it played is still in the
        // recording.
        EXPECT_EQ(0, pcm_write(playback.get(), played.data(), static_cast<unsigned>(played.size() * 2)));
    }
    std::vector<int16_t> got(frames);
    EXPECT_EQ(0, pcm_read(capture.get(), got.data(), static_cast<unsigned>(got.size() * 2)));
    return got;
}

// Host playback to the bottom speaker only.
void route_bottom_speaker() {
    set_value("TERT_MI2S_RX Audio Mixer MultiMedia1", 1);
    // Selector 2 drives the bottom amplifier alone; 0 drives both and 1 the top one.
    set_value("TFA_CHIP_SELECTOR", 2);
}

void route_headphones() {
    // Connects host playback to the headphone interface; route_headphone_channels() then sets up
    // the rest of the way to the two sides. Without this line the interface carries no host
    // playback.
    set_value("RX_CDC_DMA_RX_0 Audio Mixer MultiMedia1", 1);
    route_headphone_channels();
}

using FixtureModel = SimTest;

// ---- the acoustic paths ---------------------------------------------------

TEST_F(FixtureModel, AMicrophoneHearsAnOutputThroughItsPathsDelayAndGain) {
    // DMIC1's own tone has to go first, or the frames before the path's delay would not be exactly
    // 0.
    ASSERT_EQ(0, simcard_mic_silence(0, SIMCARD_DMIC1));
    fixture("path.receiver.DMIC1.gain", "-20");
    fixture("path.receiver.DMIC1.delay", "1");  // 48 frames
    const auto got = record(SIMCARD_DMIC1, tones({1000}, 0.5));
    for (size_t i = 0; i < 48; ++i) ASSERT_EQ(0, got[i]) << "frame " << i << " came before the path's delay";
    // Looks seven frames into the tone, not at its start, because a sine that begins at phase zero
    // has a first sample of 0.
    EXPECT_NE(0, got[48 + 7]);
    // -20 dB of 0.5 full scale is about 1638 counts. The 48 empty frames are 0.5 % of the 9600
    // measured, which costs roughly 0.04 dB and fits the tolerance.
    EXPECT_NEAR(-20.0, db(level(got, 1000) / (0.5 * kFullScale)), 0.1);
}

TEST_F(FixtureModel, AMicrophoneCarriesItsOwnToneAndTheOutputsTogether) {
    const auto got = record(SIMCARD_DMIC1, tones({1000}, 0.5));
    // 0.1 of full scale is 3276.7 counts. The 700 Hz and 1000 Hz tones fall on different 5 Hz
    // bins, so one recording yields both levels without one disturbing the other.
    EXPECT_NEAR(0.1 * kFullScale, level(got, 700), 2.0);  // DMIC1's own tone
    // The receiver's default path: -60 dB from full drive.
    EXPECT_NEAR(-60.0, db(level(got, 1000) / (0.5 * kFullScale)), 0.5);
}

TEST_F(FixtureModel, WithNothingPlayingTheNominalUnitGivesTodaysExactSamples) {
    const auto plain = record(SIMCARD_DMIC1);
    // The reset also clears the mixer controls; record() sets its route again on every call, so
    // the second recording differs from the first in the path gains alone.
    simcard_reset();
    fixture("path.*.*.gain", "0");  // loud paths, but nothing plays
    // Compares sample for sample, without tolerance: the acoustic paths must add nothing, not even
    // rounding, while the outputs are idle.
    EXPECT_EQ(plain, record(SIMCARD_DMIC1));
}

TEST_F(FixtureModel, AnOutputPlayedBeforeTheCaptureStartedIsNotHeard) {
    ASSERT_EQ(0, simcard_mic_silence(0, SIMCARD_DMIC1));
    fixture("path.receiver.DMIC1.gain", "0");
    {
        // The block closes the playback stream before record() opens the capture. With the path at
        // 0 dB, a sound carried over from it would show at full level.
        pcm_config out = make_pcm_config(1, kRate, 1024, 4);
        PcmPtr playback(pcm_open(0, 0, PCM_OUT, &out));
        const auto early = tones({1000}, 0.5);
        ASSERT_EQ(0, pcm_write(playback.get(), early.data(), static_cast<unsigned>(early.size() * 2)));
    }
    const auto got = record(SIMCARD_DMIC1);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](int16_t v) { return v == 0; }));
}

// ---- each defect, against the same unit without it ------------------------

// One defect: what it is given, what the unit plays and picks up, and how
// the recording with it compares with the one without.
struct DefectCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char *name;
    const char *given;
    // May be null, in which case the run goes straight on from the reset.
    std::function<void()> setup;  // on both units, before the recording
    // Sets the routes it needs itself, since each run begins with a reset that clears them.
    std::function<std::vector<int16_t>()> recording;
    std::function<void(const std::vector<int16_t> &good, const std::vector<int16_t> &bad)> check;
};

// Lets googletest print a failing case by its name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const DefectCase &c) { return os << c.name; }

// Builds a setup that moves DMIC1's tone to `hz` at its usual amplitude of 0.1, for defects whose
// effect depends on frequency and would not show at the default 700 Hz.
auto own_tone(double hz) {
    return [hz]() { ASSERT_EQ(0, simcard_mic_tone(0, SIMCARD_DMIC1, hz, 0.1)); };
}
auto dmic1() {
    // The lambda is needed because record()'s default arguments do not apply when the function
    // itself is stored in a std::function without parameters.
    return []() { return record(SIMCARD_DMIC1); };
}
// DMIC1 hears only the bottom speaker playing `hz` at `amplitude`.
auto bottom_speaker(double hz, double amplitude) {
    // Captures by value, as the closure is kept in the table long after this call has returned.
    return [hz, amplitude]() {
        route_bottom_speaker();
        return record(SIMCARD_DMIC1, tones({hz}, amplitude));
    };
}
// Builds a setup that silences DMIC1 and raises one output's path to it. At -20 dB a 0.5 tone
// gives about 1638 counts; at the receiver's default -60 dB it would be 16, where 16-bit rounding
// blurs the comparison. Both pointers are kept as they are, so pass string literals.
auto quiet_mic_and_path(const char *output, const char *gain = "-20") {
    return [output, gain]() {
        ASSERT_EQ(0, simcard_mic_silence(0, SIMCARD_DMIC1));
        fixture(("path." + std::string(output) + ".DMIC1.gain").c_str(), gain);
    };
}
bool all_zero(const std::vector<int16_t> &x) {
    return std::all_of(x.begin(), x.end(), [](int16_t v) { return v == 0; });
}
// Energy of the harmonics of `hz` above the tenth, up to 8 kHz, against
// the fundamental's, in dB, past the first 20 ms (the onset's own spread).
double high_harmonics_db(const std::vector<int16_t> &whole, double hz) {
    // 960 frames are 20 ms. The remaining 8640 frames still hold whole cycles of 100 Hz (18 of
    // them), so its harmonics stay on bins. The input must be longer than 960 frames.
    const std::vector<int16_t> x(whole.begin() + 960, whole.end());
    double sum = 0.0;
    // Sums power, not amplitude. For 100 Hz it visits 1100, 1200 and so on up to 8000 Hz, 70
    // harmonics.
    for (double h = 11 * hz; h <= 8000.0; h += hz) sum += std::pow(level(x, h), 2);
    // The floor keeps the logarithm finite when no harmonic is present. The sum is already a
    // power, hence the factor 10, while the fundamental is an amplitude and takes 20.
    return 10.0 * std::log10(std::max(sum, 1e-30)) - 20.0 * std::log10(level(x, hz));
}

// Rows are name, defect, setup, recording and check. Checks that walk the frames use ASSERT, so a
// mismatch stops at its first frame instead of reporting thousands.
const DefectCase kDefects[] = {
    {"DeadMicGivesNothing", "dead-mic", nullptr, dmic1(),
     [](const auto &good, const auto &bad) {
         // Shows that the route carries sound at all; otherwise a broken route would make the
         // silent recording below look like the defect.
         EXPECT_FALSE(all_zero(good));
         EXPECT_TRUE(all_zero(bad));
     }},
    {"WeakMicIsSixDbDown", "weak-mic", nullptr, dmic1(),
     [](const auto &good, const auto &bad) {
         // -6 dB takes the 3277 counts of DMIC1's tone to about 1642.
         EXPECT_NEAR(-6.0, db(level(bad, 700) / level(good, 700)), 0.05);
     }},
    {"WeakMicTakesItsAmount", "weak-mic:dmic1=-9", nullptr, dmic1(),
     [](const auto &good, const auto &bad) {
         // The part is given in lower case and still names DMIC1, and the amount replaces the
         // default -6: about 1163 counts remain.
         EXPECT_NEAR(-9.0, db(level(bad, 700) / level(good, 700)), 0.05);
     }},
    {"BlockedPortLosesFourKilohertz", "blocked-port", own_tone(4000), dmic1(),
     [](const auto &good, const auto &bad) {
         EXPECT_LT(db(level(bad, 4000) / level(good, 4000)), -10.0);
     }},
    {"BlockedPortKeepsFiveHundredHertz", "blocked-port", own_tone(500), dmic1(),
     [](const auto &good, const auto &bad) {
         // Together with the 4 kHz row this shows a loss that depends on frequency, not a
         // microphone that is weaker overall.
         EXPECT_NEAR(0.0, db(level(bad, 500) / level(good, 500)), 0.5);
     }},
    {"SwappedMicsExchangeTheLines", "swapped-mics:DMIC1,DMIC2", nullptr, dmic1(),
     [](const auto &good, const auto &bad) {
         EXPECT_GT(level(good, 700), 3000.0);
         EXPECT_LT(level(good, 1300), 2.0);
         // -23 dBFS is about 2320 counts, so 2000 is a lower bound with some room, while less than
         // 2 counts means the tone is absent.
         EXPECT_GT(level(bad, 1300), 2000.0);  // DMIC2's tone (-23 dBFS) on DMIC1's line
         EXPECT_LT(level(bad, 700), 2.0);
     }},
    {"NoisyMicHissesAtMinusFiftyDbfs", "noisy-mic", []() { ASSERT_EQ(0, simcard_mic_silence(0, SIMCARD_DMIC1)); },
     dmic1(),
     [](const auto &good, const auto &bad) {
         EXPECT_TRUE(all_zero(good));
         // -50 dBFS is an RMS of about 104 counts. The microphone's tone is silenced in the setup,
         // so the RMS is that of the hiss alone.
         EXPECT_NEAR(-50.0, db(rms(bad) / 32768.0), 0.5);
     }},
    {"DcOffsetAddsAConstant", "dc-offset=0.1", nullptr, dmic1(),
     [](const auto &good, const auto &bad) {
         // 0.1 of 32768 is 3276.8 counts. On top of a tone of the same peak that reaches about
         // 6554, far from saturation, so the shift is the same in every frame.
         for (size_t i = 0; i < good.size(); ++i) ASSERT_NEAR(good[i] + 3276.8, bad[i], 1.0) << "frame " << i;
     }},
    {"ClippingSaturatesThePath", "clipping", nullptr, dmic1(),
     [](const auto &good, const auto &bad) {
         // The defect's default ceiling, -26 dBFS, is about 1642 counts, half of the tone's 3277
         // peak.
         const double clip = 32768.0 * std::pow(10.0, -26.0 / 20.0);
         // The good recording must rise clearly above the ceiling, or there would be nothing to
         // clip.
         EXPECT_GT(*std::max_element(good.begin(), good.end()), clip + 100);
         EXPECT_NEAR(clip, *std::max_element(bad.begin(), bad.end()), 1.0);
         EXPECT_NEAR(-clip, *std::min_element(bad.begin(), bad.end()), 1.0);
     }},
    {"DropoutsLoseOnePeriodInEveryFour", "dropouts=4", nullptr, dmic1(),
     [](const auto &good, const auto &bad) {
         for (size_t i = 0; i < bad.size(); ++i) {
             // The fourth period of each four is lost: frames 3072 to 4095 and 7168 to 8191 of
             // this recording. The others must match exactly, so the loss neither shifts nor fades
             // its neighbours.
             if ((i / 1024) % 4 == 3)
                 ASSERT_EQ(0, bad[i]) << "frame " << i;
             else
                 ASSERT_EQ(good[i], bad[i]) << "frame " << i;
         }
     }},
    {"ReversedPolarityInverts", "reversed-polarity", quiet_mic_and_path("bottom-speaker"), bottom_speaker(1000, 0.5),
     [](const auto &good, const auto &bad) {
         EXPECT_GT(level(good, 1000), 1000.0);
         // The tolerance of one count allows for rounding after the inversion.
         for (size_t i = 0; i < good.size(); ++i) ASSERT_NEAR(-good[i], bad[i], 1.0) << "frame " << i;
     }},
    {"DeadSpeakerPlaysNothing", "dead-speaker", quiet_mic_and_path("bottom-speaker"), bottom_speaker(1000, 0.5),
     [](const auto &good, const auto &bad) {
         EXPECT_FALSE(all_zero(good));
         EXPECT_TRUE(all_zero(bad));
     }},
    {"RubAndBuzzAddsHarmonicsAboveTheTenthAtLowDrive", "rub-buzz", quiet_mic_and_path("bottom-speaker", "0"),
     bottom_speaker(100, 0.3),
     [](const auto &good, const auto &bad) {
         EXPECT_LT(high_harmonics_db(good, 100), -80.0);
         // The path is at 0 dB so that the harmonics stand above rounding: the 0.3 tone is about
         // 9830 counts, and -55 dB below it is still some 17.
         EXPECT_GT(high_harmonics_db(bad, 100), -55.0);
     }},
    {"RubAndBuzzLeavesAHighDriveClean", "rub-buzz", quiet_mic_and_path("bottom-speaker", "0"), bottom_speaker(2000, 0.3),
     [](const auto &good, const auto &bad) {
         // Compares samples, not levels, so that an added harmonic or a phase shift would show as
         // well.
         for (size_t i = 0; i < good.size(); ++i) ASSERT_NEAR(good[i], bad[i], 1.0) << "frame " << i;
     }},
    {"WeakReceiverIsTenDbDown", "weak-receiver", quiet_mic_and_path("receiver"),
     []() { return record(SIMCARD_DMIC1, tones({1000}, 0.5)); },
     [](const auto &good, const auto &bad) {
         // No route is set in this row, and unrouted playback goes to the receiver.
         EXPECT_NEAR(-10.0, db(level(bad, 1000) / level(good, 1000)), 0.05);
     }},
    {"CrosstalkLeaksTheReceiverIntoTheSpeakers", "crosstalk",
     []() {
         ASSERT_EQ(0, simcard_mic_silence(0, SIMCARD_DMIC1));
         // With the receiver's own path off and the top speaker's at 0 dB, what DMIC1 hears must
         // have leaked into the speaker; the good unit is therefore exactly silent.
         fixture("path.receiver.DMIC1.gain", "off");
         fixture("path.top-speaker.DMIC1.gain", "0");
     },
     []() { return record(SIMCARD_DMIC1, tones({1000}, 0.5)); },
     [](const auto &good, const auto &bad) {
         EXPECT_TRUE(all_zero(good));
         // -40 dB of the 0.5 drive is about 164 counts.
         EXPECT_NEAR(-40.0, db(level(bad, 1000) / (0.5 * kFullScale)), 0.2);
     }},
    {"SwappedHeadphonesExchangeLeftAndRight", "swapped-headphones",
     []() {
         ASSERT_EQ(0, simcard_mic_silence(0, SIMCARD_DMIC1));
         fixture("path.headphone-left.DMIC1.gain", "-20");
         // DMIC1 hears the left side alone, so the frequency it picks up tells which channel feeds
         // that side: 1000 Hz normally, 3000 Hz once swapped.
         fixture("path.headphone-right.DMIC1.gain", "off");
     },
     []() {
         route_headphones();
         return record(SIMCARD_DMIC1, tones({1000, 3000}, 0.5), 2);
     },
     [](const auto &good, const auto &bad) {
         EXPECT_NEAR(-20.0, db(level(good, 1000) / (0.5 * kFullScale)), 0.1);
         EXPECT_LT(level(good, 3000), 3.0);
         EXPECT_NEAR(-20.0, db(level(bad, 3000) / (0.5 * kFullScale)), 0.1);
         EXPECT_LT(level(bad, 1000), 3.0);
     }},
    {"SealLeakLowersTheReceiversUltrasound", "seal-leak", quiet_mic_and_path("receiver"),
     []() { return record(SIMCARD_DMIC1, tones({20000}, 0.5)); },
     [](const auto &good, const auto &bad) {
         // 20 kHz is still below half the 48 kHz rate, so the tone is recorded at its true
         // frequency.
         EXPECT_LT(db(level(bad, 20000) / level(good, 20000)), -15.0);
     }},
    {"SealLeakKeepsTheReceiversVoiceBand", "seal-leak", quiet_mic_and_path("receiver"),
     []() { return record(SIMCARD_DMIC1, tones({1000}, 0.5)); },
     [](const auto &good, const auto &bad) {
         EXPECT_NEAR(0.0, db(level(bad, 1000) / level(good, 1000)), 1.0);
     }},
};

class Defects : public SimTest, public ::testing::WithParamInterface<DefectCase> {};

TEST_P(Defects, ChangeWhatTheMicrophoneRecords) {
    const DefectCase &c = GetParam();
    // The order matters: the reset removes what the previous run left, the setup shapes the unit,
    // the defect is put on top of that, and the recording comes last. Both runs share this path
    // and differ in the defect alone.
    auto run = [&c](const char *given) {
        simcard_reset();
        // Calling an empty std::function would throw.
        if (c.setup) c.setup();
        if (given) defect(given);
        return c.recording();
    };
    const auto good = run(nullptr);
    const auto bad = run(c.given);
    c.check(good, bad);
}

INSTANTIATE_TEST_SUITE_P(Each, Defects, ::testing::ValuesIn(kDefects),
                         [](const ::testing::TestParamInfo<DefectCase> &i) { return std::string(i.param.name); });

TEST_F(FixtureModel, ResetRestoresTheGoodUnit) {
    defect("dead-mic");
    // Changes the unit in a second way, so the reset has to undo both the defect and the seed.
    ASSERT_EQ(0, simcard_set_unit_seed(0, 7));
    simcard_reset();
    EXPECT_EQ(0.0, parameter("mic.DMIC1.sensitivity"));
    EXPECT_EQ(0.25, parameter("path.top-speaker.DMIC1.delay"));
    // Listens as well as reading the parameters: 3277 counts are expected from the restored
    // microphone.
    EXPECT_GT(level(record(SIMCARD_DMIC1), 700), 3000.0);
}

// ---- the unit spread -------------------------------------------------------

TEST_F(FixtureModel, TheSpreadStaysWithinItsBoundsAndRepeatsPerSeed) {
    const std::vector<std::string> mics = {"DMIC0", "DMIC1", "DMIC7", "headset-mic"};
    const std::vector<std::string> outputs = {"top-speaker", "bottom-speaker", "receiver", "headphone-left"};
    // Reads the unit into one flat list: a sensitivity per microphone, then gain, peak and delay
    // per output, 16 values in all. The index arithmetic below relies on this order.
    auto draw = [&]() {
        std::vector<double> v;
        for (const auto &m : mics) v.push_back(parameter(("mic." + m + ".sensitivity").c_str()));
        for (const auto &o : outputs) {
            v.push_back(parameter(("output." + o + ".gain").c_str()));
            v.push_back(parameter(("output." + o + ".peak-db").c_str()));
            v.push_back(parameter(("path." + o + ".DMIC1.delay").c_str()));
        }
        return v;
    };
    // Seed 0 is the nominal unit, the reference for the delays.
    ASSERT_EQ(0, simcard_set_unit_seed(0, 0));
    const auto nominal = draw();
    std::vector<std::vector<double>> seen;
    for (unsigned long long seed = 1; seed <= 40; ++seed) {
        ASSERT_EQ(0, simcard_set_unit_seed(0, seed));
        const auto v = draw();
        for (size_t m = 0; m < mics.size(); ++m) EXPECT_LE(std::fabs(v[m]), 1.0) << mics[m] << " seed " << seed;
        for (size_t o = 0; o < outputs.size(); ++o) {
            // Three values per output follow the four microphones: the receiver, output 2, starts
            // at 10.
            const size_t at = mics.size() + 3 * o;
            // Gain and peak share one budget, so their combined deviation stays within 1 dB even
            // where the peak is at its highest.
            EXPECT_LE(std::fabs(v[at]) + std::fabs(v[at + 1]), 1.0) << outputs[o] << " seed " << seed;
            // Delays only grow, by at most 0.1 ms, which is 4.8 frames.
            EXPECT_GE(v[at + 2], nominal[at + 2]) << outputs[o] << " seed " << seed;
            EXPECT_LE(v[at + 2], nominal[at + 2] + 0.1) << outputs[o] << " seed " << seed;
        }
        EXPECT_NE(nominal, v) << "seed " << seed;
        EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), v)) << "seed " << seed << " repeats another";
        seen.push_back(v);
    }
    // A second pass, after the other seeds have been used, shows that a unit depends on its seed
    // and not on the units drawn before it. Seeds count from 1, hence the index.
    for (unsigned long long seed = 1; seed <= 40; ++seed) {
        ASSERT_EQ(0, simcard_set_unit_seed(0, seed));
        EXPECT_EQ(seen[seed - 1], draw()) << "seed " << seed;
    }
    ASSERT_EQ(0, simcard_set_unit_seed(0, 0));
    EXPECT_EQ(nominal, draw());
}

TEST_F(FixtureModel, TheSpreadMovesAMicrophonesLevelAndKeepsItsDefect) {
    ASSERT_EQ(0, simcard_set_unit_seed(0, 3));
    const double sensitivity = parameter("mic.DMIC1.sensitivity");
    // A sensitivity of 0 would make the next check pass without a spread.
    ASSERT_NE(0.0, sensitivity);
    EXPECT_NEAR(sensitivity, db(level(record(SIMCARD_DMIC1), 700) / (0.1 * kFullScale)), 0.05);
    defect("weak-mic");
    // The defect adds its -6 dB to the unit's own sensitivity instead of replacing it; 1e-9 leaves
    // room for floating-point rounding.
    EXPECT_NEAR(sensitivity - 6.0, parameter("mic.DMIC1.sensitivity"), 1e-9);
}

// ---- the fixture file and the defects' syntax ------------------------------

TEST_F(FixtureModel, AFixtureFileSetsPathsAndPartsOverTheGoodUnit) {
    TempDir dir;
    const std::string path = dir.file("box.fixture");
    // Covers the syntax: comment and blank lines, a trailing comment, a part name with a space,
    // one in lower case, a wildcard, and a part name as the value.
    const std::string text =
        "# a marginal unit\n"
        "\n"
        "ambient = -70            # the box's noise\n"
        "mic.DMIC2.sensitivity = -2.5\n"
        "mic.headset mic.lowpass = 3000\n"
        "output.top-speaker.polarity = -1\n"
        "path.*.DMIC3.gain = -45\n"
        "path.receiver.dmic4.delay = 0.5\n"
        "mic.DMIC5.line = DMIC6\n";
    ASSERT_TRUE(write_file(path, std::vector<uint8_t>(text.begin(), text.end())));
    defect("dead-mic");  // a file starts again from the good unit
    char why[256] = "";
    ASSERT_EQ(0, simcard_load_fixture(0, path.c_str(), why, sizeof why)) << why;
    EXPECT_EQ(-70.0, parameter("ambient"));
    EXPECT_EQ(-2.5, parameter("mic.DMIC2.sensitivity"));
    // The file wrote "headset mic" and the lookup uses "headset-mic"; both reach the same part.
    EXPECT_EQ(3000.0, parameter("mic.headset-mic.lowpass"));
    EXPECT_EQ(-1.0, parameter("output.top-speaker.polarity"));
    EXPECT_EQ(-45.0, parameter("path.bottom-speaker.DMIC3.gain"));
    EXPECT_EQ(-45.0, parameter("path.headphone-right.DMIC3.gain"));
    // Setting the delay leaves the gain of the same path at its default.
    EXPECT_EQ(-60.0, parameter("path.receiver.DMIC4.gain"));
    EXPECT_EQ(0.5, parameter("path.receiver.DMIC4.delay"));
    // A part given as a value reads back as the microphone's number.
    EXPECT_EQ(SIMCARD_DMIC6, parameter("mic.DMIC5.line"));
    // The file does not mention DMIC1, so its nominal value shows that the earlier dead-mic was
    // dropped.
    EXPECT_EQ(0.0, parameter("mic.DMIC1.sensitivity"));
}

std::ostream &operator<<(std::ostream &os, const struct Refusal &r);

// One refused input. A row fills either `file` or `defect`, and the test goes by whether `file` is
// null.
struct Refusal {
    const char *name;
    const char *file;    // a fixture file's text, or null
    const char *defect;  // or a defect
    // The complete message, compared literally. For a file it starts at the colon before the line
    // number, because the path is known only when the test runs.
    const char *why;
};

const Refusal kRefusals[] = {
    {"UnknownDefect", nullptr, "x", "unknown defect 'x'"},
    {"UnknownPart", nullptr, "weak-mic:DMIC9", "weak-mic: not a microphone: 'DMIC9'"},
    {"OutputForAMicrophone", nullptr, "dead-mic:receiver", "dead-mic: not a microphone: 'receiver'"},
    {"AmountNotANumber", nullptr, "weak-mic=loud", "weak-mic: not an amount it takes: 'loud' (sensitivity, dB)"},
    {"AmountOutOfRange", nullptr, "noisy-mic=6", "noisy-mic: not an amount it takes: '6' (hiss, dBFS RMS)"},
    {"AmountWhereNoneIsTaken", nullptr, "reversed-polarity=3", "reversed-polarity takes no amount"},
    {"PartWhereNoneIsTaken", nullptr, "crosstalk:receiver", "crosstalk takes no part"},
    {"OnePartOfTwo", nullptr, "swapped-mics:DMIC1", "swapped-mics takes two different parts"},
    {"TheSamePartTwice", nullptr, "swapped-mics:DMIC1,dmic1", "swapped-mics takes two different parts"},
    {"FractionalDropouts", nullptr, "dropouts=2.5", "dropouts: not an amount it takes: '2.5' (one lost period in every N)"},
    {"FileLineWithoutValue", "ambient = -60\nmic.DMIC1.sensitivity\n", nullptr, ":2: expected KEY = VALUE"},
    {"FileUnknownKey", "# a comment\nmic.DMIC1.loudness = 3\n", nullptr, ":2: unknown parameter 'mic.DMIC1.loudness'"},
    {"FileBadValue", "path.receiver.DMIC1.delay = -1\n", nullptr, ":1: path.receiver.DMIC1.delay: not a value it takes: '-1'"},
    {"FileHalfPolarity", "output.receiver.polarity = 0.5\n", nullptr,
     ":1: output.receiver.polarity: not a value it takes: '0.5'"},
    {"FileBadPartName", "output.receiver.drive = DMIC1\n", nullptr, ":1: output.receiver.drive: not an output: 'DMIC1'"},
};

std::ostream &operator<<(std::ostream &os, const Refusal &r) { return os << r.name; }

class Refusals : public SimTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, SayWhyAndChangeNothing) {
    const Refusal &r = GetParam();
    ASSERT_EQ(0, simcard_set_unit_seed(0, 0));
    // A marker that differs from the nominal 0, so a refused call that reset or altered the unit
    // would be noticed.
    fixture("mic.DMIC1.sensitivity", "-3");
    char why[256] = "";
    TempDir dir;
    std::string expected = r.why;
    if (r.file) {
        const std::string path = dir.file("bad.fixture");
        ASSERT_TRUE(write_file(path, std::vector<uint8_t>(r.file, r.file + std::strlen(r.file))));
        EXPECT_EQ(-EINVAL, simcard_load_fixture(0, path.c_str(), why, sizeof why));
        // Gives, for example, the temporary path followed by ":2: expected KEY = VALUE".
        expected = path + expected;
    } else {
        EXPECT_EQ(-EINVAL, simcard_apply_defect(0, r.defect, why, sizeof why));
    }
    EXPECT_STREQ(expected.c_str(), why);
    // A file that loads starts from the good unit, which would turn this back to 0; a refused one
    // must not get that far.
    EXPECT_EQ(-3.0, parameter("mic.DMIC1.sensitivity"));
    EXPECT_EQ(-50.0, parameter("path.top-speaker.DMIC1.gain"));
}

INSTANTIATE_TEST_SUITE_P(Each, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

TEST_F(FixtureModel, AMissingFixtureFileIsRefused) {
    char why[256] = "";
    EXPECT_EQ(-EINVAL, simcard_load_fixture(0, "no/such/file", why, sizeof why));
    EXPECT_STREQ("cannot read the fixture file 'no/such/file'", why);
    // Asks for a card that does not exist, with a valid defect, so the refusal can only be about
    // the card.
    EXPECT_EQ(-EINVAL, simcard_apply_defect(3, "dead-mic", why, sizeof why));
    EXPECT_STREQ("no card 3", why);
}

TEST_F(FixtureModel, TheDefectListNamesEachWithItsPartsParameterAndAmount) {
    // A new defect has to be added to this count and, at its place, to the list of names below.
    ASSERT_EQ(15u, simcard_defect_count());
    std::vector<std::string> names;
    for (size_t i = 0; i < simcard_defect_count(); ++i) {
        simcard_defect d{};
        ASSERT_EQ(0, simcard_defect_get(i, &d));
        names.push_back(d.name);
        EXPECT_STRNE("", d.what) << d.name;
        // What the list says is what applying the defect alone does.
        char why[256] = "";
        // The unit is not reset between rounds, so the defects pile up; only their being accepted
        // is checked here.
        EXPECT_EQ(0, simcard_apply_defect(0, d.name, why, sizeof why)) << d.name << ": " << why;
        if (*d.amount) {
            // Builds the long form from the listed fields: "weak-mic:DMIC1=-6", or without the
            // colon when the defect has no part.
            const std::string given = std::string(d.name) + (*d.parts ? ":" + std::string(d.parts) : "") + "=" + d.amount;
            EXPECT_EQ(0, simcard_apply_defect(0, given.c_str(), why, sizeof why)) << given << ": " << why;
        }
    }
    simcard_defect d{};
    // The index one past the last is refused, so callers can also stop on this error.
    EXPECT_EQ(-ENOENT, simcard_defect_get(simcard_defect_count(), &d));
    const std::vector<std::string> expected = {
        "dead-mic",     "weak-mic",           "blocked-port",       "swapped-mics", "noisy-mic",
        "rub-buzz",     "reversed-polarity",  "dead-speaker",       "weak-receiver", "swapped-headphones",
        "crosstalk",    "dc-offset",          "clipping",           "dropouts",     "seal-leak"};
    EXPECT_EQ(expected, names);
    ASSERT_EQ(0, simcard_defect_get(1, &d));
    EXPECT_STREQ("DMIC1", d.parts);
    EXPECT_STREQ("sensitivity, dB", d.parameter);
    EXPECT_STREQ("-6", d.amount);
}

}  // namespace
