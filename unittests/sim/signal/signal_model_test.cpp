// The simulated card's signal routing model: which microphone reaches which
// capture channel and which output, from the control values; and, through
// the library's own route table and commands, that every test case connects
// what it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "simcard.h"
#include "support/card_controls.h"
#include "support/sim_fixture.h"
#include "support/simcard_handles.h"

namespace {

constexpr double kPi = 3.141592653589793;
// Counts for an amplitude of 1.0; a tone's expected level is its amplitude times this.
constexpr double kFullScale = 32767.0;
// Documented defaults of the microphones: one tone each, of its own peak level.
const double kMicHz[SIMCARD_MIC_COUNT] = {400, 700, 1300, 1900, 3100, 3700, 4300, 4900, 2500};
// Indexed like kMicHz by the SIMCARD_ microphone numbers, with the headset microphone last.
// Frequencies and levels all differ, so a recording tells which microphone it came from and at
// what gain.
const double kMicDbfs[SIMCARD_MIC_COUNT] = {-29, -20, -23, -26, -32, -35, -38, -41, -17};
// Peak amplitude from 0 to 1: DMIC1's -20 dBFS gives 0.1, about 3277 counts.
double mic_amplitude(int mic) { return std::pow(10.0, kMicDbfs[mic] / 20); }
constexpr unsigned kRate = SIMCARD_OUTPUT_RATE;
constexpr size_t kWindow = 4800;  // 10 Hz bins at 48 kHz: every tone here is on a bin
constexpr size_t kPeriod = 1024;  // the card's period

using card_access::MixerPtr;
using card_access::PcmPtr;

// dB to an amplitude factor: -22 gives 0.079 and 18 gives 7.94.
double gain(double db) { return std::pow(10.0, db / 20.0); }

// The microphone whose tone is strongest in that channel.
int loudest_mic(const std::vector<int16_t> &x, unsigned channels, unsigned channel,
                unsigned rate) {
    // Stays -1 when the channel holds none of the tones, so a silent channel cannot be taken for
    // microphone 0.
    int best = -1;
    double best_level = 0.0;
    for (int m = 0; m < SIMCARD_MIC_COUNT; ++m) {
        const double level = tone_amplitude(x, channels, channel, kMicHz[m], rate);
        if (level > best_level) {
            best_level = level;
            best = m;
        }
    }
    return best;
}

// Tests for exact zeros in one channel of interleaved samples. An empty recording counts as
// silent, so check the size first where that matters.
bool silent(const std::vector<int16_t> &x, unsigned channels, unsigned channel) {
    for (size_t i = channel; i < x.size(); i += channels)
        if (x[i] != 0) return false;
    return true;
}

// Opens a new stream on each call and closes it on return, so a microphone's signal begins again
// at frame 0. The result is interleaved, `frames` times `channels` samples.
std::vector<int16_t> capture(unsigned channels, unsigned rate, size_t frames) {
    pcm_config c{};
    c.channels = channels;
    c.rate = rate;
    c.period_size = 1024;
    c.period_count = 4;
    c.format = PCM_FORMAT_S16_LE;
    PcmPtr p(pcm_open(0, 0, PCM_IN, &c));
    EXPECT_TRUE(pcm_is_ready(p.get())) << pcm_get_error(p.get());
    std::vector<int16_t> out(frames * channels);
    EXPECT_EQ(0, pcm_read(p.get(), out.data(), static_cast<unsigned>(out.size() * 2)));
    return out;
}

// Interleaved tones, one frequency per channel, amplitude 0.25.
std::vector<int16_t> tones(const std::vector<double> &hz, size_t frames) {
    // 0.25 is about 8192 counts, which leaves room for a microphone tone mixed on top without
    // saturation.
    return sines(hz, 0.25, frames, kRate);
}

// Plays on device 0 through a stream of its own. A second call adds to what the outputs already
// hold, so tests that look at it alone pass output() a starting frame.
void play(const std::vector<int16_t> &samples, unsigned channels) {
    pcm_config c{};
    c.channels = channels;
    c.rate = kRate;
    c.period_size = 1024;
    c.period_count = 4;
    c.format = PCM_FORMAT_S16_LE;
    PcmPtr p(pcm_open(0, 0, PCM_OUT, &c));
    ASSERT_TRUE(pcm_is_ready(p.get()));
    ASSERT_EQ(0, pcm_write(p.get(), samples.data(), static_cast<unsigned>(samples.size() * 2)));
}

// Opens and starts a hostless loopback stream.
PcmPtr hostless(unsigned device, unsigned flags) {
    // A hostless stream carries no data for the host; it is started and left running. The loopback
    // lasts as long as the returned handle, so the caller has to keep it.
    pcm_config c{};
    c.channels = 1;
    c.rate = 48000;
    c.period_size = 1024;
    c.period_count = 2;
    c.format = PCM_FORMAT_S16_LE;
    PcmPtr p(pcm_open(0, device, flags, &c));
    EXPECT_EQ(0, pcm_start(p.get()));
    return p;
}

// What output `o` holds from frame `from` on (or from its oldest held frame).
std::vector<int16_t> output(int o, size_t from = 0) {
    // Frame numbers count from the first frame recorded, and older ones may have been dropped, so
    // the start is moved up to the oldest still held.
    from = std::max(from, simcard_output_first(0, o));
    // The inner min keeps the unsigned subtraction from wrapping when `from` lies beyond the end;
    // the result is then empty.
    std::vector<int16_t> out(simcard_output_frames(0, o) - std::min(from, simcard_output_frames(0, o)));
    out.resize(simcard_output_data(0, o, from, out.data(), out.size()));
    return out;
}

// Total frames per output since the reset, dropped ones included. Two equal snapshots therefore
// mean that nothing was recorded in between.
std::array<size_t, SIMCARD_OUTPUT_COUNT> output_sizes() {
    std::array<size_t, SIMCARD_OUTPUT_COUNT> sizes{};
    for (int o = 0; o < SIMCARD_OUTPUT_COUNT; ++o) sizes[o] = simcard_output_frames(0, o);
    return sizes;
}

// Main microphone through DEC0 to capture device 0, as the single
// microphone case does.
void route_dmic_to_capture(const char *dmic) {
    set_value("MultiMedia1 Mixer TX_CDC_DMA_TX_3", 1);
    set_value("TX_AIF1_CAP Mixer DEC0", 1);
    set_item("TX DMIC MUX0", dmic);
}

// DEC0 through the card-internal loopback to the speaker path.
void route_dmic_to_speaker(const char *dmic) {
    set_value("TX_AIF1_CAP Mixer DEC0", 1);
    set_item("TX DMIC MUX0", dmic);
    // Hands the interface to the speaker path inside the card, without MultiMedia1. Sound flows
    // once the DL_HL switch is on too and the hostless streams 31 and 40 are running.
    set_value("TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", 1);
    set_value("TERT_MI2S_RX_DL_HL Switch", 1);
}

// The headset microphone's analog path into DEC0.
void route_headset_to_dec0() {
    // From the decimator back to the microphone: DEC0 takes the SWR input, that takes ADC1, and
    // the ADC2 mixer and mux let the headset input through. Each link is needed, as HeadsetPath
    // checks one by one. Where the interface goes is up to the caller.
    set_item("TX DEC0 MUX", "SWR_MIC");
    set_item("TX SMIC MUX0", "ADC1");
    set_value("ADC2_MIXER Switch", 1);
    set_item("ADC2 MUX", "INP2");
    set_value("TX_AIF1_CAP Mixer DEC0", 1);
}

void route_loopback_to_headphones() {
    // The codec's part of the way to both sides comes from the shared helper; the two controls
    // below feed it from the capture interface. It also needs hostless streams 31 and 30.
    route_headphone_channels();
    set_value("RX_CDC_DMA_RX_0 Port Mixer TX_CDC_DMA_TX_3", 1);
    set_value("RX_CDC_DMA_RX_0_DL_HL Switch", 1);
}

// ---- the microphones' defaults ---------------------------------------------

TEST(MicDefaults, AreTheDocumentedTonesAndRefuseBadArguments) {
    for (int m = 0; m < SIMCARD_MIC_COUNT; ++m) {
        double hz = 0, amplitude = 0;
        ASSERT_EQ(0, simcard_mic_default_tone(m, &hz, &amplitude)) << m;
        EXPECT_EQ(kMicHz[m], hz) << m;
        // The amplitude is computed from dB on both sides, so it gets a tiny tolerance; the
        // frequency is a plain constant and must match exactly.
        EXPECT_NEAR(mic_amplitude(m), amplitude, 1e-12) << m;
    }
    double hz = 0, amplitude = 0;
    EXPECT_EQ(-EINVAL, simcard_mic_default_tone(-1, &hz, &amplitude));
    EXPECT_EQ(-EINVAL, simcard_mic_default_tone(SIMCARD_MIC_COUNT, &hz, &amplitude));
    // A null result pointer is refused as well, even with a valid microphone.
    EXPECT_EQ(-EINVAL, simcard_mic_default_tone(0, nullptr, &amplitude));
}

// ---- capture device 0 ------------------------------------------------------

using CaptureRoute = SimTest;

TEST_F(CaptureRoute, SilentUntilMultiMedia1TakesTheInterface) {
    set_value("TX_AIF1_CAP Mixer DEC0", 1);
    set_item("TX DMIC MUX0", "DMIC1");
    // The microphone is already on the interface here, so the silence is due to the front-end
    // mixer alone.
    EXPECT_TRUE(silent(capture(1, kRate, kWindow), 1, 0));
    set_value("MultiMedia1 Mixer TX_CDC_DMA_TX_3", 1);
    const auto got = capture(1, kRate, kWindow);
    EXPECT_EQ(SIMCARD_DMIC1, loudest_mic(got, 1, 0, kRate));
    // 0.1 of full scale is 3277 counts; 2 counts cover the rounding to 16 bits.
    EXPECT_NEAR(mic_amplitude(SIMCARD_DMIC1) * kFullScale, tone_amplitude(got, 1, 0, kMicHz[1], kRate), 2.0);
}

TEST_F(CaptureRoute, ChannelsAreTheEnabledDecimatorsInOrder) {
    set_value("MultiMedia1 Mixer TX_CDC_DMA_TX_3", 1);
    set_item("TX_CDC_DMA_TX_3 Channels", "Three");
    // DEC2 is switched on before DEC0 to show that the channel order follows the decimators'
    // numbers, not the order in which controls were written.
    set_value("TX_AIF1_CAP Mixer DEC2", 1);
    set_item("TX DMIC MUX2", "DMIC5");
    set_value("TX_AIF1_CAP Mixer DEC0", 1);
    set_item("TX DMIC MUX0", "DMIC3");
    set_item("TX DMIC MUX1", "DMIC7");  // DEC1 is not on the interface
    // A four-channel stream: interface channel 2 has no decimator, stream
    // channel 3 no interface channel.
    const auto got = capture(4, kRate, kWindow);
    // DEC0 and DEC2 are packed into channels 0 and 1; the unused DEC1 leaves no gap between them.
    EXPECT_EQ(SIMCARD_DMIC3, loudest_mic(got, 4, 0, kRate));
    EXPECT_EQ(SIMCARD_DMIC5, loudest_mic(got, 4, 1, kRate));
    EXPECT_TRUE(silent(got, 4, 2));
    EXPECT_TRUE(silent(got, 4, 3));
}

TEST_F(CaptureRoute, ChannelCountLimitsTheInterfaceAndMonoTakesTheFirst) {
    set_value("MultiMedia1 Mixer TX_CDC_DMA_TX_3", 1);
    set_value("TX_AIF1_CAP Mixer DEC0", 1);
    set_item("TX DMIC MUX0", "DMIC1");
    set_value("TX_AIF1_CAP Mixer DEC1", 1);
    set_item("TX DMIC MUX1", "DMIC2");
    const auto stereo = capture(2, kRate, kWindow);  // "One" channel by default
    EXPECT_EQ(SIMCARD_DMIC1, loudest_mic(stereo, 2, 0, kRate));
    // DEC1 is enabled, but the interface still has one channel, so the stream's second one has no
    // source.
    EXPECT_TRUE(silent(stereo, 2, 1));
    set_item("TX_CDC_DMA_TX_3 Channels", "Two");
    // Widening the interface is enough to bring DMIC2 in; its decimator and mux were set
    // beforehand.
    EXPECT_EQ(SIMCARD_DMIC2, loudest_mic(capture(2, kRate, kWindow), 2, 1, kRate));
    EXPECT_EQ(SIMCARD_DMIC1, loudest_mic(capture(1, kRate, kWindow), 1, 0, kRate));
}

TEST_F(CaptureRoute, MicrophonesAreSampledAtTheStreamRate) {
    route_dmic_to_capture("DMIC1");
    const auto got = capture(2, 44100, 4410);  // 10 Hz bins at 44.1 kHz
    EXPECT_EQ(SIMCARD_DMIC1, loudest_mic(got, 2, 0, 44100));
    // The tone must stay at 700 Hz in real time. Samples made for 48 kHz and read at 44.1 kHz
    // would show it near 643 Hz instead.
    EXPECT_NEAR(mic_amplitude(SIMCARD_DMIC1) * kFullScale, tone_amplitude(got, 2, 0, kMicHz[1], 44100), 2.0);
    EXPECT_TRUE(silent(got, 2, 1));
}

struct HeadsetCase {
    const char *name;
    // Null for the complete path; otherwise the one link that is changed after the whole path has
    // been set up.
    const char *control;  // one control of the analog path set otherwise
    const char *item;     // enumeration item, or nullptr for value 0
    bool heard;
};

class HeadsetPath : public SimTest, public ::testing::WithParamInterface<HeadsetCase> {};

TEST_P(HeadsetPath, NeedsEveryPartOfTheAnalogPath) {
    const HeadsetCase &c = GetParam();
    // Starts from the working path and then breaks one link, so a lost signal can be blamed on
    // that link.
    route_headset_to_dec0();
    set_value("MultiMedia1 Mixer TX_CDC_DMA_TX_3", 1);
    set_item("TX DMIC MUX0", "DMIC1");  // only used while DEC0 takes the DMIC mux
    if (c.control) {
        if (c.item)
            set_item(c.control, c.item);
        else
            set_value(c.control, 0);
    }
    const auto got = capture(1, kRate, kWindow);
    if (c.heard) {
        EXPECT_EQ(SIMCARD_HEADSET_MIC, loudest_mic(got, 1, 0, kRate));
    } else {
        // Measures the headset tone instead of asking for silence, because with DEC0 on the DMIC
        // mux the stream rightly carries DMIC1.
        EXPECT_LT(tone_amplitude(got, 1, 0, kMicHz[SIMCARD_HEADSET_MIC], kRate), 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Model, HeadsetPath,
    ::testing::Values(HeadsetCase{"Complete", nullptr, nullptr, true},
                      HeadsetCase{"AdcMixerOff", "ADC2_MIXER Switch", nullptr, false},
                      HeadsetCase{"OtherAdcInput", "ADC2 MUX", "INP3", false},
                      HeadsetCase{"OtherSmicItem", "TX SMIC MUX0", "ADC2", false},
                      HeadsetCase{"DecimatorOnDmic", "TX DEC0 MUX", "MSM_DMIC", false}),
    [](const auto &info) { return std::string(info.param.name); });

struct GainCase {
    const char *name;
    bool headset;
    const char *control;
    int value;
    // Expected gain relative to the microphone's own level.
    double db;
};

class Gains : public SimTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(Gains, FollowPlainDbLaws) {
    const GainCase &c = GetParam();
    // Common to both kinds of case; the branch below then puts either microphone on DEC0.
    set_value("MultiMedia1 Mixer TX_CDC_DMA_TX_3", 1);
    if (c.headset)
        route_headset_to_dec0();
    else
        route_dmic_to_capture("DMIC1");
    set_value(c.control, c.value);
    const int mic = c.headset ? SIMCARD_HEADSET_MIC : SIMCARD_DMIC1;
    const auto got = capture(1, kRate, kWindow);
    // For DMIC1, -22 dB leaves about 260 counts and 18 dB gives about 26030, still below full
    // scale. The headset's 4628 become about 2920 at -4 dB and 11630 at 8 dB.
    EXPECT_NEAR(mic_amplitude(mic) * kFullScale * gain(c.db),
                tone_amplitude(got, 1, 0, kMicHz[mic], kRate), 2.0);
}

// TX_DECk Volume: 84 is 0 dB, 1 dB a step. ADC2 Volume: 12 is 0 dB.
INSTANTIATE_TEST_SUITE_P(
    Model, Gains,
    ::testing::Values(GainCase{"DecimatorDefault", false, "TX_DEC0 Volume", 84, 0.0},
                      GainCase{"DecimatorEcho", false, "TX_DEC0 Volume", 62, -22.0},
                      GainCase{"DecimatorBoost", false, "TX_DEC0 Volume", 102, 18.0},
                      GainCase{"AdcHsmic", true, "ADC2 Volume", 8, -4.0},
                      GainCase{"AdcTop", true, "ADC2 Volume", 20, 8.0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CaptureRoute, ExplicitSourceReplacesTheRoutesUntilRoutedAgain) {
    route_dmic_to_capture("DMIC1");
    // 1000 Hz is none of the microphones' frequencies, so the tone can only come from the explicit
    // source.
    ASSERT_EQ(0, simcard_source_tone(0, 0, 1000.0, 0.5));
    auto got = capture(1, kRate, kWindow);
    EXPECT_NEAR(0.5 * kFullScale, tone_amplitude(got, 1, 0, 1000.0, kRate), 2.0);
    ASSERT_EQ(0, simcard_source_routed(0, 0));
    EXPECT_EQ(SIMCARD_DMIC1, loudest_mic(capture(1, kRate, kWindow), 1, 0, kRate));
    // Device 40 is a playback stream elsewhere in these tests; it has no capture source to route.
    EXPECT_EQ(-ENODEV, simcard_source_routed(0, 40));
}

TEST_F(CaptureRoute, ChangesReachAStreamAlreadyRunning) {
    route_dmic_to_capture("DMIC1");
    // The format is left at zero, which tinyalsa defines as S16_LE.
    pcm_config c{};
    c.channels = 1;
    c.rate = kRate;
    c.period_size = 1024;
    c.period_count = 4;
    PcmPtr p(pcm_open(0, 0, PCM_IN, &c));
    std::vector<int16_t> got(kWindow);
    // Reads the next window from the same open stream, so what changes between two calls can only
    // come from the controls. The result is a copy.
    auto read = [&] {
        EXPECT_EQ(0, pcm_read(p.get(), got.data(), static_cast<unsigned>(got.size() * 2)));
        return got;
    };
    ASSERT_EQ(SIMCARD_DMIC1, loudest_mic(read(), 1, 0, kRate));
    set_item("TX DMIC MUX0", "DMIC2");
    EXPECT_EQ(SIMCARD_DMIC2, loudest_mic(read(), 1, 0, kRate));
    ASSERT_EQ(0, simcard_remove_control(0, "TX DMIC MUX0"));
    EXPECT_TRUE(silent(read(), 1, 0)) << "a removed mux reads as ZERO";
    // Installs a fresh card under the open stream. The routes have to be set again, while the
    // stream itself is not reopened.
    ASSERT_EQ(0, simcard_set_card(0, SIMCARD_CARD_NAME));
    route_dmic_to_capture("DMIC3");
    EXPECT_EQ(SIMCARD_DMIC3, loudest_mic(read(), 1, 0, kRate)) << "on the new card";
}

TEST_F(CaptureRoute, MicrophoneSignalsCanBeReplaced) {
    route_dmic_to_capture("DMIC1");
    ASSERT_EQ(0, simcard_mic_tone(0, SIMCARD_DMIC1, 1000.0, 0.5));
    EXPECT_NEAR(0.5 * kFullScale, tone_amplitude(capture(1, kRate, kWindow), 1, 0, 1000.0, kRate),
                2.0);
    // Three samples are enough to show two things: the values pass unchanged through a route at 0
    // dB, and the sequence starts over at its end.
    const int16_t samples[] = {5, -7, 9};
    ASSERT_EQ(0, simcard_mic_samples(0, SIMCARD_DMIC1, samples, 3));
    EXPECT_EQ((std::vector<int16_t>{5, -7, 9, 5, -7}), capture(1, kRate, 5));
    ASSERT_EQ(0, simcard_mic_silence(0, SIMCARD_DMIC1));
    EXPECT_TRUE(silent(capture(1, kRate, 64), 1, 0));
    // The refusals vary one argument at a time: the microphone, the card, the frequency.
    EXPECT_EQ(-EINVAL, simcard_mic_tone(0, SIMCARD_MIC_COUNT, 1000.0, 0.5));
    EXPECT_EQ(-EINVAL, simcard_mic_tone(1, SIMCARD_DMIC1, 1000.0, 0.5));
    EXPECT_EQ(-EINVAL, simcard_mic_tone(0, SIMCARD_DMIC1, -1.0, 0.5));
    EXPECT_STREQ("DMIC1", simcard_mic_name(SIMCARD_DMIC1));
    // The display name has a space, so it differs from the DMIC names, which double as mux items.
    EXPECT_STREQ("headset mic", simcard_mic_name(SIMCARD_HEADSET_MIC));
    EXPECT_EQ(nullptr, simcard_mic_name(SIMCARD_MIC_COUNT));
}

// ---- outputs ---------------------------------------------------------------

struct SelectorCase {
    // 0 selects both amplifiers, 1 the top one and 2 the bottom one.
    int selector;
    bool top;
    bool bottom;
};

class SpeakerSelector : public SimTest, public ::testing::WithParamInterface<SelectorCase> {};

TEST_P(SpeakerSelector, HostPlaybackReachesTheSelectedAmplifiers) {
    const SelectorCase &c = GetParam();
    set_value("TERT_MI2S_RX Audio Mixer MultiMedia1", 1);
    set_value("TFA_CHIP_SELECTOR", c.selector);
    play(tones({1000.0, 3000.0}, kWindow), 2);  // channel 0 top, channel 1 bottom
    const auto top = output(SIMCARD_SPEAKER_TOP);
    const auto bottom = output(SIMCARD_SPEAKER_BOTTOM);
    // An amplifier that is not selected records no frames at all, which is different from frames
    // of silence.
    ASSERT_EQ(c.top ? kWindow : 0u, top.size());
    ASSERT_EQ(c.bottom ? kWindow : 0u, bottom.size());
    if (c.top) {
        EXPECT_NEAR(0.25 * kFullScale, tone_amplitude(top, 1, 0, 1000.0, kRate), 2.0);
    }
    if (c.bottom) {
        EXPECT_NEAR(0.25 * kFullScale, tone_amplitude(bottom, 1, 0, 3000.0, kRate), 2.0);
    }
    // The receiver takes playback that has no route; once a speaker route exists it must stay
    // empty.
    EXPECT_EQ(0u, simcard_output_frames(0, SIMCARD_RECEIVER));
}

INSTANTIATE_TEST_SUITE_P(Model, SpeakerSelector,
                         ::testing::Values(SelectorCase{0, true, true}, SelectorCase{1, true, false},
                                           SelectorCase{2, false, true}),
                         [](const auto &info) {
                             return "Selector" + std::to_string(info.param.selector);
                         });

using Outputs = SimTest;

TEST_F(Outputs, MonoPlaybackFeedsBothAmplifiers) {
    set_value("TERT_MI2S_RX Audio Mixer MultiMedia1", 1);
    const auto mono = tones({1000.0}, kWindow);
    play(mono, 1);
    // Exact equality: a mono stream is copied to both sides, neither split nor scaled.
    EXPECT_EQ(mono, output(SIMCARD_SPEAKER_TOP));
    EXPECT_EQ(mono, output(SIMCARD_SPEAKER_BOTTOM));
}

TEST_F(Outputs, PlaybackWithNoRouteReachesTheReceiver) {
    // No control is set on purpose: the receiver is where playback lands when nothing routes it.
    const auto mono = tones({1000.0}, kWindow);
    play(mono, 1);
    EXPECT_EQ(mono, output(SIMCARD_RECEIVER));
    for (int o : {SIMCARD_SPEAKER_TOP, SIMCARD_SPEAKER_BOTTOM, SIMCARD_HEADPHONE_LEFT,
                  SIMCARD_HEADPHONE_RIGHT})
        EXPECT_EQ(0u, simcard_output_frames(0, o)) << simcard_output_name(o);
}

TEST_F(Outputs, PlaybackResampledToTheCardRate) {
    pcm_config c{};
    c.channels = 1;
    c.rate = 24000;
    c.period_size = 1024;
    c.period_count = 4;
    // At half the card's rate each sample is expected twice. The small distinct values show that
    // samples are held, not interpolated. The write below is 8 bytes, four samples of two.
    const std::vector<int16_t> slow = {1, 2, 3, 4};
    PcmPtr p(pcm_open(0, 0, PCM_OUT, &c));
    ASSERT_EQ(0, pcm_write(p.get(), slow.data(), 8));
    EXPECT_EQ((std::vector<int16_t>{1, 1, 2, 2, 3, 3, 4, 4}), output(SIMCARD_RECEIVER));
}

TEST_F(Outputs, HostPlaybackThroughTheHeadphoneInterpolators) {
    route_loopback_to_headphones();
    // The helper also connected the capture interface; that is taken off again so the headphones
    // get host playback alone.
    set_value("RX_CDC_DMA_RX_0 Port Mixer TX_CDC_DMA_TX_3", 0);
    set_value("RX_CDC_DMA_RX_0 Audio Mixer MultiMedia1", 1);
    play(tones({1000.0, 3000.0}, kWindow), 2);
    EXPECT_NEAR(0.25 * kFullScale,
                tone_amplitude(output(SIMCARD_HEADPHONE_LEFT), 1, 0, 1000.0, kRate), 2.0);
    EXPECT_NEAR(0.25 * kFullScale,
                tone_amplitude(output(SIMCARD_HEADPHONE_RIGHT), 1, 0, 3000.0, kRate), 2.0);
    // Swapped interpolator inputs swap the sides.
    set_item("RX INT0_1 MIX1 INP0", "RX1");
    set_item("RX INT1_1 MIX1 INP0", "RX0");
    // Both inputs are changed before playing again; with one alone, both sides would carry the
    // same channel.
    play(tones({1000.0, 3000.0}, kWindow), 2);
    // Starting at kWindow skips the first playback, which the output still holds with the sides
    // unswapped.
    EXPECT_NEAR(0.25 * kFullScale,
                tone_amplitude(output(SIMCARD_HEADPHONE_LEFT, kWindow), 1, 0, 3000.0, kRate), 2.0);
    EXPECT_EQ(0u, simcard_output_frames(0, SIMCARD_RECEIVER));
}

struct LoopbackCase {
    const char *name;
    const char *control_off;  // a switch of the path left off, or nullptr
    // Whether hostless stream 31, the capture end of the loopback, is open; the next field is the
    // same for stream 40, the playback end.
    bool capture_31;
    bool playback_40;
};

class SpeakerLoopback : public SimTest, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(SpeakerLoopback, NeedsBothSwitchesAndBothHostlessStreams) {
    const LoopbackCase &c = GetParam();
    route_dmic_to_speaker("DMIC1");
    // The complete route is set first, so a case takes away exactly one thing.
    if (c.control_off) set_value(c.control_off, 0);
    // An empty handle stands for a stream that was not opened. Both handles live until the end of
    // the test, which keeps the loopback running while the clock advances.
    PcmPtr capture31 = c.capture_31 ? hostless(31, PCM_IN) : nullptr;
    PcmPtr playback40 = c.playback_40 ? hostless(40, PCM_OUT) : nullptr;
    // A loopback has no reads or writes to move it along, so the test advances the card's clock
    // itself.
    simcard_advance(kWindow);
    const bool heard = !c.control_off && c.capture_31 && c.playback_40;
    const auto top = output(SIMCARD_SPEAKER_TOP);
    // An incomplete path must record no frames, not frames of zeros.
    ASSERT_EQ(heard ? kWindow : 0u, top.size());
    if (heard) {
        EXPECT_EQ(SIMCARD_DMIC1, loudest_mic(top, 1, 0, kRate));
        EXPECT_NEAR(mic_amplitude(SIMCARD_DMIC1) * kFullScale, tone_amplitude(top, 1, 0, kMicHz[1], kRate), 2.0);
        EXPECT_EQ(top, output(SIMCARD_SPEAKER_BOTTOM));  // selector 0, mono interface
    }
}

INSTANTIATE_TEST_SUITE_P(
    Model, SpeakerLoopback,
    ::testing::Values(LoopbackCase{"Complete", nullptr, true, true},
                      LoopbackCase{"PortMixerOff", "TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", true,
                                   true},
                      LoopbackCase{"DlHlOff", "TERT_MI2S_RX_DL_HL Switch", true, true},
                      LoopbackCase{"NoCapture31", nullptr, false, true},
                      LoopbackCase{"NoPlayback40", nullptr, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Outputs, LoopbackStopsWhenAHostlessStreamCloses) {
    route_dmic_to_speaker("DMIC1");
    PcmPtr capture31 = hostless(31, PCM_IN);
    PcmPtr playback40 = hostless(40, PCM_OUT);
    simcard_advance(kPeriod);
    // Closing one end is enough to stop the loopback; capture stream 31 is still open.
    playback40.reset();
    simcard_advance(kWindow);
    // The first period stays recorded, and the 4800 frames of clock that follow add nothing.
    EXPECT_EQ(kPeriod, simcard_output_frames(0, SIMCARD_SPEAKER_TOP));
}

TEST_F(Outputs, HeadphoneLoopbackCarriesTheMonoInterfaceToBothSides) {
    route_headset_to_dec0();
    route_loopback_to_headphones();
    PcmPtr capture31 = hostless(31, PCM_IN);
    // The headphone loopback uses playback stream 30, where the speakers use 40.
    PcmPtr playback30 = hostless(30, PCM_OUT);
    simcard_advance(kWindow);
    for (int o : {SIMCARD_HEADPHONE_LEFT, SIMCARD_HEADPHONE_RIGHT}) {
        const auto got = output(o);
        ASSERT_EQ(kWindow, got.size()) << simcard_output_name(o);
        EXPECT_EQ(SIMCARD_HEADSET_MIC, loudest_mic(got, 1, 0, kRate));
    }
    // Without its DAC switch a side hears nothing more.
    set_value("HPHR_RDAC Switch", 0);
    // Both streams keep running, so the left side grows to 9600 frames while the right one stays
    // at 4800.
    simcard_advance(kWindow);
    EXPECT_EQ(2 * kWindow, simcard_output_frames(0, SIMCARD_HEADPHONE_LEFT));
    EXPECT_EQ(kWindow, simcard_output_frames(0, SIMCARD_HEADPHONE_RIGHT));
}

TEST_F(Outputs, ControlChangeTakesEffectFromTheNextPeriod) {
    route_dmic_to_speaker("DMIC1");
    PcmPtr capture31 = hostless(31, PCM_IN);
    PcmPtr playback40 = hostless(40, PCM_OUT);
    simcard_advance(kWindow);
    // Changed while the loopback runs, with neither stream reopened.
    set_item("TX DMIC MUX0", "DMIC2");
    simcard_advance(kWindow);
    const auto top = output(SIMCARD_SPEAKER_TOP);
    ASSERT_EQ(2 * kWindow, top.size());
    const std::vector<int16_t> before(top.begin(), top.begin() + kWindow);
    const std::vector<int16_t> after(top.begin() + kWindow, top.end());
    EXPECT_EQ(SIMCARD_DMIC1, loudest_mic(before, 1, 0, kRate));
    // Compares the strongest tone, not exact samples. Even if a whole period of the old route ran
    // into this window, that would be 1024 of 4800 frames, too few for DMIC1 to outweigh DMIC2.
    EXPECT_EQ(SIMCARD_DMIC2, loudest_mic(after, 1, 0, kRate));
}

TEST_F(Outputs, HostAndLoopbackMixOnOneTimeline) {
    route_dmic_to_speaker("DMIC1");
    set_value("TERT_MI2S_RX Audio Mixer MultiMedia1", 1);
    // Restricts playback to the top amplifier, the one examined below.
    set_value("TFA_CHIP_SELECTOR", 1);
    PcmPtr capture31 = hostless(31, PCM_IN);
    PcmPtr playback40 = hostless(40, PCM_OUT);
    pcm_config c{};
    c.channels = 1;
    c.rate = kRate;
    c.period_size = 1024;
    c.period_count = 4;
    PcmPtr host(pcm_open(0, 0, PCM_OUT, &c));
    const auto tone = tones({1000.0}, kWindow);
    // The host plays first; the loopback starts at the end of that and the
    // host's next buffer lands on the same stretch.
    ASSERT_EQ(0, pcm_write(host.get(), tone.data(), kWindow * 2));
    // Only the loopback runs in this stretch; the host has written its first buffer and waits.
    simcard_advance(kWindow);
    ASSERT_EQ(0, pcm_write(host.get(), tone.data(), kWindow * 2));
    const auto top = output(SIMCARD_SPEAKER_TOP);
    // Two windows and not three: the second host buffer is added to frames the loopback has
    // already recorded instead of being appended after them.
    ASSERT_EQ(2 * kWindow, top.size());
    const std::vector<int16_t> first(top.begin(), top.begin() + kWindow);
    const std::vector<int16_t> both(top.begin() + kWindow, top.end());
    // Before the loopback joins, the host's tone must come through unchanged.
    EXPECT_EQ(tone, first);
    EXPECT_NEAR(mic_amplitude(SIMCARD_DMIC1) * kFullScale, tone_amplitude(both, 1, 0, kMicHz[1], kRate), 2.0);
    // Both tones keep their full level, so the mix is a plain sum. Its peak is about 8192 + 3277 =
    // 11469 counts, which does not saturate.
    EXPECT_NEAR(0.25 * kFullScale, tone_amplitude(both, 1, 0, 1000.0, kRate), 2.0);
}

TEST_F(Outputs, NothingIsRecordedWhileNoPathReaches) {
    PcmPtr capture31 = hostless(31, PCM_IN);
    PcmPtr playback40 = hostless(40, PCM_OUT);
    // Streams of both loopbacks are open, so the missing frames are due to the controls, none of
    // which is set.
    PcmPtr playback30 = hostless(30, PCM_OUT);
    simcard_advance(kWindow);
    EXPECT_EQ((std::array<size_t, SIMCARD_OUTPUT_COUNT>{}), output_sizes());
    // Waiting for a single frame runs into the short timeout instead of hanging.
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_output(0, SIMCARD_SPEAKER_TOP, 1, 1));
}

TEST_F(Outputs, EachKeepsItsMostRecentFramesUnderTheirNumbers) {
    simcard_set_output_window(1000);
    const auto tone = tones({1000.0}, kWindow);
    play(tone, 1);
    EXPECT_EQ(kWindow, simcard_output_frames(0, SIMCARD_RECEIVER));
    // Of 4800 frames the last 1000 are held, so the oldest is number 3800. Numbers are not
    // reassigned when frames are dropped.
    EXPECT_EQ(kWindow - 1000, simcard_output_first(0, SIMCARD_RECEIVER));
    int16_t b[4];
    // A start before the oldest held frame returns nothing; it is not moved forward. This is why
    // output() adjusts its start itself.
    EXPECT_EQ(0u, simcard_output_data(0, SIMCARD_RECEIVER, kWindow - 1001, b, 4)) << "dropped";
    EXPECT_EQ(0u, simcard_output_data(0, SIMCARD_RECEIVER, kWindow, b, 4));
    // Asks for four frames where two are left and gets two.
    EXPECT_EQ(2u, simcard_output_data(0, SIMCARD_RECEIVER, kWindow - 2, b, 4));
    EXPECT_EQ(std::vector<int16_t>(tone.end() - 1000, tone.end()), output(SIMCARD_RECEIVER));
    // Past the ring's end the timeline wraps around it.
    play(tone, 1);
    EXPECT_EQ(2 * kWindow, simcard_output_frames(0, SIMCARD_RECEIVER));
    EXPECT_EQ(std::vector<int16_t>(tone.end() - 1000, tone.end()), output(SIMCARD_RECEIVER));
}

TEST_F(Outputs, WindowIsNoLargerThanTheRetainLimit) {
    // The limit is in bytes: 300 frames of two bytes each. It is below the window, so it decides.
    simcard_set_retain_limit(300 * sizeof(int16_t));
    play(tones({1000.0}, kWindow), 1);
    EXPECT_EQ(kWindow, simcard_output_frames(0, SIMCARD_RECEIVER));
    EXPECT_EQ(kWindow - 300, simcard_output_first(0, SIMCARD_RECEIVER));
    // Takes effect at once on what is already held, not just on later frames.
    simcard_set_retain_limit(0);
    EXPECT_EQ(kWindow, simcard_output_first(0, SIMCARD_RECEIVER)) << "nothing held";
    play(tones({1000.0}, kWindow), 1);
    EXPECT_EQ(2 * kWindow, simcard_output_frames(0, SIMCARD_RECEIVER)) << "still counted";
    // Waiting goes by the number of frames recorded, not held, so it succeeds at once even though
    // the data is gone.
    EXPECT_EQ(0, simcard_wait_output(0, SIMCARD_RECEIVER, 2 * kWindow, 0));
}

TEST_F(Outputs, WindowChangeKeepsTheMostRecentFrames) {
    const auto tone = tones({1000.0}, kWindow);
    play(tone, 1);
    // Shrinking discards the older frames immediately, leaving numbers 4700 to 4799.
    simcard_set_output_window(100);
    EXPECT_EQ(kWindow - 100, simcard_output_first(0, SIMCARD_RECEIVER));
    EXPECT_EQ(std::vector<int16_t>(tone.end() - 100, tone.end()), output(SIMCARD_RECEIVER));
    simcard_set_output_window(1000);
    EXPECT_EQ(kWindow - 100, simcard_output_first(0, SIMCARD_RECEIVER)) << "nothing comes back";
    play(tone, 1);
    // Once enough new frames have arrived the larger window is in force: 9600 - 1000 = 8600.
    EXPECT_EQ(2 * kWindow - 1000, simcard_output_first(0, SIMCARD_RECEIVER));
    EXPECT_EQ(std::vector<int16_t>(tone.end() - 1000, tone.end()), output(SIMCARD_RECEIVER));
}

TEST_F(Outputs, DefaultWindowIs524288FramesAndResetRestoresIt) {
    constexpr size_t kDefault = 524288;
    // The second round runs after the window was cut to 10 and the card reset, so it checks that
    // the reset brings the default back.
    for (int round = 0; round < 2; ++round) {
        // One test window more than the default holds, so exactly the first 4800 frames must have
        // been dropped. Zeros that are played count as frames too.
        std::vector<int16_t> silence(kDefault + kWindow);
        play(silence, 1);
        EXPECT_EQ(kWindow, simcard_output_first(0, SIMCARD_RECEIVER)) << round;
        simcard_set_output_window(10);
        simcard_reset();
    }
}

// Playback in each format reaches the output as the high 16 bits of its
// samples.
struct PlaybackFormat {
    const char *name;
    pcm_format format;
    // Raw little-endian bytes as the stream receives them. In the wider formats the low bytes are
    // non-zero on purpose, so a conversion that picked the wrong bytes would show.
    std::vector<uint8_t> bytes;  // of the samples 0x1234, -2
};

class PlaybackFormats : public SimTest, public ::testing::WithParamInterface<PlaybackFormat> {};

TEST_P(PlaybackFormats, ReachTheOutputAsTheirHigh16Bits) {
    const PlaybackFormat &c = GetParam();
    pcm_config cfg{};
    cfg.channels = 1;
    cfg.rate = kRate;
    cfg.period_size = 1024;
    cfg.period_count = 4;
    cfg.format = c.format;
    PcmPtr p(pcm_open(0, 0, PCM_OUT, &cfg));
    ASSERT_TRUE(pcm_is_ready(p.get()));
    // The count is the case's own size in bytes; two samples take 4, 8, 8 or 6 bytes depending on
    // the format.
    ASSERT_EQ(0, pcm_write(p.get(), c.bytes.data(), static_cast<unsigned>(c.bytes.size())));
    // The negative sample checks that the sign survives the cut to 16 bits.
    EXPECT_EQ((std::vector<int16_t>{0x1234, -2}), output(SIMCARD_RECEIVER));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PlaybackFormats,
    ::testing::Values(PlaybackFormat{"S16_LE", PCM_FORMAT_S16_LE, {0x34, 0x12, 0xfe, 0xff}},
                      PlaybackFormat{"S32_LE", PCM_FORMAT_S32_LE,
                                     {0x99, 0x88, 0x34, 0x12, 0x77, 0x66, 0xfe, 0xff}},
                      PlaybackFormat{"S24_LE", PCM_FORMAT_S24_LE,
                                     {0x99, 0x34, 0x12, 0, 0x77, 0xfe, 0xff, 0xff}},
                      PlaybackFormat{"S24_3LE", PCM_FORMAT_S24_3LE,
                                     {0x99, 0x34, 0x12, 0x77, 0xfe, 0xff}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Outputs, ResetClearsRecordingsAndRestoresMicrophones) {
    play(tones({1000.0}, kWindow), 1);
    // Gives the reset a changed microphone to restore, besides the recording made above.
    simcard_mic_silence(0, SIMCARD_DMIC1);
    simcard_reset();
    EXPECT_EQ(0u, simcard_output_frames(0, SIMCARD_RECEIVER));
    route_dmic_to_capture("DMIC1");
    EXPECT_EQ(SIMCARD_DMIC1, loudest_mic(capture(1, kRate, kWindow), 1, 0, kRate));
    EXPECT_STREQ("top speaker", simcard_output_name(SIMCARD_SPEAKER_TOP));
    EXPECT_STREQ("receiver", simcard_output_name(SIMCARD_RECEIVER));
    EXPECT_EQ(nullptr, simcard_output_name(SIMCARD_OUTPUT_COUNT));
}

TEST_F(Outputs, PacedClockCarriesTheLoopbackWithTime) {
    route_dmic_to_speaker("DMIC1");
    PcmPtr capture31 = hostless(31, PCM_IN);
    PcmPtr playback40 = hostless(40, PCM_OUT);
    // From here the card's clock runs by itself, so nothing is advanced by hand.
    simcard_set_speed(100.0);
    ASSERT_EQ(0, simcard_wait_output(0, SIMCARD_SPEAKER_TOP, kWindow, 10000));
    // Ends the pacing before the recording is read.
    simcard_set_instant();
    const auto top = output(SIMCARD_SPEAKER_TOP);
    // The wait may return with more than the 4800 frames asked for, since the card records in
    // steps of 1024: five periods make 5120, for example. Hence the check by strongest tone and
    // not by exact level.
    EXPECT_EQ(0u, top.size() % kPeriod) << "whole periods";
    EXPECT_EQ(SIMCARD_DMIC1, loudest_mic(top, 1, 0, kRate));
}

// ---- the route table and the commands, heard through the card ---------------

const test_example *row(const char *name, uint32_t feature) {
    // Matches name and feature together, because a name on its own does not identify a row. The
    // pointer refers into the library's table.
    for (const test_example &t : all_test)
        if (std::strcmp(t.name, name) == 0 && t.feature == feature) return &t;
    return nullptr;
}

// Applies one row's enable or disable controls directly, without the command and its worker, so
// the test can open a capture stream of its own choosing.
void apply(const char *name, uint32_t feature, bool start) {
    const test_example *t = row(name, feature);
    // Leaves the function before the null pointer would be used.
    ASSERT_NE(nullptr, t) << name;
    MixerPtr m(mixer_open(0));
    if (start)
        set_widgets(m.get(), t->enable_widgets, static_cast<int>(t->enable_count));
    else
        set_widgets(m.get(), t->disable_widgets, static_cast<int>(t->disable_count));
}

struct EchoCase {
    // The argument for echoTest(), which also serves as the test's name.
    const char *value;
    int mic;
    // Outputs that must carry the microphone; those not listed must hold no frames.
    std::vector<int> outputs;
    double db;  // route gain on the microphone
};

class EchoCases : public SimTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(EchoCases, MicrophoneReachesTheNamedOutputAndNothingAfterTheStop) {
    const EchoCase &c = GetParam();
    echoTest(c.value);
    // After echoTest() the streams are up, but the loopback delivers nothing until the clock
    // moves.
    simcard_advance(kWindow);
    for (int o = 0; o < SIMCARD_OUTPUT_COUNT; ++o) {
        const auto got = output(o);
        const bool named = std::count(c.outputs.begin(), c.outputs.end(), o) > 0;
        // ASSERT, because the level checks below need a full window of samples.
        ASSERT_EQ(named ? kWindow : 0u, got.size()) << simcard_output_name(o);
        if (!named) continue;
        EXPECT_EQ(c.mic, loudest_mic(got, 1, 0, kRate)) << simcard_output_name(o);
        // With -22 dB, DMIC1's 3277 counts become about 260, DMIC2's 2320 about 184 and DMIC3's
        // 1642 about 130.
        EXPECT_NEAR(mic_amplitude(c.mic) * kFullScale * gain(c.db),
                    tone_amplitude(got, 1, 0, kMicHz[c.mic], kRate), 2.0)
            << simcard_output_name(o);
    }
    // Taken before the stop, so the comparison shows that another window of clock adds nothing on
    // any output.
    const auto sizes = output_sizes();
    echoTest("false");
    simcard_advance(kWindow);
    EXPECT_EQ(sizes, output_sizes());
}

// Echo rows: "TX_DEC0 Volume" 62 (-22 dB) on the DMICs, "ADC2 Volume" 8
// (-4 dB) on the headset microphone; selector 1 top, 2 bottom.
INSTANTIATE_TEST_SUITE_P(
    RouteTable, EchoCases,
    ::testing::Values(EchoCase{"main", SIMCARD_DMIC1, {SIMCARD_SPEAKER_TOP}, -22.0},
                      EchoCase{"sec", SIMCARD_DMIC2, {SIMCARD_SPEAKER_BOTTOM}, -22.0},
                      EchoCase{"nsmic", SIMCARD_DMIC3, {SIMCARD_SPEAKER_BOTTOM}, -22.0},
                      EchoCase{"hsmic", SIMCARD_HEADSET_MIC, {SIMCARD_SPEAKER_TOP}, -4.0},
                      EchoCase{"hs_hp", SIMCARD_HEADSET_MIC,
                               {SIMCARD_HEADPHONE_LEFT, SIMCARD_HEADPHONE_RIGHT}, -4.0}),
    [](const auto &info) { return std::string(info.param.value); });

class EmptyEchoRows : public SimTest, public ::testing::WithParamInterface<const char *> {};

// For rows that set up no path. The command must still be accepted and leave the outputs empty.
TEST_P(EmptyEchoRows, RouteNothing) {
    echoTest(GetParam());
    simcard_advance(kWindow);
    EXPECT_EQ((std::array<size_t, SIMCARD_OUTPUT_COUNT>{}), output_sizes());
    // The stop is sent here too, so that nothing the command started outlives the test.
    echoTest("false");
}

INSTANTIATE_TEST_SUITE_P(RouteTable, EmptyEchoRows, ::testing::Values("hsmic_spk", "main_spk"),
                         [](const auto &info) { return std::string(info.param); });

struct CaptureCase {
    const char *name;
    // The feature number that, with the name, picks the row in the route table.
    uint32_t feature;
    unsigned channels;
    unsigned rate;
    std::vector<int> mics;  // per channel; -1 silent
};

class CaptureRows : public SimTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureRows, EachChannelCarriesItsMicrophone) {
    const CaptureCase &c = GetParam();
    apply(c.name, c.feature, true);
    // A tenth of a second at any rate: 4410, 4800 or 9600 frames.
    const size_t frames = c.rate / 10;  // 10 Hz bins
    auto got = capture(c.channels, c.rate, frames);
    for (unsigned ch = 0; ch < c.channels; ++ch) {
        if (c.mics[ch] < 0) {
            EXPECT_TRUE(silent(got, c.channels, ch)) << "channel " << ch;
            continue;
        }
        EXPECT_EQ(c.mics[ch], loudest_mic(got, c.channels, ch, c.rate)) << "channel " << ch;
        EXPECT_NEAR(mic_amplitude(c.mics[ch]) * kFullScale,
                    tone_amplitude(got, c.channels, ch, kMicHz[c.mics[ch]], c.rate), 2.0);
    }
    apply(c.name, c.feature, false);
    // A new stream after the row's disable controls: if one of them missed its counterpart, a
    // microphone would still be heard.
    got = capture(c.channels, c.rate, frames);
    for (unsigned ch = 0; ch < c.channels; ++ch) EXPECT_TRUE(silent(got, c.channels, ch));
}

// The capture worker's stream (2 ch, 44100 Hz) for the single microphone
// rows; one channel per microphone at 48000 Hz for the seal rows.
INSTANTIATE_TEST_SUITE_P(
    RouteTable, CaptureRows,
    ::testing::Values(CaptureCase{"main", 2, 2, 44100, {SIMCARD_DMIC1, -1}},
                      CaptureCase{"sec", 2, 2, 44100, {SIMCARD_DMIC2, -1}},
                      CaptureCase{"nsmic", 2, 2, 44100, {SIMCARD_DMIC3, -1}},
                      CaptureCase{"three_mic", 7, 3, 48000,
                                  {SIMCARD_DMIC1, SIMCARD_DMIC2, SIMCARD_DMIC3}},
                      CaptureCase{"dual_mic", 7, 2, 48000, {SIMCARD_DMIC1, SIMCARD_DMIC3}},
                      CaptureCase{"ultra_mic", 8, 1, 96000, {-1}}),
    [](const auto &info) { return std::string(info.param.name); });

struct PlaybackCase {
    const char *name;
    // The library command under test. It takes the case's value to start and "false" to stop.
    void (*command)(const char *);
    const char *value;
    std::vector<int> outputs;
};

class PlaybackCommandsThreads : public SimTest, public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(PlaybackCommandsThreads, WorkerToneReachesTheNamedOutputs) {
    const PlaybackCase &c = GetParam();
    c.command(c.value);
    // Waits until the worker has written three buffers to device 0, so there is sound past the
    // first one. The result is checked, so a worker that does not play fails here and not in the
    // level checks.
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 3, 5000));
    // Stopped before the outputs are read, so that the recordings are no longer growing.
    c.command("false");
    for (int o = 0; o < SIMCARD_OUTPUT_COUNT; ++o) {
        const bool named = std::count(c.outputs.begin(), c.outputs.end(), o) > 0;
        const auto got = output(o);
        if (!named) {
            EXPECT_EQ(0u, got.size()) << simcard_output_name(o);
            continue;
        }
        // The window below spans frames 4800 to 9599, so both windows have to be there.
        ASSERT_GE(got.size(), 2 * kWindow) << simcard_output_name(o);
        // Past the first buffer, which holds the tone's start.
        const std::vector<int16_t> window(got.begin() + kWindow, got.begin() + 2 * kWindow);
        const double at_1000 = tone_amplitude(window, 1, 0, 1000.0, kRate);
        EXPECT_GT(at_1000, 1000.0) << simcard_output_name(o);
        // Nearby frequencies and the second harmonic must stay below a tenth of the tone, which
        // rules out noise or a distorted signal that merely contains 1000 Hz.
        for (double other : {700.0, 1300.0, 2000.0})
            EXPECT_LT(tone_amplitude(window, 1, 0, other, kRate), at_1000 / 10)
                << simcard_output_name(o);
    }
}

INSTANTIATE_TEST_SUITE_P(
    RouteTable, PlaybackCommandsThreads,
    ::testing::Values(PlaybackCase{"speaker_test", speakerTest, "speaker_test",
                                   {SIMCARD_SPEAKER_TOP, SIMCARD_SPEAKER_BOTTOM}},
                      PlaybackCase{"receiver_test_handset", receiverTest, "receiver_test_handset",
                                   {SIMCARD_RECEIVER}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// ---- noise floor and speaker response ---------------------------------------

namespace {

// RMS in counts, for the noise checks; the input must not be empty.
double rms(const std::vector<int16_t> &x) {
    double sum = 0.0;
    for (const int16_t v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

using Noise = SimTest;

TEST_F(Noise, MicrophonesPickUpTheirNoiseFloorOnlyWhenAsked) {
    route_dmic_to_capture("DMIC1");
    ASSERT_EQ(0, simcard_mic_silence(0, SIMCARD_DMIC1));
    EXPECT_TRUE(silent(capture(1, kRate, kWindow), 1, 0)) << "no noise by default";
    ASSERT_EQ(0, simcard_mic_noise(0, -40.0));
    const auto first = capture(1, kRate, kWindow);
    // -40 dBFS RMS is 0.01 of 32768, about 328 counts. The tolerance is 5 %, some 16 counts.
    EXPECT_NEAR(0.01 * 32768, rms(first), 0.01 * 32768 * 0.05);
    // A pure function of the frame: a second stream from frame 0 gets it again.
    EXPECT_EQ(first, capture(1, kRate, kWindow));
    // Under a tone, the tone is still there at its level.
    ASSERT_EQ(0, simcard_mic_tone(0, SIMCARD_DMIC1, 1000.0, 0.5));
    // The noise is still on, and its share at 1000 Hz moves the reading by several counts, so this
    // check allows 20 where those without noise allow 2.
    EXPECT_NEAR(0.5 * kFullScale, tone_amplitude(capture(1, kRate, kWindow), 1, 0, 1000.0, kRate), 20.0);
    // Minus infinity dB switches the noise off again.
    ASSERT_EQ(0, simcard_mic_noise(0, -HUGE_VAL));
    ASSERT_EQ(0, simcard_mic_silence(0, SIMCARD_DMIC1));
    EXPECT_TRUE(silent(capture(1, kRate, kWindow), 1, 0));
    // Levels above 0 dB, NaN and an unknown card are refused.
    EXPECT_EQ(-EINVAL, simcard_mic_noise(0, 1.0));
    EXPECT_EQ(-EINVAL, simcard_mic_noise(0, NAN));
    EXPECT_EQ(-EINVAL, simcard_mic_noise(1, -40.0));
}

TEST_F(Noise, EachMicrophoneHasItsOwn) {
    set_value("MultiMedia1 Mixer TX_CDC_DMA_TX_3", 1);
    set_item("TX_CDC_DMA_TX_3 Channels", "Two");
    set_value("TX_AIF1_CAP Mixer DEC0", 1);
    set_value("TX_AIF1_CAP Mixer DEC1", 1);
    set_item("TX DMIC MUX0", "DMIC1");
    set_item("TX DMIC MUX1", "DMIC2");
    // Both tones go, so the two channels hold nothing but noise.
    ASSERT_EQ(0, simcard_mic_silence(0, SIMCARD_DMIC1));
    ASSERT_EQ(0, simcard_mic_silence(0, SIMCARD_DMIC2));
    ASSERT_EQ(0, simcard_mic_noise(0, -30.0));
    const auto both = capture(2, kRate, kWindow);
    // Sums for a normalised correlation: the cross product over the root of the two energies.
    double cross = 0.0, a = 0.0, b = 0.0;
    for (size_t i = 0; i + 1 < both.size(); i += 2) {
        cross += static_cast<double>(both[i]) * both[i + 1];
        a += static_cast<double>(both[i]) * both[i];
        b += static_cast<double>(both[i + 1]) * both[i + 1];
    }
    // The same noise on both channels would give 1. For independent noise over 4800 frames the
    // value is typically around 0.014, so 0.05 leaves room for chance.
    EXPECT_LT(std::fabs(cross / std::sqrt(a * b)), 0.05);
}

struct ResponseCase {
    double hz;
    double db;  // the gain the response gives there
};

using SpeakerResponse = SimTest;

TEST_F(SpeakerResponse, ShapesHostPlaybackToTheSpeakersAndNothingElse) {
    const double hz[] = {500, 2000, 8000};
    const double db[] = {0, -6, -12};
    // The cases lie on the points, between them and outside. Between points the gain follows the
    // logarithm of the frequency: 1000 Hz is halfway from 500 to 2000, so -3 dB, and 4000 gives
    // -9. Outside them the end values hold.
    for (const ResponseCase c : {ResponseCase{250, 0}, {500, 0}, {1000, -3}, {2000, -6}, {4000, -9}, {10000, -12}}) {
        // Clears the recording and the filter of the previous frequency, and the controls too,
        // which is why the route is set again below.
        simcard_reset();
        ASSERT_EQ(0, simcard_speaker_response(0, hz, db, 3));
        set_value("TERT_MI2S_RX Audio Mixer MultiMedia1", 1);
        // Two windows: the first takes up the filter's delay and onset, the second is measured.
        std::vector<int16_t> tone(kWindow * 2);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(std::lround(0.25 * kFullScale * std::sin(2.0 * kPi * c.hz * i / kRate)));
        play(tone, 1);
        // Past the filter's 255-frame delay, whole windows.
        std::vector<int16_t> top = output(SIMCARD_SPEAKER_TOP);
        ASSERT_EQ(tone.size(), top.size());
        top.erase(top.begin(), top.begin() + kWindow);
        const double got = 20.0 * std::log10(tone_amplitude(top, 1, 0, c.hz, kRate) / (0.25 * kFullScale));
        EXPECT_NEAR(c.db, got, 0.25) << c.hz << " Hz";
    }
    // Flat again: what is played arrives as it is, without delay.
    ASSERT_EQ(0, simcard_speaker_response(0, nullptr, nullptr, 0));
    const auto mono = tones({1000.0}, kWindow);
    // The output still holds the last filtered tone, so the unfiltered playback is read from this
    // frame on.
    const size_t from = simcard_output_frames(0, SIMCARD_SPEAKER_TOP);
    play(mono, 1);
    // Sample for sample: a flat response must bypass the filter, as its delay would shift the
    // tone.
    EXPECT_EQ(mono, output(SIMCARD_SPEAKER_TOP, from));
}

TEST_F(SpeakerResponse, LeavesTheReceiverAlone) {
    const double hz[] = {1000};
    const double db[] = {-20};
    // A single point is accepted. At 1000 Hz it would cut the tone by 20 dB, so an effect on the
    // receiver could not be missed.
    ASSERT_EQ(0, simcard_speaker_response(0, hz, db, 1));
    const auto mono = tones({1000.0}, kWindow);
    play(mono, 1);
    EXPECT_EQ(mono, output(SIMCARD_RECEIVER));
}

TEST_F(SpeakerResponse, RefusesPointsOutOfOrderOrRange) {
    // Frequencies have to be above 0 and rising; each of the other two arrays breaks one of these
    // rules.
    const double rising[] = {100, 1000}, falling[] = {1000, 100}, zero[] = {0, 100};
    const double ok[] = {0, -6}, loud[] = {0, 61};
    EXPECT_EQ(-EINVAL, simcard_speaker_response(0, falling, ok, 2));
    EXPECT_EQ(-EINVAL, simcard_speaker_response(0, zero, ok, 2));
    EXPECT_EQ(-EINVAL, simcard_speaker_response(0, rising, loud, 2));
    // A null list is refused when the count says there are points; with a count of 0 it means a
    // flat response.
    EXPECT_EQ(-EINVAL, simcard_speaker_response(0, nullptr, ok, 2));
    EXPECT_EQ(-EINVAL, simcard_speaker_response(1, rising, ok, 2));
    // The same arrays that appear in the refusals are accepted together, so each refusal was due
    // to its one bad argument.
    EXPECT_EQ(0, simcard_speaker_response(0, rising, ok, 2));
}

}  // namespace
