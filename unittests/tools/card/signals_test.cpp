// The factory station's microphone signals and what a recording says about
// them. The simulated card stands in for the handset's microphones.
#include "card/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "card/card.h"
#include "simcard.h"
#include "common/pcm_config.h"

namespace {

// Checks the tones that tell the microphones apart, the listening code that names a microphone
// from a recording, and the gain worked out from control values. The expected figures come from
// mic_signal, so the capture test and the hearing tests share one table with the code they check.
// The capture test runs the whole path: reset the card, play the signals, set the route, record,
// then listen. The hearing tests feed computed sines instead, and the gain tests use mostly plain
// maps of control values.
constexpr double kTolerance = 0.005;

// `peak` is in sample units: 3000 is about -20.8 dBFS. The phase of 0.2 keeps the tone from
// starting at a zero crossing. The product is a double before the division by rate, so nothing is
// cut to an integer.
std::vector<int16_t> sine(double hz, unsigned rate, size_t n, double peak) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(std::lround(peak * std::sin(2 * M_PI * hz * i / rate + 0.2)));
    return s;
}

TEST(MicSignals, DifferInFrequencyAndInLevelBeyondTheTolerances) {
    for (int a = 0; a < card::kMicCount; ++a)
        for (int b = a + 1; b < card::kMicCount; ++b) {
            // Starting b at a + 1 takes each pair once. For 400 and 700 Hz the two windows add up
            // to 0.005 * 1100 = 5.5 Hz, against a gap of 300 Hz.
            const MicSignal &x = *mic_signal(a), &y = *mic_signal(b);
            // Frequencies apart by more than both acceptance windows; levels
            // by more than twice the 0.2 dB a level is accepted within.
            EXPECT_GT(std::fabs(x.frequency_hz - y.frequency_hz),
                      kTolerance * (x.frequency_hz + y.frequency_hz))
                << a << " " << b;
            EXPECT_GE(std::fabs(x.level_dbfs - y.level_dbfs), 1.0) << a << " " << b;
        }
    EXPECT_EQ(nullptr, mic_signal(-1));
    EXPECT_EQ(nullptr, mic_signal(card::kMicCount));
}

TEST(MicSignals, ListEachMicrophoneWithItsRole) {
    const std::vector<std::string> list = mic_signal_list();
    // Stops the test on a wrong size, because the lines below index the list directly.
    ASSERT_EQ(static_cast<size_t>(card::kMicCount), list.size());
    EXPECT_EQ("DMIC0 400 Hz -29 dBFS", list[0]);
    EXPECT_EQ("DMIC1 (main mic) 700 Hz -20 dBFS", list[1]);
    EXPECT_EQ("DMIC2 (sec mic) 1300 Hz -23 dBFS", list[2]);
    EXPECT_EQ("DMIC3 (nsmic) 1900 Hz -26 dBFS", list[3]);
    EXPECT_EQ("headset mic 2500 Hz -17 dBFS", list[card::kHeadsetMic]);
}

// The card's routes to capture device 0 through decimator 0, set as any
// client sets them, for one microphone.
void route_to_capture(mixer *m, int mic) {
    // ASSERT_EQ leaves only this lambda. A failed write marks the test as failed, but the
    // remaining controls are still set and the capture still runs.
    const auto set = [m](const char *name, const char *item) {
        ASSERT_EQ(0, mixer_ctl_set_enum_by_string(mixer_get_ctl_by_name(m, name), item)) << name;
    };
    const auto on = [m](const char *name) {
        ASSERT_EQ(0, mixer_ctl_set_value(mixer_get_ctl_by_name(m, name), 0, 1)) << name;
    };
    // These two switches are shared by the microphones: decimator 0 into the capture interface,
    // and that interface into device 0. What follows only picks the source of decimator 0.
    on("MultiMedia1 Mixer TX_CDC_DMA_TX_3");
    on("TX_AIF1_CAP Mixer DEC0");
    // The digital branch doesn't write "TX DEC0 MUX" and so relies on its reset value. Routing a
    // digital microphone after the headset one on the same card would need that control set back.
    if (mic == card::kHeadsetMic) {
        set("TX DEC0 MUX", "SWR_MIC");
        set("TX SMIC MUX0", "ADC1");
        set("ADC2 MUX", "INP2");
        on("ADC2_MIXER Switch");
    } else {
        set("TX DMIC MUX0", ("DMIC" + std::to_string(mic)).c_str());
    }
}

class EachMicrophone : public ::testing::TestWithParam<int> {};

TEST_P(EachMicrophone, IsCapturedAtItsOwnFrequencyAndLevel) {
    const int mic = GetParam();
    // This fixture has no SetUp, so the test resets the card itself. The reset comes first because
    // signals and routes are set on the card afterwards.
    simcard_reset();
    std::string error;
    ASSERT_TRUE(play_mic_signals(&error)) << error;
    std::unique_ptr<mixer, void (*)(mixer *)> m(mixer_open(0), mixer_close);
    ASSERT_TRUE(m);
    route_to_capture(m.get(), mic);
    pcm_config config = make_pcm_config(1, 48000, 1024, 4);
    std::unique_ptr<pcm, int (*)(pcm *)> p(pcm_open(0, 0, PCM_IN, &config), pcm_close);
    ASSERT_TRUE(p && pcm_is_ready(p.get()));
    // 9600 samples are 0.2 s of one channel at 48 kHz; the read below wants bytes, two for each
    // sample.
    std::vector<int16_t> samples(9600);
    ASSERT_EQ(0, pcm_read(p.get(), samples.data(), samples.size() * 2));
    // At 0 dB (the gains' defaults) the level is the signal's own.
    const MicSignal &signal = *mic_signal(mic);
    const Heard heard = listen(samples, 48000, kTolerance);
    EXPECT_EQ(mic, heard.mic) << heard.frequency_hz;
    // 0.1 % is five times tighter than the window in which listen accepts a tone: 0.7 Hz against
    // 3.5 Hz at 700 Hz.
    EXPECT_NEAR(signal.frequency_hz, heard.frequency_hz, signal.frequency_hz * 1e-3);
    EXPECT_NEAR(signal.level_dbfs, heard.level.peak_dbfs, 0.1);
}

// Range leaves out its end, so the last value is kMicCount - 1. The cast gives both ends the same
// type, which Range needs.
INSTANTIATE_TEST_SUITE_P(Mics, EachMicrophone, ::testing::Range(0, static_cast<int>(card::kMicCount)),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // Names are built here because a test name may not hold a space, as
                             // "headset mic" does.
                             return info.param == card::kHeadsetMic ? std::string("Headset")
                                                                   : "Dmic" + std::to_string(info.param);
                         });

TEST(Hearing, NamesTheMicrophoneWhoseToneItHears) {
    for (int m = 0; m < card::kMicCount; ++m) {
        const Heard h = listen(sine(mic_signal(m)->frequency_hz, 48000, 4800, 3000), 48000, kTolerance);
        EXPECT_EQ(m, h.mic) << m;
        EXPECT_FALSE(h.silent());
        EXPECT_EQ(4800u, h.frames);
    }
    // The label gives the microphone's test case name where it has one, with its frequency.
    EXPECT_EQ("main mic (700 Hz)", heard_label(listen(sine(700, 48000, 4800, 3000), 48000, kTolerance)));
}

TEST(Hearing, NamesNoMicrophoneForAnotherTone) {
    // 850 Hz lies between DMIC1's 700 Hz and DMIC2's 1300 Hz.
    const Heard h = listen(sine(850, 48000, 4800, 3000), 48000, kTolerance);
    EXPECT_EQ(-1, h.mic);
    EXPECT_NEAR(850, h.frequency_hz, 0.5);
    // Without a matching microphone the label falls back to the measured frequency, in whole
    // hertz.
    EXPECT_EQ("850 Hz", heard_label(h));
    // The window around 700 Hz is 3.5 Hz to each side. 707 Hz is outside it and 701.75 Hz inside.
    EXPECT_EQ(-1, mic_by_frequency(700 * (1 + 2 * kTolerance), kTolerance));
    EXPECT_EQ(card::kDmic1, mic_by_frequency(700 * (1 + kTolerance / 2), kTolerance));
}

TEST(Hearing, SilenceIsNothing) {
    // An empty recording must be taken like one of zeros: silent, with no microphone, and no
    // failure on the missing samples.
    for (const std::vector<int16_t> &samples : {std::vector<int16_t>(4800, 0), std::vector<int16_t>{}}) {
        const Heard h = listen(samples, 48000, kTolerance);
        EXPECT_TRUE(h.silent());
        EXPECT_EQ(-1, h.mic);
        EXPECT_EQ("nothing", heard_label(h));
    }
}

TEST(MicLabels, UseTheTestCasesNamesWhereTheyHaveOne) {
    EXPECT_EQ("main mic (700 Hz)", mic_label(card::kDmic1));
    EXPECT_EQ("nsmic (1900 Hz)", mic_label(card::kDmic3));
    EXPECT_EQ("DMIC0 (400 Hz)", mic_label(card::kDmic0));
    EXPECT_EQ("headset mic (2500 Hz)", mic_label(card::kHeadsetMic));
    // An index out of range gets a readable text here, where mic_signal gives null.
    EXPECT_EQ("no microphone", mic_label(card::kMicCount));
}

struct GainCase {
    const char *name;
    int mic;
    // Selects which "TX_DECk Volume" counts; the volumes of the other decimators must not change
    // the result.
    unsigned dec;
    // Raw control values by control name. A control left out counts as 0 dB.
    GainValues values;
    double db;
    // The controls that entered the sum with the values used, including the 0 dB value assumed for
    // a missing control.
    std::string how;
};

void PrintTo(const GainCase &c, std::ostream *os) { *os << c.name; }

class CaptureGain : public ::testing::TestWithParam<GainCase> {};

TEST_P(CaptureGain, FollowsTheCardsDecibelLaws) {
    const GainCase &c = GetParam();
    std::string how;
    EXPECT_DOUBLE_EQ(c.db, capture_gain_db(c.mic, c.dec, c.values, &how));
    EXPECT_EQ(c.how, how);
}

// "TX_DECk Volume": 84 is 0 dB, one step 1 dB; "ADC2 Volume": 12 is 0 dB.
INSTANTIATE_TEST_SUITE_P(
    Laws, CaptureGain,
    ::testing::Values(
        GainCase{"EchoVolume", card::kDmic1, 0, {{"TX_DEC0 Volume", 62}}, 62 - 84, "TX_DEC0 Volume 62"},
        GainCase{"OtherDecimator", card::kDmic2, 2, {{"TX_DEC0 Volume", 62}, {"TX_DEC2 Volume", 102}},
                 102 - 84, "TX_DEC2 Volume 102"},
        GainCase{"HeadsetAddsTheAdc", card::kHeadsetMic, 0,
                 {{"TX_DEC0 Volume", 102}, {"ADC2 Volume", 8}}, (102 - 84) + (8 - 12),
                 "TX_DEC0 Volume 102, ADC2 Volume 8"},
        GainCase{"DigitalMicIgnoresTheAdc", card::kDmic3, 0, {{"TX_DEC0 Volume", 84}, {"ADC2 Volume", 0}}, 0,
                 "TX_DEC0 Volume 84"},
        GainCase{"MissingControlsAreZeroDecibels", card::kHeadsetMic, 1, {}, 0,
                 "TX_DEC1 Volume 84, ADC2 Volume 12"}),
    [](const ::testing::TestParamInfo<GainCase> &info) { return std::string(info.param.name); });

TEST(CaptureGain, ReadsTheGainControlsOfTheCard) {
    simcard_reset();
    GainValues defaults = read_gains();
    // The size is checked before the lookups because operator[] adds a missing name with value 0.
    // A missing control would then show up below as 0 instead of 84 or 12.
    EXPECT_EQ(9u, defaults.size());
    EXPECT_EQ(84, defaults["TX_DEC7 Volume"]);
    EXPECT_EQ(12, defaults["ADC2 Volume"]);
    std::unique_ptr<mixer, void (*)(mixer *)> m(mixer_open(0), mixer_close);
    ASSERT_TRUE(m);
    ASSERT_EQ(0, mixer_ctl_set_value(mixer_get_ctl_by_name(m.get(), "TX_DEC2 Volume"), 0, 90));
    ASSERT_EQ(0, simcard_remove_control(0, "ADC2 Volume"));
    const GainValues now = read_gains();
    // read_gains asks the card anew on each call, so it sees the write and the removal. A removed
    // control is left out of the map rather than listed as 0, which would mean a real cut.
    EXPECT_EQ(90, now.at("TX_DEC2 Volume"));
    EXPECT_EQ(0u, now.count("ADC2 Volume"));
}

TEST(GainText, ShowsTheSign) {
    EXPECT_EQ("+18.0 dB", gain_text(18));
    EXPECT_EQ("-22.0 dB", gain_text(-22));
    // The sign follows the rounded figure: -0.01 rounds to zero and must not come out as "-0.0
    // dB".
    EXPECT_EQ("+0.0 dB", gain_text(-0.01));
}

}  // namespace
