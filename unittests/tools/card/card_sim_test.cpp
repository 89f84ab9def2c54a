// The front end's view of the simulated card: what it writes to the card as
// a client would, and what it reads of the card's outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "card/card.h"
#include "simcard.h"
#include "common/pcm_config.h"

namespace {

// Drives a simulated sound card through the card:: front end and through tinyalsa, then compares
// what the front end reports with what the simcard_ calls report. Each test starts from a reset
// card with its controls scanned, and ends by requiring that no PCM or mixer is still open. The
// playback tests send a ramp out in an inner scope, so the stream is closed before the output is
// read back. The window tests reuse the same setup and vary only the frame from which the copy is
// asked for.
class CardView : public ::testing::Test {
protected:
    void SetUp() override {
        simcard_reset();
        // Scans after the reset, so that the scan meets the card in its reset state and not as the
        // previous test left it.
        card::scan_controls();
    }
    void TearDown() override {
        // The test body's locals are gone by now, so a unique_ptr handle has already closed its
        // device. A count above zero is a handle that somebody kept open.
        EXPECT_EQ(0u, simcard_open_pcms());
        EXPECT_EQ(0u, simcard_open_mixers());
    }
};

TEST_F(CardView, SetControlWritesAnItemByName) {
    ASSERT_EQ(0, card::set_control("TX DMIC MUX0", "DMIC3"));
    char item[32];
    // Reads the item back from the simulated card itself, so a mistake in the front end's own
    // reading can't hide a bad write.
    ASSERT_EQ(0, simcard_ctl_enum_value(0, "TX DMIC MUX0", item, sizeof item));
    EXPECT_STREQ("DMIC3", item);
    // One item written gives one journal entry. This also shows that the reset and scan in SetUp
    // leave no writes in the journal.
    ASSERT_EQ(1u, simcard_journal_size());
    simcard_ctl_write w{};
    ASSERT_EQ(0, simcard_journal_get(0, &w));
    EXPECT_STREQ("TX DMIC MUX0", w.control);
    EXPECT_EQ(0, w.result);
}

TEST_F(CardView, SetControlWritesANumberToEveryValue) {
    // "TX_DEC0 Volume" is a stereo control.
    ASSERT_EQ(0, card::set_control("TX_DEC0 Volume", "62"));
    int left = 0, right = 0;
    ASSERT_EQ(0, simcard_ctl_value(0, "TX_DEC0 Volume", 0, &left));
    ASSERT_EQ(0, simcard_ctl_value(0, "TX_DEC0 Volume", 1, &right));
    EXPECT_EQ(62, left);
    EXPECT_EQ(62, right);
    int value = 0;
    ASSERT_TRUE(card::control_value("TX_DEC0 Volume", &value));
    EXPECT_EQ(62, value);
    // The journal counts values, not calls: one set_control on this stereo control leaves two
    // entries, one for left and one for right.
    EXPECT_EQ(2u, simcard_journal_size());
}

TEST_F(CardView, SetControlRefusesWhatTheCardLacks) {
    // An unknown control name gives -ENOENT. A known control that can't take the text, be it an
    // item or a number, gives -EINVAL. 1234567890 still fits a 32-bit int, so its refusal can't be
    // put down to overflow in parsing.
    EXPECT_EQ(-ENOENT, card::set_control("TX DMIC MUX9", "DMIC1"));
    EXPECT_EQ(-EINVAL, card::set_control("TX DMIC MUX0", "DMIC9"));
    EXPECT_EQ(-EINVAL, card::set_control("TX_DEC0 Volume", "1234567890"));
    int value = 0;
    EXPECT_FALSE(card::control_value("TX DMIC MUX9", &value));
}

TEST_F(CardView, OutputDataIsWhatReachedTheOutputFromAnOffset) {
    simcard_set_instant();
    pcm_config config = make_pcm_config(1, 48000, 256, 2);
    std::vector<int16_t> ramp(512);
    // The values rise by 10 up to 5110, well inside 16 bits. No two are equal, so a copy shifted
    // by even one frame fails the comparison.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 10);
    {
        // tinyalsa's pcm_open hands back a non-null object even when it fails, which is why
        // pcm_is_ready is asked as well as the pointer. The deleter closes the stream at the end
        // of this block.
        std::unique_ptr<pcm, int (*)(pcm *)> p(pcm_open(0, 0, PCM_OUT, &config), pcm_close);
        ASSERT_TRUE(p && pcm_is_ready(p.get()));
        ASSERT_EQ(0, pcm_write(p.get(), ramp.data(), ramp.size() * 2));
    }
    // No route switched: playback device 0 reaches the receiver alone.
    EXPECT_EQ(ramp.size(), card::output_frames(card::kReceiver));
    EXPECT_EQ(0u, card::output_frames(card::kTopSpeaker));
    // Offset 100 skips the samples 0 to 990, so the copy has 412 samples and begins with 1000. An
    // offset equal to the frame count gives an empty copy.
    EXPECT_EQ(std::vector<int16_t>(ramp.begin() + 100, ramp.end()), card::output_data(card::kReceiver, 100));
    EXPECT_TRUE(card::output_data(card::kReceiver, ramp.size()).empty());
}

// A reader's mark may lie before the card's output window: the copy then
// starts at the oldest frame still held.
struct WindowCase {
    const char *name;
    // The frame from which a copy is asked for, counted from the first frame that reached the
    // output and not from the start of the window.
    size_t mark;
};

void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.name; }

// CardView is already a gtest Test, so the parameter comes through WithParamInterface.
// TestWithParam would bring in a second Test base.
class CardOutputWindow : public CardView, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(CardOutputWindow, CopyStartsAtTheLaterOfTheMarkAndTheWindow) {
    constexpr size_t kWindow = 256;
    constexpr size_t kFrames = 640;
    simcard_set_instant();
    // Set before the stream is opened, so the limit holds for the whole ramp.
    simcard_set_output_window(kWindow);
    pcm_config config = make_pcm_config(1, 48000, 320, 2);
    std::vector<int16_t> ramp(kFrames);
    // The + 1 keeps the first sample from being zero, so no sample of the ramp can be mistaken for
    // silence. The last is 639 * 7 + 1 = 4474.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 7 + 1);
    {
        std::unique_ptr<pcm, int (*)(pcm *)> p(pcm_open(0, 0, PCM_OUT, &config), pcm_close);
        ASSERT_TRUE(p && pcm_is_ready(p.get()));
        ASSERT_EQ(0, pcm_write(p.get(), ramp.data(), ramp.size() * 2));
    }
    ASSERT_EQ(kFrames, card::output_frames(card::kReceiver));
    // Of 640 frames the last 256 are held, so the oldest is frame 384. Checked here because the
    // expected copy below is built on it.
    ASSERT_EQ(kFrames - kWindow, simcard_output_first(0, SIMCARD_RECEIVER));
    // Mark 0 starts at 384 and yields 256 samples, mark 500 yields 140, and mark 640 yields none.
    const size_t start = std::max(GetParam().mark, kFrames - kWindow);
    const std::vector<int16_t> expected(ramp.begin() + static_cast<long>(std::min(start, kFrames)),
                                        ramp.end());
    EXPECT_EQ(expected, card::output_data(card::kReceiver, GetParam().mark));
}

// Marks 383 and 384 lie on either side of the window's edge and must give the same copy. The names
// use underscores because gtest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Marks, CardOutputWindow,
                         ::testing::Values(WindowCase{"at_the_first_frame", 0},
                                           WindowCase{"just_before_the_window", 383},
                                           WindowCase{"at_the_window", 384},
                                           WindowCase{"inside_the_window", 500},
                                           WindowCase{"at_the_end", 640}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CardView, AdvanceCarriesTheLoopbackToTheOutputs) {
    simcard_set_instant();
    // Only the first entry names its type: the list takes its element type from that one, and the
    // other braces convert to it.
    for (const auto &c : {std::pair<const char *, const char *>{"TX_AIF1_CAP Mixer DEC0", "1"},
                          {"TX DMIC MUX0", "DMIC1"},
                          {"TFA_CHIP_SELECTOR", "1"},
                          {"TERT_MI2S_RX_DL_HL Switch", "1"},
                          {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "1"}})
        ASSERT_EQ(0, card::set_control(c.first, c.second)) << c.first;
    pcm_config config = make_pcm_config(1, 48000, 1024, 2);
    std::unique_ptr<pcm, int (*)(pcm *)> in(pcm_open(0, 31, PCM_IN, &config), pcm_close);
    std::unique_ptr<pcm, int (*)(pcm *)> out(pcm_open(0, 40, PCM_OUT, &config), pcm_close);
    ASSERT_TRUE(in && out);
    // The test itself neither reads nor writes samples. Both streams are only started, and the
    // frames that reach the speaker come from the card's own route.
    ASSERT_EQ(0, pcm_start(in.get()));
    ASSERT_EQ(0, pcm_start(out.get()));
    card::advance(4096);
    // One output frame is expected for each frame of the advance, and the bottom speaker must stay
    // at zero.
    EXPECT_EQ(4096u, card::output_frames(card::kTopSpeaker));
    EXPECT_EQ(0u, card::output_frames(card::kBottomSpeaker));
}

TEST_F(CardView, NamesItsMicrophonesAndOutputs) {
    EXPECT_EQ("DMIC1", card::mic_name(card::kDmic1));
    EXPECT_EQ("headset mic", card::mic_name(card::kHeadsetMic));
    // kMicCount is one past the last microphone. An index out of range gives an empty name, here
    // and for the outputs.
    EXPECT_EQ("", card::mic_name(card::kMicCount));
    EXPECT_EQ("top speaker", card::output_name(card::kTopSpeaker));
    EXPECT_EQ("headphone right", card::output_name(card::kHeadphoneRight));
    EXPECT_EQ("", card::output_name(-1));
    // The two calls differ only in the last argument, so it is the 2.0 that is refused.
    EXPECT_EQ(-EINVAL, card::mic_tone(card::kDmic1, 700, 2.0));
    EXPECT_EQ(0, card::mic_tone(card::kDmic1, 700, 0.5));
}

}  // namespace
