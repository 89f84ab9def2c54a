// Contracts of the simulated sound card that the library relies on: tinyalsa's
// return conventions and error texts, the shape of the card's controls, the
// journal, pacing, faults, sources, retention and waits.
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

namespace {

// The three deleters let the tests hold the library's C handles in unique_ptr, so a handle is
// released even when an ASSERT leaves the test early. That matters for PCM handles, because a
// direction that is still open refuses a second open.
struct MixerCloser {
    void operator()(mixer *m) const { mixer_close(m); }
};
using MixerPtr = std::unique_ptr<mixer, MixerCloser>;
// unique_ptr skips its deleter for a null pointer, so an empty PcmPtr does not reach
// pcm_close(nullptr), which the crash test at the end expects to stop the process.
struct PcmCloser {
    void operator()(pcm *p) const { pcm_close(p); }
};
using PcmPtr = std::unique_ptr<pcm, PcmCloser>;
struct ParamsFree {
    void operator()(pcm_params *p) const { pcm_params_free(p); }
};
using ParamsPtr = std::unique_ptr<pcm_params, ParamsFree>;

// Value initialisation leaves the fields not named here, such as start_threshold and avail_min, at
// zero. A test that needs other values sets them on the returned struct.
pcm_config make_config(unsigned channels, unsigned rate, unsigned period_size,
                       unsigned period_count, pcm_format format = PCM_FORMAT_S16_LE) {
    pcm_config c{};
    c.channels = channels;
    c.rate = rate;
    c.period_size = period_size;
    c.period_count = period_count;
    c.format = format;
    return c;
}

// The configuration is taken by value because pcm_open wants a non-const pointer: anything written
// through it lands in this copy and the caller doesn't see it. A test about such changes has to
// call pcm_open itself.
PcmPtr open_pcm(unsigned card, unsigned device, unsigned flags, pcm_config config) {
    return PcmPtr(pcm_open(card, device, flags, &config));
}

// Streams are numbered from 0 in the order of their opens, failed opens included, and keep their
// record after the close. The result is a snapshot, so fetch it again after more calls on the
// stream. If the query fails, the test is marked failed and a zeroed record comes back.
simcard_stream stream_info(size_t i) {
    simcard_stream s{};
    EXPECT_EQ(0, simcard_stream_get(i, &s));
    return s;
}

// Reads from entry 0, so it suits a journal that has not yet dropped anything.
// simcard_journal_size also counts dropped entries, and asking for one of those gives -ENOENT.
std::vector<simcard_ctl_write> journal() {
    std::vector<simcard_ctl_write> out(simcard_journal_size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(0, simcard_journal_get(i, &out[i]));
    return out;
}

// Asks the simulator for the stored value on card 0 instead of going through a mixer handle, so a
// test can check a write by a second path. The odd start value keeps a failed query from looking
// like a plausible control value.
int value_of(const char *control, unsigned index = 0) {
    int v = -12345;
    EXPECT_EQ(0, simcard_ctl_value(0, control, index, &v)) << control;
    return v;
}

// The enumeration counterpart of value_of: it gives the text of the selected item on card 0. The
// zeroed buffer makes a failed query return an empty string.
std::string enum_of(const char *control) {
    char buf[64] = {};
    EXPECT_EQ(0, simcard_ctl_enum_value(0, control, buf, sizeof buf)) << control;
    return buf;
}

// Test names from a control or device name: letters and digits only.
std::string test_name(const std::string &text) {
    // GoogleTest accepts only letters, digits and underscores in parameter names and requires them
    // to be unique. "TX DMIC MUX0" becomes "TXDMICMUX0", so two controls that differ only in
    // punctuation would clash within one suite.
    std::string out;
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    // The cast in the loop above is needed because isalnum has undefined behaviour for a negative
    // char.
    return out;
}

using CardModel = SimTest;

// The name is spelled out here, while other tests compare with SIMCARD_CARD_NAME and would pass
// whatever text the macro held.
TEST_F(CardModel, DefaultCardIsAtSlotZeroOnly) {
    MixerPtr m(mixer_open(0));
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("kona-mtp-snd-card", mixer_get_name(m.get()));
    for (unsigned card = 1; card < SIMCARD_MAX_CARDS; ++card) {
        // Cleared before each attempt, so an ENOENT left by the previous card can't satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(nullptr, mixer_open(card)) << card;
        EXPECT_EQ(ENOENT, errno);
    }
    // The first index past the last slot must also give null.
    EXPECT_EQ(nullptr, mixer_open(SIMCARD_MAX_CARDS));
}

// The counter follows attempts, not successes: slot 2 is empty, its open returns null and still
// counts as 1. Slot 1 was not tried and stays at 0.
TEST_F(CardModel, MixerOpensAreCountedPerCardIncludingFailures) {
    mixer_close(mixer_open(0));
    mixer_close(mixer_open(0));
    mixer_close(mixer_open(2));
    EXPECT_EQ(2u, simcard_mixer_opens(0));
    EXPECT_EQ(0u, simcard_mixer_opens(1));
    EXPECT_EQ(1u, simcard_mixer_opens(2));
}

// This is the number of live handles, unlike simcard_mixer_opens, which counts attempts. Two opens
// on one card give two separate handles, so closing the first leaves 1.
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

// A slot can be renamed in place, filled or emptied. The card put in slot 3 comes with controls,
// as the lookup of "TX DMIC MUX0" shows.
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

    // A null name takes the card out of its slot. New opens then fail even though the handle in
    // `moved` is still held. Slots run from 0 to SIMCARD_MAX_CARDS - 1, so both neighbours of that
    // range are refused.
    ASSERT_EQ(0, simcard_set_card(3, nullptr));
    EXPECT_EQ(nullptr, mixer_open(3));
    EXPECT_EQ(-EINVAL, simcard_set_card(SIMCARD_MAX_CARDS, "x"));
    EXPECT_EQ(-EINVAL, simcard_set_card(-1, "x"));
}

// Disturbs three things at once: the default card is gone, a spare card is added and a mixer fault
// is armed. The open after the reset would return null if either the removal or the fault
// survived.
TEST_F(CardModel, ResetRestoresTheDefaultModel) {
    simcard_set_card(0, nullptr);
    simcard_set_card(5, "spare");
    simcard_fail_mixer_open(0, 1);
    simcard_reset();
    MixerPtr m(mixer_open(0));
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ(SIMCARD_CARD_NAME, mixer_get_name(m.get()));
    EXPECT_EQ(nullptr, mixer_open(5));
    // One, because the reset also clears the open counters and the successful open above is the
    // first one after it.
    EXPECT_EQ(1u, simcard_mixer_opens(0));
}

// Code under test may still hold handles when a reset happens. Closing them later must be accepted
// and must not be subtracted from the new counts, which would otherwise end up at something other
// than 0.
TEST_F(CardModel, HandlesFromBeforeAResetAreForgotten) {
    mixer *m = mixer_open(0);
    // The null configuration gives a handle that isn't ready, which is enough here because it
    // still has to be closed.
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

// ---- control shapes ------------------------------------------------------

struct IntShape {
    const char *name;
    unsigned values;
    int min;
    int max;
};

class IntegerControls : public SimTest, public ::testing::WithParamInterface<IntShape> {};

// Writing the maximum to each index shows that the upper limit itself is accepted and that indexes
// 0 to values - 1 are valid. Values outside the range are covered by the ControlWrites tests.
TEST_P(IntegerControls, HaveTheirRangeAndValueCount) {
    const IntShape &shape = GetParam();
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), shape.name);
    ASSERT_NE(nullptr, ctl);
    EXPECT_EQ(MIXER_CTL_TYPE_INT, mixer_ctl_get_type(ctl));
    EXPECT_EQ(shape.values, mixer_ctl_get_num_values(ctl));
    EXPECT_EQ(shape.min, mixer_ctl_get_range_min(ctl));
    EXPECT_EQ(shape.max, mixer_ctl_get_range_max(ctl));
    for (unsigned i = 0; i < shape.values; ++i) {
        EXPECT_EQ(0, mixer_ctl_set_value(ctl, i, shape.max));
        EXPECT_EQ(shape.max, mixer_ctl_get_value(ctl, i));
    }
}

INSTANTIATE_TEST_SUITE_P(Codec, IntegerControls,
                         ::testing::Values(IntShape{"TX_DEC0 Volume", 2, 0, 124},
                                           IntShape{"ADC2 Volume", 1, 0, 20},
                                           IntShape{"TFA_CHIP_SELECTOR", 1, 0, 2}),
                         [](const auto &info) { return test_name(info.param.name); });

// must_have is a subset of the items, so a control may offer more. For "TX DMIC MUX3" only ZERO,
// DMIC1 and DMIC3 are required.
struct EnumShape {
    const char *name;
    std::vector<std::string> must_have;
};

class EnumeratedControls : public SimTest, public ::testing::WithParamInterface<EnumShape> {};

// First collects the items by index, then checks that each required one is in the list, can be
// selected by its text and reads back through the simulator's own query.
TEST_P(EnumeratedControls, OfferTheItemsWrittenToThem) {
    const EnumShape &shape = GetParam();
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), shape.name);
    ASSERT_NE(nullptr, ctl);
    EXPECT_EQ(MIXER_CTL_TYPE_ENUM, mixer_ctl_get_type(ctl));
    EXPECT_EQ(1u, mixer_ctl_get_num_values(ctl));
    const unsigned n = mixer_ctl_get_num_enums(ctl);
    std::vector<std::string> items;
    for (unsigned i = 0; i < n; ++i) items.push_back(mixer_ctl_get_enum_string(ctl, i));
    // Index n is one past the last item and gives null, so a caller can find the end of the list
    // without the count.
    EXPECT_EQ(nullptr, mixer_ctl_get_enum_string(ctl, n));
    for (const std::string &item : shape.must_have) {
        EXPECT_NE(items.end(), std::find(items.begin(), items.end(), item)) << item;
        EXPECT_EQ(0, mixer_ctl_set_enum_by_string(ctl, item.c_str())) << item;
        EXPECT_EQ(item, enum_of(shape.name));
    }
    // An enumeration has no numeric range, and the two range calls report that as -EINVAL, not as
    // 0.
    EXPECT_EQ(-EINVAL, mixer_ctl_get_range_min(ctl));
    EXPECT_EQ(-EINVAL, mixer_ctl_get_range_max(ctl));
}

INSTANTIATE_TEST_SUITE_P(
    Codec, EnumeratedControls,
    ::testing::Values(
        EnumShape{"TX DMIC MUX0",
                  {"ZERO", "DMIC0", "DMIC1", "DMIC2", "DMIC3", "DMIC4", "DMIC5", "DMIC6", "DMIC7"}},
        EnumShape{"TX DMIC MUX3", {"ZERO", "DMIC1", "DMIC3"}},
        EnumShape{"TX_CDC_DMA_TX_3 Channels", {"One", "Two", "Three", "Four"}},
        EnumShape{"RX_CDC_DMA_RX_0 Channels", {"One", "Two"}},
        EnumShape{"TX DEC0 MUX", {"MSM_DMIC", "SWR_MIC"}},
        EnumShape{"TX SMIC MUX0", {"ZERO", "ADC1"}},
        EnumShape{"ADC2 MUX", {"ZERO", "INP2"}},
        EnumShape{"RX_MACRO RX1 MUX", {"ZERO", "AIF1_PB"}},
        EnumShape{"RX INT0_1 MIX1 INP0", {"ZERO", "RX0", "RX1"}},
        EnumShape{"RX INT1 DEM MUX", {"NORMAL_DSM_OUT", "CLSH_DSM_OUT"}}),
    [](const auto &info) { return test_name(info.param.name); });

// The parameter is just the control name, since these switches are expected to share one form: a
// single value that starts off.
class BooleanControls : public SimTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(BooleanControls, AreSingleSwitches) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), GetParam());
    ASSERT_NE(nullptr, ctl);
    EXPECT_EQ(MIXER_CTL_TYPE_BOOL, mixer_ctl_get_type(ctl));
    EXPECT_EQ(1u, mixer_ctl_get_num_values(ctl));
    // The switch has to start at 0, so that the 1 read back below can only come from the write.
    EXPECT_EQ(0, mixer_ctl_get_value(ctl, 0));
    // BOOL stores v != 0, as tinyalsa does.
    EXPECT_EQ(0, mixer_ctl_set_value(ctl, 0, 5));
    EXPECT_EQ(1, mixer_ctl_get_value(ctl, 0));
    // Strings are refused for a switch even when the text looks like one of its values.
    EXPECT_EQ(-EINVAL, mixer_ctl_set_enum_by_string(ctl, "1"));
}

INSTANTIATE_TEST_SUITE_P(Codec, BooleanControls,
                         ::testing::Values("TX_AIF1_CAP Mixer DEC0", "TX_AIF1_CAP Mixer DEC3",
                                           "TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3",
                                           "MultiMedia1 Mixer TX_CDC_DMA_TX_3", "Singlemic Test",
                                           "ADC2_MIXER Switch", "HPHR_RDAC Switch",
                                           "RX_CDC_DMA_RX_0_DL_HL Switch"),
                         [](const auto &info) { return test_name(info.param); });

using ControlSelection = SimTest;

// Walks the whole list by number and looks each control up again by name. The lower bound on the
// count guards against a nearly empty list, where the loop would prove little, without fixing an
// exact number that each new control would change.
TEST_F(ControlSelection, NumbersFollowListOrderAndStopAtTheCount) {
    MixerPtr m(mixer_open(0));
    const unsigned n = mixer_get_num_ctls(m.get());
    ASSERT_GT(n, 40u);
    for (unsigned i = 0; i < n; ++i) {
        mixer_ctl *ctl = mixer_get_ctl(m.get(), i);
        ASSERT_NE(nullptr, ctl);
        // By name finds the same control: names are unique on this card.
        EXPECT_EQ(ctl, mixer_get_ctl_by_name(m.get(), mixer_ctl_get_name(ctl)));
    }
    EXPECT_EQ(nullptr, mixer_get_ctl(m.get(), n));
    EXPECT_EQ(0u, mixer_get_num_ctls(nullptr));
}

// Each refused name differs from a real one in a single respect: case, a missing last letter or a
// trailing space. The empty string must not match the first control, and "5" must not be taken as
// a position in the list.
TEST_F(ControlSelection, ByNameIsExactAndCaseSensitive) {
    MixerPtr m(mixer_open(0));
    EXPECT_NE(nullptr, mixer_get_ctl_by_name(m.get(), "ADC2 Volume"));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(m.get(), "adc2 volume"));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(m.get(), "ADC2 Volum"));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(m.get(), "ADC2 Volume "));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(m.get(), ""));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(m.get(), "5"));
}

// With controls A, B, C, removing A leaves B at number 0. Code that stores numbers instead of
// names would then reach the wrong control.
TEST_F(ControlSelection, RemovedControlShiftsLaterNumbers) {
    MixerPtr before(mixer_open(0));
    // Copied into strings because the mixer these names come from is closed before the removal.
    const std::string second = mixer_ctl_get_name(mixer_get_ctl(before.get(), 1));
    const std::string first = mixer_ctl_get_name(mixer_get_ctl(before.get(), 0));
    before.reset();
    ASSERT_EQ(0, simcard_remove_control(0, first.c_str()));
    // The second removal reports -ENOENT, which shows that the first one took effect.
    EXPECT_EQ(-ENOENT, simcard_remove_control(0, first.c_str()));
    MixerPtr after(mixer_open(0));
    EXPECT_EQ(second, mixer_ctl_get_name(mixer_get_ctl(after.get(), 0)));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(after.get(), first.c_str()));
}

// Null controls are tolerated here, unlike null PCM handles or a null mixer in mixer_get_name,
// which the crash tests expect to stop the process. Calls that return a status or a value give
// -EINVAL, and counts give 0.
TEST_F(ControlSelection, NullControlGivesTinyalsasNeutralAnswers) {
    EXPECT_EQ(nullptr, mixer_ctl_get_name(nullptr));
    EXPECT_EQ(MIXER_CTL_TYPE_UNKNOWN, mixer_ctl_get_type(nullptr));
    EXPECT_EQ(0u, mixer_ctl_get_num_values(nullptr));
    EXPECT_EQ(0u, mixer_ctl_get_num_enums(nullptr));
    EXPECT_EQ(-EINVAL, mixer_ctl_get_value(nullptr, 0));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_value(nullptr, 0, 1));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_enum_by_string(nullptr, "ZERO"));
}

// ---- control writes ------------------------------------------------------

using ControlWrites = SimTest;

// The three refused strings are an item past the last one, a known item in the wrong case and an
// empty string. DMIC2 is selected first, so that a refused write which fell back to item 0 would
// show.
TEST_F(ControlWrites, EnumByUnknownItemIsRefusedAndChangesNothing) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), "TX DMIC MUX0");
    ASSERT_EQ(0, mixer_ctl_set_enum_by_string(ctl, "DMIC2"));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_enum_by_string(ctl, "DMIC9"));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_enum_by_string(ctl, "dmic1"));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_enum_by_string(ctl, ""));
    EXPECT_EQ("DMIC2", enum_of("TX DMIC MUX0"));
}

// Items count from 0: One is 0, Two is 1, so index 2 selects "Three". The item count itself is the
// first invalid index.
TEST_F(ControlWrites, EnumByIndexSelectsThatItemAndRefusesOutOfRange) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), "TX_CDC_DMA_TX_3 Channels");
    const int items = static_cast<int>(mixer_ctl_get_num_enums(ctl));
    ASSERT_EQ(0, mixer_ctl_set_value(ctl, 0, 2));
    EXPECT_EQ("Three", enum_of("TX_CDC_DMA_TX_3 Channels"));
    // A bad value gives -1 here, while a bad string gives -EINVAL, so a caller that tests for one
    // exact code would miss the other.
    EXPECT_EQ(-1, mixer_ctl_set_value(ctl, 0, items));
    EXPECT_EQ(-1, mixer_ctl_set_value(ctl, 0, -1));
    EXPECT_EQ(2, mixer_ctl_get_value(ctl, 0));
}

// The range is 0 to 20, so 21 and -1 are the nearest values outside it. Neither is clamped: the 8
// written before stays.
TEST_F(ControlWrites, IntegerOutsideItsRangeIsRefused) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), "ADC2 Volume");
    ASSERT_EQ(0, mixer_ctl_set_value(ctl, 0, 8));
    EXPECT_EQ(-1, mixer_ctl_set_value(ctl, 0, 21));
    // An out-of-range value returns -1 and puts the reason in errno, while a bad index returns
    // -EINVAL itself, as the next test shows.
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, mixer_ctl_set_value(ctl, 0, -1));
    EXPECT_EQ(8, value_of("ADC2 Volume"));
}

// The stereo volume has indexes 0 and 1, so 2 is refused for both reading and writing. The write
// to index 1 must leave index 0 alone.
TEST_F(ControlWrites, IndexBeyondTheValueCountIsRefused) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *stereo = mixer_get_ctl_by_name(m.get(), "TX_DEC0 Volume");
    EXPECT_EQ(-EINVAL, mixer_ctl_set_value(stereo, 2, 62));
    EXPECT_EQ(-EINVAL, mixer_ctl_get_value(stereo, 2));
    ASSERT_EQ(0, mixer_ctl_set_value(stereo, 1, 62));
    EXPECT_EQ(62, value_of("TX_DEC0 Volume", 1));
    // This works because the initial value of index 0 is expected to differ from 62.
    EXPECT_NE(62, value_of("TX_DEC0 Volume", 0));
}

// "ZERO" is an item of several enumerations, but the integer control refuses it because of its own
// type.
TEST_F(ControlWrites, StringsOnlyGoToEnumerations) {
    MixerPtr m(mixer_open(0));
    EXPECT_EQ(-EINVAL,
              mixer_ctl_set_enum_by_string(mixer_get_ctl_by_name(m.get(), "ADC2 Volume"), "ZERO"));
}

TEST_F(ControlWrites, ByteControlStoresTheLowEightBits) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *bytes = nullptr;
    // Searches by type, so the test doesn't depend on a control name. If there are several byte
    // controls, the last in list order is used.
    for (unsigned i = 0; i < mixer_get_num_ctls(m.get()); ++i)
        if (mixer_ctl_get_type(mixer_get_ctl(m.get(), i)) == MIXER_CTL_TYPE_BYTE)
            bytes = mixer_get_ctl(m.get(), i);
    ASSERT_NE(nullptr, bytes);
    // 0x1234 needs two bytes. The high byte 0x12 is dropped and 0x34 stays, with no error for the
    // value being too large.
    ASSERT_EQ(0, mixer_ctl_set_value(bytes, 0, 0x1234));
    EXPECT_EQ(0x34, mixer_ctl_get_value(bytes, 0));
}

// Makes three accepted writes and one refused write, then compares the entries field by field. The
// refused call must be recorded too, so the journal shows what was attempted as well as what
// changed.
TEST_F(ControlWrites, JournalRecordsEveryCallInOrder) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *mux = mixer_get_ctl_by_name(m.get(), "TX DMIC MUX0");
    mixer_ctl *vol = mixer_get_ctl_by_name(m.get(), "TX_DEC0 Volume");
    // Read beforehand because the expected old values depend on it. The same number is used for
    // both channels, so the two are expected to start equal. This query goes to the simulator and
    // adds no entry.
    const int vol_before = value_of("TX_DEC0 Volume");
    const int dmic1 = 2;  // items: ZERO, DMIC0, DMIC1, ...
    // Confirms the index used below, so a change in the item order fails here and not as a
    // puzzling mismatch in the journal.
    ASSERT_STREQ("DMIC1", mixer_ctl_get_enum_string(mux, dmic1));

    mixer_ctl_set_enum_by_string(mux, "DMIC1");
    mixer_ctl_set_value(vol, 0, 62);
    mixer_ctl_set_value(vol, 1, 62);
    mixer_ctl_set_enum_by_string(mux, "NOPE");

    const auto j = journal();
    ASSERT_EQ(4u, j.size());
    // Checks one whole entry. Enumeration writes made with a string are recorded by item index,
    // which is why the old and new values are integers for both controls.
    auto expect = [](const simcard_ctl_write &w, const char *name, unsigned index, int old_v,
                     int new_v, int result) {
        EXPECT_EQ(0, w.card);
        EXPECT_STREQ(name, w.control);
        EXPECT_EQ(index, w.index);
        EXPECT_EQ(old_v, w.old_value);
        EXPECT_EQ(new_v, w.new_value);
        EXPECT_EQ(result, w.result);
    };
    expect(j[0], "TX DMIC MUX0", 0, 0, dmic1, 0);
    expect(j[1], "TX_DEC0 Volume", 0, vol_before, 62, 0);
    expect(j[2], "TX_DEC0 Volume", 1, vol_before, 62, 0);
    // A refused write repeats the current value as the new one: old 2, new 2, result -EINVAL. To
    // count real changes, look at the result and not just at the entry.
    expect(j[3], "TX DMIC MUX0", 0, dmic1, dmic1, -EINVAL);

    simcard_journal_clear();
    EXPECT_EQ(0u, simcard_journal_size());
    // After a clear, even entry 0 is missing.
    simcard_ctl_write w{};
    EXPECT_EQ(-ENOENT, simcard_journal_get(0, &w));
}

// Writes "TFA_CHIP_SELECTOR" n times: 0, 1, 2, 0, 1, ...
void write_selector(unsigned n) {
    // i % 3 stays within the control's range of 0 to 2, so each write is expected to succeed.
    // ASSERT_EQ leaves only this helper, not the calling test, and needs the void return type.
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), "TFA_CHIP_SELECTOR");
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(0, mixer_ctl_set_value(ctl, 0, static_cast<int>(i % 3)));
}

// Eight writes with a limit of 5 leave entries 3 to 7. The size stays 8 because it is one past the
// last number, so the entries held are those from simcard_journal_first() up to the size.
TEST_F(ControlWrites, JournalHoldsTheLastEntriesUnderTheirNumbers) {
    simcard_set_journal_limit(5);
    write_selector(8);
    EXPECT_EQ(8u, simcard_journal_size());
    EXPECT_EQ(3u, simcard_journal_first());
    simcard_ctl_write w{};
    EXPECT_EQ(-ENOENT, simcard_journal_get(2, &w));
    // Entry i was written by step i, so its value is i % 3: entry 3 holds 0, entry 4 holds 1 and
    // entry 7 holds 1. Renumbering after a drop would break this match.
    for (size_t i = 3; i < 8; ++i) {
        ASSERT_EQ(0, simcard_journal_get(i, &w)) << i;
        EXPECT_EQ(static_cast<int>(i % 3), w.new_value) << i;
    }
    EXPECT_EQ(-ENOENT, simcard_journal_get(8, &w));
    // A lower limit drops the oldest at once; clearing numbers from 0 again.
    simcard_set_journal_limit(2);
    // With room for two, entries 6 and 7 remain, while the total of 8 does not change.
    EXPECT_EQ(6u, simcard_journal_first());
    EXPECT_EQ(8u, simcard_journal_size());
    simcard_journal_clear();
    EXPECT_EQ(0u, simcard_journal_size());
    EXPECT_EQ(0u, simcard_journal_first());
    // The write after the clear is entry 0 and holds the selector's first value, 0.
    write_selector(1);
    ASSERT_EQ(0, simcard_journal_get(0, &w));
    EXPECT_EQ(0, w.new_value);
}

// 2050 writes are two more than the limit, so the first entry held is 2. The second round checks
// the reset: with the limit of 1 still in force the first entry would be 2049, and with the old
// entries kept the size would be 4100.
TEST_F(ControlWrites, JournalLimitIs2048ByDefaultAndAfterAReset) {
    for (int round = 0; round < 2; ++round) {
        write_selector(2050);
        EXPECT_EQ(2050u, simcard_journal_size()) << round;
        EXPECT_EQ(2u, simcard_journal_first()) << round;
        simcard_set_journal_limit(1);
        simcard_reset();
    }
}

// An unknown control and an empty card slot both give -ENOENT. Asking for the item text of an
// integer control is a different mistake and gives -EINVAL.
TEST_F(ControlWrites, ValueQueriesRefuseUnknownNamesAndNonEnums) {
    int v = 0;
    char buf[32];
    EXPECT_EQ(-ENOENT, simcard_ctl_value(0, "No Such Control", 0, &v));
    EXPECT_EQ(-ENOENT, simcard_ctl_value(1, "ADC2 Volume", 0, &v));
    EXPECT_EQ(-ENOENT, simcard_ctl_enum_value(0, "No Such Control", buf, sizeof buf));
    EXPECT_EQ(-EINVAL, simcard_ctl_enum_value(0, "ADC2 Volume", buf, sizeof buf));
}

// The injected failure looks just like an empty slot, null with ENOENT, so callers can't tell the
// two apart. Disarming it brings the card back, and the failed attempt still counts, hence 2
// opens.
TEST_F(ControlWrites, FailingMixerOpenGivesNullWithEnoent) {
    simcard_fail_mixer_open(0, 1);
    errno = 0;
    EXPECT_EQ(nullptr, mixer_open(0));
    EXPECT_EQ(ENOENT, errno);
    simcard_fail_mixer_open(0, 0);
    MixerPtr m(mixer_open(0));
    EXPECT_NE(nullptr, m);
    EXPECT_EQ(2u, simcard_mixer_opens(0));
}

// ---- PCM open ------------------------------------------------------------

using PcmOpen = SimTest;

// One direction of one PCM device. Flags hold PCM_IN or PCM_OUT.
struct Endpoint {
    unsigned device;
    unsigned flags;
};

std::string endpoint_name(const Endpoint &ep) {
    // PCM_OUT is zero in tinyalsa, so playback can only be recognised by PCM_IN being absent.
    return "Device" + std::to_string(ep.device) + (ep.flags & PCM_IN ? "Capture" : "Playback");
}

class PcmEndpoints : public SimTest, public ::testing::WithParamInterface<Endpoint> {};

// Tries each configuration on each endpoint. PCM_MONOTONIC is added to the direction to check that
// the extra flag does no harm.
TEST_P(PcmEndpoints, OpenWithTheLibrarysConfigurations) {
    const Endpoint ep = GetParam();
    // Between them these cover 1 to 3 channels, rates from 44100 to 96000, both period layouts and
    // the wider sample formats.
    const pcm_config configs[] = {
        make_config(1, 48000, 1024, 2), make_config(1, 48000, 1024, 4),
        make_config(2, 44100, 1024, 4), make_config(1, 96000, 1024, 4),
        make_config(3, 48000, 1024, 4), make_config(2, 48000, 2048, 2),
        make_config(2, 48000, 1024, 4, PCM_FORMAT_S24_3LE),
        make_config(2, 48000, 1024, 4, PCM_FORMAT_S24_LE),
        make_config(2, 48000, 1024, 4, PCM_FORMAT_S32_LE),
    };
    for (const pcm_config &c : configs) {
        // The handle is closed at the end of each pass. If it lived longer, the next open of the
        // same direction would be refused as busy.
        PcmPtr p = open_pcm(0, ep.device, ep.flags | PCM_MONOTONIC, c);
        EXPECT_TRUE(pcm_is_ready(p.get())) << c.channels << " ch " << c.rate << " Hz";
        EXPECT_STREQ("", pcm_get_error(p.get()));
    }
}

// Device 0 works in both directions, the others in one: 30 and 40 play, 31 captures. The opposite
// directions appear in the failure list below.
INSTANTIATE_TEST_SUITE_P(Card0, PcmEndpoints,
                         ::testing::Values(Endpoint{0, PCM_OUT}, Endpoint{0, PCM_IN},
                                           Endpoint{30, PCM_OUT}, Endpoint{31, PCM_IN},
                                           Endpoint{40, PCM_OUT}),
                         [](const auto &info) { return endpoint_name(info.param); });

// An endpoint the card doesn't have, with the full error text the library should see.
struct OpenFailure {
    unsigned card;
    unsigned device;
    unsigned flags;
    const char *error;
};

// The card number is part of the name because device 0 playback exists on card 0 and fails on card
// 1.
std::string failure_name(const OpenFailure &f) {
    return "Card" + std::to_string(f.card) + endpoint_name(Endpoint{f.device, f.flags});
}

class PcmOpenFailures : public SimTest, public ::testing::WithParamInterface<OpenFailure> {};

// A failed open still returns a handle, so callers must test pcm_is_ready and not compare with
// null. The handle carries the error text and must be closed like any other.
TEST_P(PcmOpenFailures, GiveANotReadyHandleWithTheNodeError) {
    const OpenFailure f = GetParam();
    // A first open without a configuration, closed at once. The count of 1 further down shows that
    // this handle is gone.
    pcm *p = pcm_open(f.card, f.device, f.flags, nullptr);
    pcm_close(p);
    pcm_config c = make_config(1, 48000, 1024, 2);
    p = pcm_open(f.card, f.device, f.flags, &c);
    ASSERT_NE(nullptr, p);
    EXPECT_FALSE(pcm_is_ready(p));
    EXPECT_STREQ(f.error, pcm_get_error(p));
    // With no stream behind the handle, the buffer size is 0, so code that divides by it has to
    // check readiness first.
    EXPECT_EQ(0u, pcm_get_buffer_size(p));
    EXPECT_EQ(1u, simcard_open_pcms());  // a failed open must still be closed
    EXPECT_EQ(0, pcm_close(p));
    EXPECT_EQ(0u, simcard_open_pcms());
}

// The node name is built from the card, the device and the direction: pcmC0D31p is card 0, device
// 31, playback, and a final c means capture.
INSTANTIATE_TEST_SUITE_P(
    Card0, PcmOpenFailures,
    ::testing::Values(
        OpenFailure{0, 31, PCM_OUT,
                    "cannot open device '/dev/snd/pcmC0D31p': No such file or directory"},
        OpenFailure{0, 40, PCM_IN,
                    "cannot open device '/dev/snd/pcmC0D40c': No such file or directory"},
        OpenFailure{0, 30, PCM_IN,
                    "cannot open device '/dev/snd/pcmC0D30c': No such file or directory"},
        OpenFailure{0, 1, PCM_OUT,
                    "cannot open device '/dev/snd/pcmC0D1p': No such file or directory"},
        OpenFailure{1, 0, PCM_OUT,
                    "cannot open device '/dev/snd/pcmC1D0p': No such file or directory"}),
    [](const auto &info) { return failure_name(info.param); });

// The third argument chooses the direction, 0 for playback, and the last says whether it is
// present. Removing a known device gives the same text as one that was not there at all. Changing
// a device the card doesn't know gives -ENODEV.
TEST_F(PcmOpen, AbsentDeviceFailsLikeAMissingNode) {
    ASSERT_EQ(0, simcard_set_pcm_present(0, 40, 0, 0));
    PcmPtr p = open_pcm(0, 40, PCM_OUT, make_config(1, 48000, 1024, 2));
    EXPECT_FALSE(pcm_is_ready(p.get()));
    EXPECT_STREQ("cannot open device '/dev/snd/pcmC0D40p': No such file or directory",
                 pcm_get_error(p.get()));
    EXPECT_EQ(-ENODEV, simcard_set_pcm_present(0, 41, 0, 0));
    EXPECT_EQ(-ENODEV, simcard_set_pcm_present(1, 0, 0, 0));
}

// Each entry breaks one thing in a workable configuration: a zero field, too many channels, too
// high a rate or the S8 format. The error text names the hw params step, which separates a bad
// configuration from a missing or busy device.
TEST_F(PcmOpen, UnsupportedConfigFailsAtHwParams) {
    const pcm_config bad[] = {
        make_config(0, 48000, 1024, 2), make_config(1, 0, 1024, 2),
        make_config(1, 48000, 0, 2),    make_config(1, 48000, 1024, 0),
        make_config(9, 48000, 1024, 2), make_config(1, 384000, 1024, 2),
        make_config(1, 48000, 1024, 2, PCM_FORMAT_S8),
    };
    for (const pcm_config &c : bad) {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, c);
        EXPECT_FALSE(pcm_is_ready(p.get()));
        EXPECT_STREQ("cannot set hw params: Invalid argument", pcm_get_error(p.get()));
    }
}

// Playback and capture of one device are held independently, so the capture stream opens although
// playback is taken.
TEST_F(PcmOpen, SecondOpenOfABusyDirectionFails) {
    PcmPtr first = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
    PcmPtr other_direction = open_pcm(0, 0, PCM_IN, make_config(2, 44100, 1024, 4));
    PcmPtr second = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
    EXPECT_TRUE(pcm_is_ready(first.get()));
    EXPECT_TRUE(pcm_is_ready(other_direction.get()));
    EXPECT_FALSE(pcm_is_ready(second.get()));
    EXPECT_STREQ("cannot open device '/dev/snd/pcmC0D0p': Device or resource busy",
                 pcm_get_error(second.get()));
    // Only the ready stream holds the direction. After it closes, the third open works even though
    // the failed handle `second` is still alive.
    first.reset();
    PcmPtr third = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
    EXPECT_TRUE(pcm_is_ready(third.get()));
}

// Without a configuration the handle isn't ready and has no error text either, so an empty text
// must not be read as success.
TEST_F(PcmOpen, NullConfigGivesANotReadyHandle) {
    PcmPtr p(pcm_open(0, 0, PCM_OUT, nullptr));
    ASSERT_NE(nullptr, p);
    EXPECT_FALSE(pcm_is_ready(p.get()));
    EXPECT_STREQ("", pcm_get_error(p.get()));
}

// The two opens get records 0 and 1 although the second failed. Tests can therefore see what was
// asked for even when no stream came of it.
TEST_F(PcmOpen, EveryOpenIsRecordedWithItsConfig) {
    pcm_config c = make_config(2, 44100, 1024, 4);
    // Values that make_config leaves at 0, set here so the comparison shows that these fields are
    // recorded too.
    c.start_threshold = 7;
    c.avail_min = 3;
    PcmPtr good = open_pcm(0, 0, PCM_IN, c);
    PcmPtr bad = open_pcm(0, 31, PCM_OUT, make_config(1, 48000, 1024, 2));
    ASSERT_EQ(2u, simcard_stream_count());
    const simcard_stream s0 = stream_info(0);
    EXPECT_EQ(0, s0.card);
    EXPECT_EQ(0u, s0.device);
    EXPECT_EQ(unsigned{PCM_IN}, s0.flags);
    EXPECT_EQ(0, std::memcmp(&c, &s0.config, sizeof c));
    EXPECT_EQ(1, s0.ready);
    EXPECT_EQ(0, s0.started);
    EXPECT_EQ(0, s0.closed);
    const simcard_stream s1 = stream_info(1);
    EXPECT_EQ(31u, s1.device);
    EXPECT_EQ(0, s1.ready);
    // Closing a handle marks its record but doesn't remove it, so stream numbers stay valid after
    // closes.
    bad.reset();
    EXPECT_EQ(1, stream_info(1).closed);
    simcard_stream out{};
    EXPECT_EQ(-ENOENT, simcard_stream_get(2, &out));
}

// Calls pcm_open directly, because open_pcm passes a copy and would hide a change to the caller's
// struct.
TEST_F(PcmOpen, LegacyOpenLeavesThePeriodsAsAsked) {
    pcm_config c = make_config(1, 48000, 2048, 2);
    PcmPtr p(pcm_open(0, 0, PCM_OUT, &c));
    EXPECT_EQ(2048u, c.period_size);
    EXPECT_EQ(2u, c.period_count);
}

// ---- PCM start -----------------------------------------------------------

using PcmStart = SimTest;

// Playback on device 0 needs data before it can run, and the first pcm_write starts it. An
// explicit start on an empty buffer fails with an underrun, and the record still says not started.
TEST_F(PcmStart, Device0PlaybackRefusesToStartOnAnEmptyBuffer) {
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
    EXPECT_EQ(-1, pcm_start(p.get()));
    EXPECT_STREQ("cannot start channel: Broken pipe", pcm_get_error(p.get()));
    EXPECT_EQ(0, stream_info(0).started);
}

// Covers the endpoints that start with an empty buffer.
class HostlessStart : public SimTest, public ::testing::WithParamInterface<Endpoint> {};

TEST_P(HostlessStart, StartsWithoutData) {
    const Endpoint ep = GetParam();
    PcmPtr p = open_pcm(0, ep.device, ep.flags, make_config(1, 48000, 1024, 2));
    ASSERT_TRUE(pcm_is_ready(p.get()));
    EXPECT_EQ(0, pcm_start(p.get()));
    EXPECT_EQ(1, stream_info(0).started);
    // The stream runs although nothing was written.
    EXPECT_EQ(0u, stream_info(0).bytes_written);
}

// Device 0 playback is left out on purpose: it is the one listed endpoint that refuses to start
// without data.
INSTANTIATE_TEST_SUITE_P(Card0, HostlessStart,
                         ::testing::Values(Endpoint{30, PCM_OUT}, Endpoint{31, PCM_IN},
                                           Endpoint{40, PCM_OUT}, Endpoint{0, PCM_IN}),
                         [](const auto &info) { return endpoint_name(info.param); });

// Starting is not idempotent. A caller that starts a running stream gets -1 and an error text, so
// it has to keep track of what it has started.
TEST_F(PcmStart, SecondStartIsRefusedAsTheLegacyLibraryDoes) {
    PcmPtr p = open_pcm(0, 31, PCM_IN, make_config(1, 48000, 1024, 2));
    ASSERT_EQ(0, pcm_start(p.get()));
    EXPECT_EQ(-1, pcm_start(p.get()));
    EXPECT_STREQ("cannot start channel: File descriptor in bad state", pcm_get_error(p.get()));
}

// The fault is armed before the open but affects only the start, so the handle is ready. After it
// is disarmed the same handle starts, so a failed start doesn't spoil the stream.
TEST_F(PcmStart, InjectedStartFailure) {
    simcard_fail_pcm_start(0, 40, 0, 1);
    PcmPtr p = open_pcm(0, 40, PCM_OUT, make_config(1, 48000, 1024, 2));
    ASSERT_TRUE(pcm_is_ready(p.get()));
    EXPECT_EQ(-1, pcm_start(p.get()));
    EXPECT_STREQ("cannot start channel: Input/output error", pcm_get_error(p.get()));
    simcard_fail_pcm_start(0, 40, 0, 0);
    EXPECT_EQ(0, pcm_start(p.get()));
}

// Device 41 doesn't exist. The text speaks of preparing, not starting, which tells this case from
// a start refused on a ready stream.
TEST_F(PcmStart, NotReadyHandleFailsCleanly) {
    PcmPtr p = open_pcm(0, 41, PCM_OUT, make_config(1, 48000, 1024, 2));
    EXPECT_EQ(-1, pcm_start(p.get()));
    EXPECT_STREQ("cannot prepare channel: Bad file descriptor", pcm_get_error(p.get()));
}

// ---- PCM data ------------------------------------------------------------

using PcmData = SimTest;

// A frame is 4 bytes here, two channels of 16 bits. The first write has 16387 bytes, which is 4096
// whole frames and 3 bytes over, and those 3 are dropped without an error. The second write adds
// 4, giving 16388.
TEST_F(PcmData, WriteReturnsZeroStartsTheStreamAndKeepsTheBytes) {
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(2, 48000, 1024, 4));
    std::vector<uint8_t> bytes(4096 * 4 + 3);  // a partial frame at the end
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(0, pcm_write(p.get(), bytes.data(), static_cast<unsigned>(bytes.size())));
    ASSERT_EQ(0, pcm_write(p.get(), bytes.data(), 4));
    const simcard_stream s = stream_info(0);
    EXPECT_EQ(1, s.started);
    EXPECT_EQ(2u, s.writes);
    EXPECT_EQ(4096u * 4 + 4, s.bytes_written);
    // Larger than the data on purpose, so the returned count shows where the data ends and not
    // where the buffer does.
    std::vector<uint8_t> kept(s.bytes_written + 10);
    ASSERT_EQ(s.bytes_written, simcard_stream_data(0, 0, kept.data(), kept.size()));
    EXPECT_EQ(0, std::memcmp(bytes.data(), kept.data(), 4096 * 4));
    // The second write follows the last whole frame directly. If the 3 leftover bytes had been
    // kept, this comparison would be shifted.
    EXPECT_EQ(0, std::memcmp(bytes.data(), kept.data() + 4096 * 4, 4));
    uint8_t tail[8];
    // A query near the end returns what is left, 2 of the 8 bytes asked for, and one at the end
    // returns 0.
    EXPECT_EQ(2u, simcard_stream_data(0, s.bytes_written - 2, tail, sizeof tail));
    EXPECT_EQ(0u, simcard_stream_data(0, s.bytes_written, tail, sizeof tail));
}

// Both handles are ready, so the direction is the only thing wrong. The code comes back directly
// as -EINVAL, not as -1.
TEST_F(PcmData, DirectionMismatchIsEinval) {
    PcmPtr out = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
    PcmPtr in = open_pcm(0, 0, PCM_IN, make_config(1, 48000, 1024, 4));
    uint8_t buf[64] = {};
    EXPECT_EQ(-EINVAL, pcm_read(out.get(), buf, sizeof buf));
    EXPECT_EQ(-EINVAL, pcm_write(in.get(), buf, sizeof buf));
}

// The two directions report the same problem differently: a write gives -1 with an error text, a
// read gives -EBADF directly. Callers should test for non-zero or negative, not for one value.
TEST_F(PcmData, NotReadyHandleFailsCleanly) {
    PcmPtr out = open_pcm(0, 31, PCM_OUT, make_config(1, 48000, 1024, 4));
    PcmPtr in = open_pcm(0, 30, PCM_IN, make_config(1, 48000, 1024, 4));
    uint8_t buf[64] = {};
    EXPECT_EQ(-1, pcm_write(out.get(), buf, sizeof buf));
    EXPECT_STREQ("cannot prepare channel: Bad file descriptor", pcm_get_error(out.get()));
    EXPECT_EQ(-EBADF, pcm_read(in.get(), buf, sizeof buf));
}

// The buffer starts with a non-zero pattern, so the zeros must come from the read. The request is
// the full buffer of 4096 stereo frames, 16384 bytes, and counts as a single read.
TEST_F(PcmData, ReadStartsCaptureAndDeliversSilenceByDefault) {
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_config(2, 44100, 1024, 4));
    std::vector<int16_t> buf(1024 * 4 * 2, 0x5555);
    ASSERT_EQ(0, pcm_read(p.get(), buf.data(), static_cast<unsigned>(buf.size() * 2)));
    EXPECT_EQ(std::vector<int16_t>(buf.size(), 0), buf);
    const simcard_stream s = stream_info(0);
    EXPECT_EQ(1, s.started);
    EXPECT_EQ(1u, s.reads);
    EXPECT_EQ(buf.size() * 2, s.bytes_read);
}

// With a limit of 2 the third write fails, and so does the fourth: the fault stays until -1
// disarms it. Failed calls are not counted, so the record shows 2 writes.
TEST_F(PcmData, WriteFaultAfterNCalls) {
    simcard_fail_write_after(0, 0, 2);
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
    uint8_t buf[256] = {};
    EXPECT_EQ(0, pcm_write(p.get(), buf, sizeof buf));
    EXPECT_EQ(0, pcm_write(p.get(), buf, sizeof buf));
    EXPECT_EQ(-1, pcm_write(p.get(), buf, sizeof buf));
    EXPECT_STREQ("cannot write stream data: Input/output error", pcm_get_error(p.get()));
    EXPECT_EQ(-1, pcm_write(p.get(), buf, sizeof buf));
    EXPECT_EQ(2u, stream_info(0).writes);
    simcard_fail_write_after(0, 0, -1);
    // The same stream accepts data again once the fault is gone, without a new open.
    EXPECT_EQ(0, pcm_write(p.get(), buf, sizeof buf));
}

// The count belongs to the device, not to the stream. The read in the first stream uses up the
// single allowed call, so the second stream fails on its very first read.
TEST_F(PcmData, ReadFaultAfterNCallsCountsAcrossStreams) {
    simcard_fail_read_after(0, 0, 1);
    uint8_t buf[256] = {};
    {
        // The inner scope closes this stream, since the device must be free for the second capture
        // open.
        PcmPtr p = open_pcm(0, 0, PCM_IN, make_config(1, 48000, 1024, 4));
        EXPECT_EQ(0, pcm_read(p.get(), buf, sizeof buf));
    }
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_config(1, 48000, 1024, 4));
    EXPECT_EQ(-1, pcm_read(p.get(), buf, sizeof buf));
    EXPECT_STREQ("cannot read stream data: Input/output error", pcm_get_error(p.get()));
}

// The first read also starts the capture, so a start fault surfaces there, as -EIO and not as the
// -1 that pcm_start gives. The third argument, 1, selects capture. No data was delivered, so no
// read is counted.
TEST_F(PcmData, ReadWithFailingImplicitStart) {
    simcard_fail_pcm_start(0, 0, 1, 1);
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_config(1, 48000, 1024, 4));
    uint8_t buf[256] = {};
    EXPECT_EQ(-EIO, pcm_read(p.get(), buf, sizeof buf));
    EXPECT_EQ(0u, stream_info(0).reads);
}

// frame_bytes is the channel count times the stored size of one sample, given by hand so the test
// doesn't repeat the calculation it checks.
struct SizeCase {
    pcm_config config;
    unsigned frame_bytes;
};

std::string size_case_name(const SizeCase &c) {
    // Indexed by the pcm_format value, so the order has to follow tinyalsa's enumeration.
    static const char *const formats[] = {"S16LE", "S32LE", "S8", "S24LE", "S24_3LE"};
    return std::to_string(c.config.channels) + "ch" + formats[c.config.format] + "x" +
           std::to_string(c.config.period_size);
}

class PcmSizes : public SimTest, public ::testing::WithParamInterface<SizeCase> {};

// The buffer size is in frames, so it doesn't change with the format: 1024 times 4 is 4096 for
// both 2-byte and 9-byte frames.
TEST_P(PcmSizes, BufferInFramesAndConversionsFromTheFrameSize) {
    const SizeCase c = GetParam();
    PcmPtr p = open_pcm(0, 0, PCM_OUT, c.config);
    ASSERT_TRUE(pcm_is_ready(p.get()));
    EXPECT_EQ(c.config.period_size * c.config.period_count, pcm_get_buffer_size(p.get()));
    EXPECT_EQ(100u * c.frame_bytes, pcm_frames_to_bytes(p.get(), 100));
    // Adds one byte less than a frame to show that the conversion rounds down. With 9-byte frames,
    // 908 bytes are 100 frames.
    EXPECT_EQ(100u, pcm_bytes_to_frames(p.get(), 100u * c.frame_bytes + c.frame_bytes - 1));
}

// S24_LE stores 24 bits in 4 bytes, so a stereo frame has 8, while S24_3LE packs them into 3, so
// three channels give 9.
INSTANTIATE_TEST_SUITE_P(
    Formats, PcmSizes,
    ::testing::Values(SizeCase{make_config(1, 48000, 1024, 4), 2},
                      SizeCase{make_config(2, 44100, 1024, 4), 4},
                      SizeCase{make_config(2, 48000, 2048, 2, PCM_FORMAT_S32_LE), 8},
                      SizeCase{make_config(2, 48000, 1024, 4, PCM_FORMAT_S24_LE), 8},
                      SizeCase{make_config(3, 48000, 1024, 4, PCM_FORMAT_S24_3LE), 9}),
    [](const auto &info) { return size_case_name(info.param); });

// These are widths in memory, not precision: S24_LE gives 32. S8 and the invalid format both give
// 16. No card is involved, so this is a plain TEST.
TEST(PcmFormatBits, LegacyWidths) {
    EXPECT_EQ(16u, pcm_format_to_bits(PCM_FORMAT_S16_LE));
    EXPECT_EQ(32u, pcm_format_to_bits(PCM_FORMAT_S32_LE));
    EXPECT_EQ(16u, pcm_format_to_bits(PCM_FORMAT_S8));
    EXPECT_EQ(32u, pcm_format_to_bits(PCM_FORMAT_S24_LE));
    EXPECT_EQ(24u, pcm_format_to_bits(PCM_FORMAT_S24_3LE));
    EXPECT_EQ(16u, pcm_format_to_bits(PCM_FORMAT_INVALID));
}

// Device 41 doesn't exist, yet 100 frames of 2 channels and 2 bytes give 400. The conversion uses
// the configuration asked for and needs no open stream.
TEST_F(PcmData, NotReadyHandleStillConvertsFromItsConfig) {
    PcmPtr p = open_pcm(0, 41, PCM_OUT, make_config(2, 48000, 1024, 4));
    EXPECT_EQ(400u, pcm_frames_to_bytes(p.get(), 100));
}

// ---- retention -----------------------------------------------------------

using Retention = SimTest;

// The loop writes 17 chunks of 1 MiB, one more than the limit. bytes_written counts all 17, but
// data can be read back only up to offset 16 MiB - 1, because the beginning is kept and the rest
// is not stored.
TEST_F(Retention, KeepsTheFirst16MiBByDefault) {
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(2, 48000, 1024, 4));
    const size_t limit = 16u << 20;
    std::vector<uint8_t> chunk(1 << 20, 0xAB);
    for (size_t total = 0; total < limit + chunk.size(); total += chunk.size())
        ASSERT_EQ(0, pcm_write(p.get(), chunk.data(), static_cast<unsigned>(chunk.size())));
    const simcard_stream s = stream_info(0);
    EXPECT_EQ(limit + chunk.size(), s.bytes_written);
    uint8_t b;
    EXPECT_EQ(1u, simcard_stream_data(0, limit - 1, &b, 1));
    EXPECT_EQ(0u, simcard_stream_data(0, limit, &b, 1));
}

// The limit affects what is kept, not what is accepted: 64 bytes are written and counted, 10 can
// be read back.
TEST_F(Retention, LimitCanBeLowered) {
    simcard_set_retain_limit(10);
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
    uint8_t buf[64] = {};
    ASSERT_EQ(0, pcm_write(p.get(), buf, sizeof buf));
    uint8_t out[64];
    EXPECT_EQ(10u, simcard_stream_data(0, 0, out, sizeof out));
    EXPECT_EQ(64u, stream_info(0).bytes_written);
}

// Bytes 0..n-1 of a pattern that does not repeat at any block size.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    // 251 is prime and 31 is not a multiple of it, so the sequence repeats after 251 bytes. The
    // seed shifts it, which lets tests tell one stream's data from another's.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 31 + seed) % 251);
    return out;
}

std::vector<uint8_t> stream_bytes(size_t i) {
    // One byte larger than the number written, so surplus data would show up in a comparison. The
    // result is then cut to what the card returned, which is empty once a stream's data has been
    // dropped.
    std::vector<uint8_t> out(stream_info(i).bytes_written + 1);
    out.resize(simcard_stream_data(i, 0, out.data(), out.size()));
    return out;
}

// Plays `bytes` (mono S16) on device 0 in one stream and closes it.
void play_closed_stream(const std::vector<uint8_t> &bytes) {
    // A mono S16 frame has 2 bytes, so `bytes` should have an even length, otherwise its last byte
    // would be dropped as a partial frame.
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
    ASSERT_EQ(0, pcm_write(p.get(), bytes.data(), static_cast<unsigned>(bytes.size())));
}

// The data goes in as 149 writes of 2002 bytes and a last one of 1704, sizes that don't line up
// with powers of two. It is compared both before and after the close, because the budget for
// closed streams comes into play only then.
TEST_F(Retention, KeptBytesAreExactAcrossWritesBlocksAndTheClose) {
    const auto bytes = pattern(300002, 7);  // several blocks of the card's store
    {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
        for (size_t at = 0; at < bytes.size(); at += 2002)
            ASSERT_EQ(0, pcm_write(p.get(), bytes.data() + at,
                                   static_cast<unsigned>(std::min<size_t>(2002, bytes.size() - at))));
        EXPECT_EQ(bytes, stream_bytes(0)) << "while open";
    }
    EXPECT_EQ(bytes, stream_bytes(0)) << "after the close";
    std::vector<uint8_t> part(70000);
    // Starts 5 bytes before 65536 and ends past 131072, so this one query joins data across both
    // positions.
    ASSERT_EQ(part.size(), simcard_stream_data(0, 65531, part.data(), part.size()));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), bytes.begin() + 65531));
}

// 200000 / 64000 gives 3, so streams 7, 8 and 9 keep their 192000 bytes and 0 to 6 lose theirs. A
// fourth would need 256000. The records outlive the data, so counts stay available for old
// streams.
TEST_F(Retention, ClosedStreamsShareABudgetTheOldestLosingTheirDataFirst) {
    constexpr size_t kStream = 64000, kBudget = 200000;  // room for three streams
    simcard_set_retain_budget(kBudget);
    constexpr size_t kStreams = 10;
    // The seed is the stream's number, so data returned for the wrong stream would not match.
    for (size_t i = 0; i < kStreams; ++i) play_closed_stream(pattern(kStream, static_cast<unsigned>(i)));
    const size_t kept = kBudget / kStream;
    for (size_t i = 0; i < kStreams; ++i) {
        EXPECT_EQ(kStream, stream_info(i).bytes_written) << "the record stays: " << i;
        if (i < kStreams - kept)
            EXPECT_TRUE(stream_bytes(i).empty()) << i;
        else
            EXPECT_EQ(pattern(kStream, static_cast<unsigned>(i)), stream_bytes(i)) << i;
    }
}

// A stream bigger than the budget is still readable right after it closes, which lets a test
// inspect what it has just played. It loses the data when the next one closes, even if that one is
// smaller.
TEST_F(Retention, TheLatestClosedStreamKeepsAllItsDataAboveTheBudget) {
    simcard_set_retain_budget(1000);
    play_closed_stream(pattern(5000, 1));
    EXPECT_EQ(pattern(5000, 1), stream_bytes(0));
    play_closed_stream(pattern(3000, 2));
    EXPECT_TRUE(stream_bytes(0).empty());
    EXPECT_EQ(pattern(3000, 2), stream_bytes(1));
}

// With a budget of 0 only the latest closed stream should keep data. The open one is exempt, so
// the close of the other stream must not touch its 10000 bytes.
TEST_F(Retention, OpenStreamsAreNotCountedUntilTheyClose) {
    simcard_set_retain_budget(0);
    PcmPtr open = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
    const auto held = pattern(10000, 3);
    ASSERT_EQ(0, pcm_write(open.get(), held.data(), static_cast<unsigned>(held.size())));
    {
        // Device 0 is busy: the other streams go to device 40.
        PcmPtr p = open_pcm(0, 40, PCM_OUT, make_config(1, 48000, 1024, 4));
        ASSERT_EQ(0, pcm_write(p.get(), held.data(), 2000));
    }
    EXPECT_EQ(held, stream_bytes(0));
    EXPECT_EQ(2000u, stream_bytes(1).size()) << "the latest closed";
    // Stream 0 was opened first but closes last. The order of closing decides, so now stream 1
    // loses its data.
    open.reset();
    EXPECT_EQ(held, stream_bytes(0)) << "now the latest closed";
    EXPECT_TRUE(stream_bytes(1).empty());
}

// The second round repeats the check after the budget was set to 0 and reset. Had 0 stayed in
// force, stream 1 would be empty as well. The reset also makes stream numbers begin at 0 again, so
// both rounds use the same indexes.
TEST_F(Retention, DefaultBudgetIsOneMiBAndResetRestoresIt) {
    constexpr size_t kStream = 512u << 10;
    for (int round = 0; round < 2; ++round) {
        for (unsigned i = 0; i < 3; ++i) play_closed_stream(pattern(kStream, i));
        // Three streams are 1.5 MiB: the oldest goes, two fit the 1 MiB.
        EXPECT_TRUE(stream_bytes(0).empty()) << round;
        EXPECT_EQ(kStream, stream_bytes(1).size()) << round;
        EXPECT_EQ(kStream, stream_bytes(2).size()) << round;
        simcard_set_retain_budget(0);
        simcard_reset();
    }
}

// Adds up the three stores one after another, starting from an empty card.
TEST_F(Retention, RetainedBytesCountPlayedDataOutputWindowsAndTheJournal) {
    EXPECT_EQ(0u, simcard_retained_bytes());
    simcard_set_output_window(1000);
    play_closed_stream(pattern(4800, 1));  // 2400 frames, no route: the receiver
    // 4800 bytes of played data plus an output window of 1000 16-bit samples, 2000 bytes, make
    // 6800. The window stays at 1000 although 2400 frames were played.
    EXPECT_EQ(4800u + 1000 * sizeof(int16_t), simcard_retained_bytes());
    MixerPtr m(mixer_open(0));
    // One control write adds one journal entry and nothing else. It comes after the stream has
    // closed, so it can't change where that stream was sent.
    ASSERT_EQ(0, mixer_ctl_set_value(mixer_get_ctl_by_name(m.get(), "HPHL_RDAC Switch"), 0, 1));
    EXPECT_EQ(4800u + 1000 * sizeof(int16_t) + sizeof(simcard_ctl_write),
              simcard_retained_bytes());
}

// ---- parameter ranges ----------------------------------------------------

using Params = SimTest;

// Checks only that the ranges are wide enough: each minimum at or below the lowest value needed,
// each maximum at or above the highest. A card with wider ranges passes too.
TEST_F(Params, RangesAdmitTheLibrarysConfigurations) {
    for (unsigned device : {0u, 30u, 40u}) {
        ParamsPtr p(pcm_params_get(0, device, PCM_OUT));
        ASSERT_NE(nullptr, p) << device;
        EXPECT_LE(pcm_params_get_min(p.get(), PCM_PARAM_RATE), 44100u);
        EXPECT_GE(pcm_params_get_max(p.get(), PCM_PARAM_RATE), 96000u);
        EXPECT_LE(pcm_params_get_min(p.get(), PCM_PARAM_CHANNELS), 1u);
        EXPECT_GE(pcm_params_get_max(p.get(), PCM_PARAM_CHANNELS), 3u);
        EXPECT_LE(pcm_params_get_min(p.get(), PCM_PARAM_SAMPLE_BITS), 16u);
        EXPECT_GE(pcm_params_get_max(p.get(), PCM_PARAM_SAMPLE_BITS), 32u);
        EXPECT_LE(pcm_params_get_min(p.get(), PCM_PARAM_PERIOD_SIZE), 1024u);
        EXPECT_GE(pcm_params_get_max(p.get(), PCM_PARAM_PERIOD_SIZE), 2048u);
        EXPECT_LE(pcm_params_get_min(p.get(), PCM_PARAM_PERIODS), 2u);
        EXPECT_GE(pcm_params_get_max(p.get(), PCM_PARAM_PERIODS), 4u);
        // Masks read as 0, like tinyalsa.
        EXPECT_EQ(0u, pcm_params_get_min(p.get(), PCM_PARAM_FORMAT));
        EXPECT_EQ(0u, pcm_params_get_max(p.get(), PCM_PARAM_ACCESS));
    }
    ParamsPtr capture(pcm_params_get(0, 31, PCM_IN));
    EXPECT_NE(nullptr, capture);
}

// Params can be missing because the direction doesn't exist or because they were marked absent.
// The mark applies to one direction, so capture on device 0 still answers.
TEST_F(Params, MissingOrAbsentGiveNull) {
    EXPECT_EQ(nullptr, pcm_params_get(0, 31, PCM_OUT));
    EXPECT_EQ(nullptr, pcm_params_get(1, 0, PCM_OUT));
    simcard_set_params_absent(0, 0, 0, 1);
    EXPECT_EQ(nullptr, pcm_params_get(0, 0, PCM_OUT));
    ParamsPtr capture(pcm_params_get(0, 0, PCM_IN));
    EXPECT_NE(nullptr, capture);
    // The getters accept null and return 0, so a caller that skips the null check would see a
    // range of 0 to 0.
    EXPECT_EQ(0u, pcm_params_get_min(nullptr, PCM_PARAM_RATE));
    EXPECT_EQ(0u, pcm_params_get_max(nullptr, PCM_PARAM_RATE));
    pcm_params_free(nullptr);
}

// Params handles have their own counter, separate from mixers and PCMs, so a leak can be traced to
// its kind.
TEST_F(Params, CountsHandlesUntilFreed) {
    pcm_params *a = pcm_params_get(0, 0, PCM_OUT);
    pcm_params *b = pcm_params_get(0, 0, PCM_IN);
    EXPECT_EQ(2u, simcard_open_params());
    pcm_params_free(a);
    pcm_params_free(b);
    EXPECT_EQ(0u, simcard_open_params());
}

// One setting drives both the reported range and the check at open, so the two can't disagree.
// Playback at 96000 now fails, 48000 is still allowed as the inclusive maximum, and capture keeps
// its own range.
TEST_F(Params, NarrowedRangeIsSeenByParamsAndByOpen) {
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_RATE, 8000, 48000));
    {
        ParamsPtr p(pcm_params_get(0, 0, PCM_OUT));
        EXPECT_EQ(8000u, pcm_params_get_min(p.get(), PCM_PARAM_RATE));
        EXPECT_EQ(48000u, pcm_params_get_max(p.get(), PCM_PARAM_RATE));
    }
    PcmPtr too_fast = open_pcm(0, 0, PCM_OUT, make_config(1, 96000, 1024, 4));
    EXPECT_FALSE(pcm_is_ready(too_fast.get()));
    too_fast.reset();
    PcmPtr fine = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
    EXPECT_TRUE(pcm_is_ready(fine.get()));
    PcmPtr capture = open_pcm(0, 0, PCM_IN, make_config(1, 96000, 1024, 4));
    EXPECT_TRUE(pcm_is_ready(capture.get()));

    // Refused are a minimum above its maximum, a mask parameter that has no range, and a direction
    // the device doesn't have.
    EXPECT_EQ(-EINVAL, simcard_set_param_range(0, 0, 0, PCM_PARAM_RATE, 2, 1));
    EXPECT_EQ(-EINVAL, simcard_set_param_range(0, 0, 0, PCM_PARAM_FORMAT, 0, 1));
    EXPECT_EQ(-ENODEV, simcard_set_param_range(0, 31, 0, PCM_PARAM_RATE, 1, 2));
}

// ---- sources -------------------------------------------------------------

using Sources = SimTest;

std::vector<int16_t> read_all(unsigned channels, unsigned rate, size_t frames,
                              pcm_format format = PCM_FORMAT_S16_LE) {
    // Opens a capture stream for one read and closes it on return, so the device is free for the
    // next open. Samples are interleaved: channel c of frame n is at n * channels + c. EXPECT is
    // used because ASSERT can't be used in a function that returns a value.
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_config(channels, rate, 1024, 4, format));
    EXPECT_TRUE(pcm_is_ready(p.get()));
    std::vector<int16_t> out(frames * channels);
    EXPECT_EQ(0, pcm_read(p.get(), out.data(), static_cast<unsigned>(out.size() * 2)));
    return out;
}

// At 48000 Hz a 1000 Hz tone has 48 samples per period, so sample 12 is the peak, 0.5 * 32767 =
// 16383.5. The tolerance of 1 leaves room for rounding to an integer. The second channel must
// match the first exactly.
TEST_F(Sources, ToneOnEveryChannel) {
    const double f = 1000.0, a = 0.5;
    const unsigned rate = 48000;
    ASSERT_EQ(0, simcard_source_tone(0, 0, f, a));
    const auto got = read_all(2, rate, 480);
    for (size_t n = 0; n < 480; ++n) {
        const double want = a * 32767.0 * std::sin(2.0 * 3.141592653589793 * f * n / rate);
        EXPECT_NEAR(want, got[2 * n], 1.0) << n;
        EXPECT_EQ(got[2 * n], got[2 * n + 1]) << n;
    }
}

// Reads the same tone once in one piece and once in five, and expects identical samples. This
// needs the tone to start at phase 0 in each new stream and to carry its phase across reads.
TEST_F(Sources, ToneSamplesDoNotDependOnHowTheReadsSplitThem) {
    ASSERT_EQ(0, simcard_source_tone(0, 0, 997.0, 0.8));
    const size_t frames = 5000;  // past several of the card's blocks
    const auto whole = read_all(1, 44100, frames);
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_config(1, 44100, 1024, 4));
    std::vector<int16_t> pieces(frames);
    size_t at = 0;
    // The sizes add up to the 5000 frames. They range from a single frame to 2048, so the joins
    // fall at irregular places.
    for (size_t n : {7u, 1017u, 1u, 2048u, 1927u}) {
        ASSERT_EQ(0, pcm_read(p.get(), pieces.data() + at, static_cast<unsigned>(n * 2)));
        at += n;
    }
    ASSERT_EQ(frames, at);
    EXPECT_EQ(whole, pieces);
    // Equal results could share the same error, so the samples are also compared with the formula
    // over the full length, where a slowly drifting phase would show.
    for (size_t n = 0; n < frames; ++n) {
        const double want = 0.8 * 32767.0 * std::sin(2.0 * 3.141592653589793 * 997.0 * n / 44100);
        ASSERT_NEAR(want, whole[n], 1.0) << n;
    }
}

// Each capture format carries the 16-bit sample in its high bits, little
// endian; S24_LE sign-extends into its fourth byte.
struct FormatCase {
    pcm_format format;
    std::vector<uint8_t> bytes;  // of the samples 0x1234, -2
};

// Used in test names, where underscores are allowed, and in failure messages.
std::string format_name(pcm_format format) {
    switch (format) {
        case PCM_FORMAT_S16_LE: return "S16_LE";
        case PCM_FORMAT_S32_LE: return "S32_LE";
        case PCM_FORMAT_S24_LE: return "S24_LE";
        case PCM_FORMAT_S24_3LE: return "S24_3LE";
        default: return "other";
    }
}

// GoogleTest finds this by argument lookup. Without it the parameter would be printed as raw
// bytes, which include the vector's pointers and so differ from run to run.
void PrintTo(const FormatCase &c, std::ostream *os) { *os << format_name(c.format); }

class CaptureFormats : public SimTest, public ::testing::WithParamInterface<FormatCase> {};

// Loads two mono samples and reads as many bytes as the case expects, which is two frames in each
// format. Comparing bytes and not integers checks the byte order too.
TEST_P(CaptureFormats, CarryTheSampleInTheHighBits) {
    const int16_t samples[] = {0x1234, -2};
    ASSERT_EQ(0, simcard_source_samples(0, 0, samples, 2, 1));
    const FormatCase &c = GetParam();
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_config(1, 48000, 1024, 4, c.format));
    std::vector<uint8_t> got(c.bytes.size());
    ASSERT_EQ(0, pcm_read(p.get(), got.data(), static_cast<unsigned>(got.size())));
    EXPECT_EQ(c.bytes, got);
}

// The sample 0x1234 becomes 00 34 12 in three bytes. In S24_LE a fourth byte repeats the sign: 00
// for this sample and ff for -2, whose 16 bits are fffe.
INSTANTIATE_TEST_SUITE_P(
    Formats, CaptureFormats,
    ::testing::Values(FormatCase{PCM_FORMAT_S16_LE, {0x34, 0x12, 0xfe, 0xff}},
                      FormatCase{PCM_FORMAT_S32_LE, {0, 0, 0x34, 0x12, 0, 0, 0xfe, 0xff}},
                      FormatCase{PCM_FORMAT_S24_LE, {0, 0x34, 0x12, 0, 0, 0xfe, 0xff, 0xff}},
                      FormatCase{PCM_FORMAT_S24_3LE, {0, 0x34, 0x12, 0, 0xfe, 0xff}}),
    [](const auto &info) { return format_name(info.param.format); });

// Seven frames from a loop of three give frames 0, 1, 2, 0, 1, 2, 0. The third channel has no
// source data and must be 0, not a copy of another channel.
TEST_F(Sources, SamplesLoopPerChannelAndExtraChannelsAreSilent) {
    const int16_t samples[] = {1, -1, 2, -2, 3, -3};  // 3 frames, 2 channels
    ASSERT_EQ(0, simcard_source_samples(0, 0, samples, 3, 2));
    const auto got = read_all(3, 48000, 7);
    const std::vector<int16_t> want = {1, -1, 0, 2, -2, 0, 3, -3, 0, 1, -1, 0,
                                       2, -2, 0, 3, -3, 0, 1, -1, 0};
    EXPECT_EQ(want, got);
}

// Reads the samples as 32-bit integers, the way a consumer would use them. The negative value is
// written as a product because shifting a negative number left was undefined before C++20.
TEST_F(Sources, WiderFormatsCarryTheSampleInTheHighBits) {
    const int16_t samples[] = {0x1234, -2};
    ASSERT_EQ(0, simcard_source_samples(0, 0, samples, 2, 1));
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_config(1, 48000, 1024, 4, PCM_FORMAT_S32_LE));
    int32_t out[2];
    ASSERT_EQ(0, pcm_read(p.get(), out, sizeof out));
    EXPECT_EQ(0x1234 << 16, out[0]);
    EXPECT_EQ(-2 * 65536, out[1]);
}

// Builds a small WAV file by hand, so the test needs no data file and can place an extra chunk
// between the format and the data.
TEST_F(Sources, WavFileSamplesLoop) {
    const std::string path = ::testing::TempDir() + "simcard_source.wav";
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        const int16_t data[] = {10, 20, 30, 40};  // 2 frames, 2 channels
        // The two helpers write in the host's byte order, which is what RIFF requires on a
        // little-endian host.
        auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
        auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
        std::fwrite("RIFF", 1, 4, f);
        // The RIFF size covers everything after this field: WAVE, then three chunks with 8-byte
        // headers and 16, 6 and 8 bytes of content, 58 in total.
        u32(4 + 8 + 16 + 8 + 6 + 8 + sizeof data);
        std::fwrite("WAVE", 1, 4, f);
        std::fwrite("fmt ", 1, 4, f);
        // The 16-byte format block: PCM, 2 channels, the rate, 192000 bytes per second, 4 bytes
        // per frame and 16 bits per sample.
        u32(16);
        u16(1);
        u16(2);
        u32(48000);
        u32(48000 * 4);
        u16(4);
        u16(16);
        std::fwrite("LIST", 1, 4, f);  // a chunk to be skipped
        u32(6);
        std::fwrite("abcdef", 1, 6, f);
        std::fwrite("data", 1, 4, f);
        u32(sizeof data);
        std::fwrite(data, 1, sizeof data, f);
        // Closing flushes the file, so it is complete before the simulator is given its path.
        std::fclose(f);
    }
    ASSERT_EQ(0, simcard_source_wav(0, 0, path.c_str()));
    // The file has two frames and three are read, so the third is the first one again.
    const std::vector<int16_t> want = {10, 20, 30, 40, 10, 20};
    EXPECT_EQ(want, read_all(2, 48000, 3));
    std::remove(path.c_str());
}

// Covers a missing file, a frequency of 0, an amplitude above 1, a device without capture and null
// samples, with a different code for each kind of mistake.
TEST_F(Sources, RefusesBadArguments) {
    EXPECT_EQ(-ENOENT, simcard_source_wav(0, 0, "/nonexistent/simcard.wav"));
    EXPECT_EQ(-EINVAL, simcard_source_tone(0, 0, 0.0, 0.5));
    EXPECT_EQ(-EINVAL, simcard_source_tone(0, 0, 1000.0, 1.5));
    EXPECT_EQ(-ENODEV, simcard_source_tone(0, 40, 1000.0, 0.5));  // playback only
    EXPECT_EQ(-EINVAL, simcard_source_samples(0, 0, nullptr, 1, 1));
    // An amplitude of exactly 1.0 is allowed. The loud tone is set first so that the zeros below
    // show that silence replaced it.
    ASSERT_EQ(0, simcard_source_tone(0, 0, 1000.0, 1.0));
    ASSERT_EQ(0, simcard_source_silence(0, 0));
    const auto got = read_all(1, 48000, 64);
    EXPECT_EQ(std::vector<int16_t>(64, 0), got);
}

// ---- pacing and waits ----------------------------------------------------

using Pacing = SimTest;

// The buffer holds 2048 frames and the write has 480000. With pacing it would have to wait for the
// hardware, but here it returns with no second thread to help. No speed is set, so this is also
// the mode the test starts in.
TEST_F(Pacing, InstantModeCompletesAnyAmountAtOnce) {
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 2));
    std::vector<uint8_t> buf(48000 * 2 * 10);  // ten seconds of audio
    EXPECT_EQ(0, pcm_write(p.get(), buf.data(), static_cast<unsigned>(buf.size())));
}

// ctest-label: threads
TEST_F(Pacing, PacedWriteBlocksWhileTheBufferIsFull) {
    // At this speed one frame takes more than five hours, so nothing drains during the test and
    // the result doesn't depend on timing.
    simcard_set_speed(1e-9);  // the hardware barely moves
    std::thread writer([] {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 2));
        // Two periods of 1024 frames at 2 bytes each: the first write fills the buffer exactly and
        // returns, and a single further frame has to wait.
        std::vector<uint8_t> buffer(1024 * 2 * 2);
        EXPECT_EQ(0, pcm_write(p.get(), buffer.data(), static_cast<unsigned>(buffer.size())));
        EXPECT_EQ(0, pcm_write(p.get(), buffer.data(), 2));  // no room: blocks
    });
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 1, 5000));
    // This wait is meant to time out: it shows that the second write is still blocked. Waiting for
    // the first write beforehand makes sure the thread has got that far.
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_writes(0, 0, 2, 50));
    simcard_set_instant();  // releases the blocked write
    EXPECT_EQ(0, simcard_wait_writes(0, 0, 2, 5000));
    writer.join();
}

// ctest-label: threads
TEST_F(Pacing, PacedReadBlocksUntilTheWholeRequestWasCaptured) {
    // As in the write test, almost nothing is captured, so even 32 frames won't arrive by
    // themselves.
    simcard_set_speed(1e-9);
    std::thread reader([] {
        PcmPtr p = open_pcm(0, 0, PCM_IN, make_config(1, 48000, 1024, 4));
        uint8_t buf[64];
        EXPECT_EQ(0, pcm_read(p.get(), buf, sizeof buf));
    });
    // Waits for the stream to be opened first. Otherwise the expected timeout below could just
    // mean that the thread had not begun.
    ASSERT_EQ(0, simcard_wait_streams(1, 5000));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_reads(0, 0, 1, 50));
    // Switching to instant mode must wake a reader that is already blocked, not just affect later
    // calls, or the join below would hang.
    simcard_set_instant();
    EXPECT_EQ(0, simcard_wait_reads(0, 0, 1, 5000));
    reader.join();
}

// At 1000 times real time the streams are still paced, but a period of 1024 frames passes in about
// 21 microseconds. Eight transfers of 2048 bytes each way must arrive in full, 16384 bytes per
// stream.
TEST_F(Pacing, FastPacedStreamsStillDeliverEverything) {
    simcard_set_speed(1000.0);
    PcmPtr out = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 2));
    std::vector<uint8_t> buf(1024 * 2);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(0, pcm_write(out.get(), buf.data(), static_cast<unsigned>(buf.size())));
    // Reads of a whole buffer, as the capture workers do.
    PcmPtr in = open_pcm(0, 0, PCM_IN, make_config(1, 48000, 512, 2));
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(0, pcm_read(in.get(), buf.data(), static_cast<unsigned>(buf.size())));
    EXPECT_EQ(8u * buf.size(), stream_info(0).bytes_written);
    EXPECT_EQ(8u * buf.size(), stream_info(1).bytes_read);
}

using Waits = SimTest;

// Waiting for something that has not happened is a timeout, not an error. This includes a stream
// number that doesn't exist yet, so a test may wait for a stream before another thread opens it.
TEST_F(Waits, TimeOutWithEtimedout) {
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_writes(0, 0, 1, 0));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_reads(0, 0, 1, 1));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_streams(1, 1));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_closed(0, 1));
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 2));
    // With a stream open the card isn't idle, and stream 0 now exists but has not been closed.
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_idle(1));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_closed(0, 1));
}

// ctest-label: threads
TEST_F(Waits, EndOnEventsFromAnotherThread) {
    std::thread worker([] {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
        std::vector<uint8_t> buf(1024 * 4 * 2);
        for (int i = 0; i < 20; ++i)
            pcm_write(p.get(), buf.data(), static_cast<unsigned>(buf.size()));
    });
    EXPECT_EQ(0, simcard_wait_streams(1, 5000));
    EXPECT_EQ(0, simcard_wait_writes(0, 0, 20, 5000));
    EXPECT_EQ(0, simcard_wait_closed(0, 5000));
    EXPECT_EQ(0, simcard_wait_idle(5000));
    worker.join();
    // The write count stays readable after the stream is closed and the worker has ended.
    EXPECT_EQ(20u, stream_info(0).writes);
}

// ctest-label: threads
TEST_F(Waits, ObservationIsSafeWhileAWorkerWrites) {
    // The worker uses this flag and the loop below ends it. It is captured by reference, so the
    // join has to come before the flag goes out of scope.
    std::atomic<bool> run{true};
    std::thread worker([&] {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_config(1, 48000, 1024, 4));
        std::vector<uint8_t> buf(512);
        while (run.load()) pcm_write(p.get(), buf.data(), static_cast<unsigned>(buf.size()));
    });
    // Makes sure the worker is really writing, so the queries below overlap with its calls.
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 10, 5000));
    // The results are deliberately not checked, since they change while the worker runs. The loop
    // exists to run the queries side by side with writes, where a crash or a race detector would
    // reveal missing locking.
    for (int i = 0; i < 100; ++i) {
        simcard_stream s{};
        simcard_stream_get(0, &s);
        uint8_t b[16];
        simcard_stream_data(0, 0, b, sizeof b);
        (void)simcard_open_pcms();
    }
    run = false;
    worker.join();
    // The exact number depends on timing. Only the ten writes already waited for are certain.
    EXPECT_GE(stream_info(0).writes, 10u);
}

// ---- calls that crash the real library -----------------------------------

// ctest-label: death
using CrashContracts = SimTest;

TEST_F(CrashContracts, NullHandlesThatCrashTinyalsaStopTheProcess) {
    // The threadsafe style runs the death test in a freshly started process instead of a plain
    // fork, which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is a regular expression matched against the error output, so the parentheses are
    // escaped.
    EXPECT_DEATH(pcm_close(nullptr), "pcm_close\\(NULL\\) crashes the real tinyalsa");
    EXPECT_DEATH(pcm_is_ready(nullptr), "pcm_is_ready");
    EXPECT_DEATH(mixer_get_name(nullptr), "mixer_get_name");
}

}  // namespace
