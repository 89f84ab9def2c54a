// get_snd_card_num on the simulated card slots: which card counts, the
// remembered card, a failed search repeated, and the exact log lines.
#include "common/card_lookup.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"

// The lookup copies the card name with strdup; this executable's definition
// wins over the C library's, so a copy can be made to fail.
namespace {
// How many of the next strdup calls return null; each failed call takes one off, and 0 means
// normal copying.
std::atomic<int> g_failing_strdups{0};
}

// It has to stand outside the unnamed namespace with C linkage, or calls to strdup would not
// resolve to it. The copy comes from malloc, so callers can release it with free as usual.
extern "C" char *strdup(const char *s) noexcept {
    if (g_failing_strdups.load() > 0) {
        g_failing_strdups.fetch_sub(1);
        return nullptr;
    }
    // One more byte for the terminating zero, which the memcpy below copies along with the text.
    const size_t size = std::strlen(s) + 1;
    char *copy = static_cast<char *>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, s, size);
    return copy;
}

namespace {

constexpr char kTag[] = "audio_engineer_test";
constexpr char kName[] = "kona-mtp-snd-card";

LogLine found_line(int card) {
    return log_d(kTag, "get_snd_card_num: Get sound card:" + std::to_string(card));
}
const LogLine kNotFound =
    log_e(kTag, "get_snd_card_num: Unable to find correct sound card, aborting.");

// Opens per slot, with slot 0 first. Failed attempts on empty slots count too, so the list shows
// how far a search went and where it stopped.
std::vector<unsigned int> mixer_opens() {
    std::vector<unsigned int> out;
    for (int card = 0; card < SIMCARD_MAX_CARDS; ++card) out.push_back(simcard_mixer_opens(card));
    return out;
}

// The tests rely on no card being remembered when they start; otherwise get_snd_card_num would
// return at once and there would be no search to observe.
class CardLookup : public SimTest {
protected:
    // Slots 0-7 hold exactly `names` (nullptr: empty slot).
    void place(const std::vector<const char *> &names) {
        for (int slot = 0; slot < SIMCARD_MAX_CARDS; ++slot) {
            // Slots beyond the end of the list are emptied as well, so place({}) removes even the
            // default card.
            const char *name = slot < static_cast<int>(names.size()) ? names[slot] : nullptr;
            // A failed ASSERT leaves only this helper, and the calling test goes on.
            ASSERT_EQ(0, simcard_set_card(slot, name));
        }
    }
};

TEST_F(CardLookup, FindsTheDefaultCardAtIndexZero) {
    EXPECT_EQ(0, get_snd_card_num());
    EXPECT_EQ(0, cached_card.load());
    EXPECT_EQ((std::vector<unsigned int>{1, 0, 0, 0, 0, 0, 0, 0}), mixer_opens());
    EXPECT_EQ(std::vector<LogLine>{found_line(0)}, log_lines());
}

// Slot 2 holds the searched name with a suffix and is passed over. Slots 0 to 3 are opened once
// each, and the search stops there without touching 4 to 7.
TEST_F(CardLookup, FindsTheCardBehindOtherCards) {
    place({"sm8250-hdmi", "usb-audio", "kona-mtp-snd-card-2", kName});

    EXPECT_EQ(3, get_snd_card_num());

    EXPECT_EQ((std::vector<unsigned int>{1, 1, 1, 1, 0, 0, 0, 0}), mixer_opens());
    EXPECT_EQ(0u, simcard_open_mixers());
    EXPECT_EQ(std::vector<LogLine>{found_line(3)}, log_lines());
}

TEST_F(CardLookup, RemembersTheCardWithoutTouchingTheHardware) {
    place({"other", nullptr, nullptr, kName});
    ASSERT_EQ(3, get_snd_card_num());
    log_clear();
    // The first call has already opened slots 0 to 3, so the later calls are compared with this
    // snapshot and not with zero.
    const auto opens = mixer_opens();

    // Even once the card is gone: the number is never looked up again.
    ASSERT_EQ(0, simcard_set_card(3, nullptr));
    EXPECT_EQ(3, get_snd_card_num());
    EXPECT_EQ(3, get_snd_card_num());

    EXPECT_EQ(opens, mixer_opens());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(CardLookup, TakesTheFirstOfTwoMatchingCards) {
    place({nullptr, kName, nullptr, nullptr, nullptr, kName});
    EXPECT_EQ(1, get_snd_card_num());
    // Empty slot 0 is tried, slot 1 matches, and slot 5 is not opened at all.
    EXPECT_EQ((std::vector<unsigned int>{1, 1, 0, 0, 0, 0, 0, 0}), mixer_opens());
}

TEST_F(CardLookup, SkipsACardWhoseMixerCannotOpen) {
    place({kName, kName});
    // Slot 0 has the right name but its next mixer open fails. The search moves on to slot 1 and
    // logs nothing about the failure.
    simcard_fail_mixer_open(0, 1);
    EXPECT_EQ(1, get_snd_card_num());
    EXPECT_EQ(std::vector<LogLine>{found_line(1)}, log_lines());
}

// Slot 7 is the last of the eight, so a loop that ended one slot early would miss this card.
TEST_F(CardLookup, FindsTheCardInTheLastSlot) {
    place({"a", "b", "c", "d", "e", "f", "g", kName});
    EXPECT_EQ(7, get_snd_card_num());
}

// A card whose name is not exactly the searched one does not count.
class CardLookupOtherName : public CardLookup,
                            public ::testing::WithParamInterface<const char *> {};

TEST_P(CardLookupOtherName, IsNotTheCard) {
    place({GetParam()});
    EXPECT_EQ(-1, get_snd_card_num());
    EXPECT_EQ(-1, cached_card.load());
    EXPECT_EQ(std::vector<LogLine>{kNotFound}, log_lines());
    EXPECT_EQ(0u, simcard_open_mixers());
}

// Longer and shorter names, a different capital and a leading space: comparing only a prefix or
// ignoring case would wrongly accept some of them.
INSTANTIATE_TEST_SUITE_P(Names, CardLookupOtherName,
                         ::testing::Values("kona-mtp-snd-card-2", "kona-mtp-snd-cardX",
                                           "kona-mtp-snd-car", "Kona-mtp-snd-card",
                                           " kona-mtp-snd-card", "kona", ""));

TEST_F(CardLookup, NoCardTriesAllEightSlotsEveryCall) {
    place({});

    EXPECT_EQ(-1, get_snd_card_num());
    EXPECT_EQ(std::vector<unsigned int>(8, 1), mixer_opens());
    EXPECT_EQ(std::vector<LogLine>{kNotFound}, log_lines());

    EXPECT_EQ(-1, get_snd_card_num());
    // The counts add up over both calls. A failed search is not remembered, so each call tries
    // every slot again.
    EXPECT_EQ(std::vector<unsigned int>(8, 2), mixer_opens());
    EXPECT_EQ((std::vector<LogLine>{kNotFound, kNotFound}), log_lines());
}

TEST_F(CardLookup, CardThatAppearsLaterIsFound) {
    place({});
    ASSERT_EQ(-1, get_snd_card_num());
    ASSERT_EQ(0, simcard_set_card(5, kName));
    log_clear();

    EXPECT_EQ(5, get_snd_card_num());
    EXPECT_EQ(std::vector<LogLine>{found_line(5)}, log_lines());
}

// The copy fails at slot 0, and the search gives up there although slot 1 holds the right card. It
// logs the allocation error in place of the not-found line and still closes the mixer it had
// opened.
TEST_F(CardLookup, NameThatCannotBeCopiedEndsTheSearchAtOnce) {
    place({"other", kName});
    g_failing_strdups = 1;

    EXPECT_EQ(-1, get_snd_card_num());

    EXPECT_EQ((std::vector<unsigned int>{1, 0, 0, 0, 0, 0, 0, 0}), mixer_opens());
    EXPECT_EQ(0u, simcard_open_mixers());
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, "failed to allocate memory for snd_card_name\n")},
              log_lines());

    // Nothing was remembered: the next call searches again.
    log_clear();
    // The failure counter is back at 0, so this call copies "other", rejects it and goes on to
    // slot 1.
    EXPECT_EQ(1, get_snd_card_num());
    EXPECT_EQ(std::vector<LogLine>{found_line(1)}, log_lines());
}

}  // namespace
