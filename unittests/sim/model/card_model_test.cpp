// The simulated card's model of cards: the default card, mixer handle
// counts, renaming, moving and removing cards, and the reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "simcard.h"
#include "support/sim_fixture.h"
#include "support/simcard_handles.h"

namespace {

using namespace card_access;

using CardModel = SimTest;

TEST_F(CardModel, DefaultCardIsAtSlotZeroOnly) {
    MixerPtr m(mixer_open(0));
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("kona-mtp-snd-card", mixer_get_name(m.get()));
    for (unsigned card = 1; card < SIMCARD_MAX_CARDS; ++card) {
        errno = 0;
        EXPECT_EQ(nullptr, mixer_open(card)) << card;
        EXPECT_EQ(ENOENT, errno);
    }
    EXPECT_EQ(nullptr, mixer_open(SIMCARD_MAX_CARDS));
}

TEST_F(CardModel, MixerOpensAreCountedPerCardIncludingFailures) {
    mixer_close(mixer_open(0));
    mixer_close(mixer_open(0));
    mixer_close(mixer_open(2));
    EXPECT_EQ(2u, simcard_mixer_opens(0));
    EXPECT_EQ(0u, simcard_mixer_opens(1));
    EXPECT_EQ(1u, simcard_mixer_opens(2));
}

TEST_F(CardModel, OpenMixersCountsHandlesUntilClosed) {
    mixer *a = mixer_open(0);
    mixer *b = mixer_open(0);
    EXPECT_EQ(2u, simcard_open_mixers());
    mixer_close(a);
    EXPECT_EQ(1u, simcard_open_mixers());
    mixer_close(b);
    mixer_close(nullptr);  // harmless, as in tinyalsa
    EXPECT_EQ(0u, simcard_open_mixers());
}

TEST_F(CardModel, CardsCanBeRenamedMovedAndRemoved) {
    ASSERT_EQ(0, simcard_set_card(0, "other-card"));
    ASSERT_EQ(0, simcard_set_card(3, SIMCARD_CARD_NAME));
    MixerPtr renamed(mixer_open(0));
    ASSERT_NE(nullptr, renamed);
    EXPECT_STREQ("other-card", mixer_get_name(renamed.get()));
    MixerPtr moved(mixer_open(3));
    ASSERT_NE(nullptr, moved);
    EXPECT_STREQ(SIMCARD_CARD_NAME, mixer_get_name(moved.get()));
    EXPECT_NE(nullptr, mixer_get_ctl_by_name(moved.get(), "TX DMIC MUX0"));

    ASSERT_EQ(0, simcard_set_card(3, nullptr));
    EXPECT_EQ(nullptr, mixer_open(3));
    EXPECT_EQ(-EINVAL, simcard_set_card(SIMCARD_MAX_CARDS, "x"));
    EXPECT_EQ(-EINVAL, simcard_set_card(-1, "x"));
}

TEST_F(CardModel, ResetRestoresTheDefaultModel) {
    simcard_set_card(0, nullptr);
    simcard_set_card(5, "spare");
    simcard_fail_mixer_open(0, 1);
    simcard_reset();
    MixerPtr m(mixer_open(0));
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ(SIMCARD_CARD_NAME, mixer_get_name(m.get()));
    EXPECT_EQ(nullptr, mixer_open(5));
    EXPECT_EQ(1u, simcard_mixer_opens(0));
}

TEST_F(CardModel, HandlesFromBeforeAResetAreForgotten) {
    mixer *m = mixer_open(0);
    pcm *p = pcm_open(0, 0, PCM_OUT, nullptr);
    simcard_reset();
    EXPECT_EQ(0u, simcard_open_mixers());
    EXPECT_EQ(0u, simcard_open_pcms());
    mixer_close(m);
    EXPECT_EQ(0, pcm_close(p));
    EXPECT_EQ(0u, simcard_open_mixers());
    EXPECT_EQ(0u, simcard_open_pcms());
    EXPECT_EQ(0u, simcard_stream_count());
}

}  // namespace
