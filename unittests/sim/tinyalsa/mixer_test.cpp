// The simulated card's controls as tinyalsa's mixer calls see them: their
// shapes, selection by number and name, writes, and the journal of writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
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

// ---- control shapes ------------------------------------------------------

struct IntShape {
    const char *name;
    // How many values the control holds, each written and read by its own index; 2 for the
    // two-channel "TX_DEC0 Volume".
    unsigned values;
    int min;
    // The top of the range, itself a legal value: the test writes it and expects it back.
    int max;
};

class IntegerControls : public SimTest, public ::testing::WithParamInterface<IntShape> {};

// After type, count and range, each value is driven to the maximum and read back. For "TX_DEC0
// Volume" that means 124 at index 0 and then at index 1, so a control that reported two values but
// stored one would fail on the second pass.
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

// gtest takes only letters, digits and underscores in a case's name, while control names such as
// "TX_DEC0 Volume" contain a space, so each passes through test_name. Two entries in one list must
// not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Codec, IntegerControls,
                         ::testing::Values(IntShape{"TX_DEC0 Volume", 2, 0, 124},
                                           IntShape{"ADC2 Volume", 1, 0, 20},
                                           IntShape{"TFA_CHIP_SELECTOR", 1, 0, 2}),
                         [](const auto &info) { return test_name(info.param.name); });

struct EnumShape {
    const char *name;
    // Items the control has to offer. It may offer others besides, and the order here is not
    // compared with the control's.
    std::vector<std::string> must_have;
};

class EnumeratedControls : public SimTest, public ::testing::WithParamInterface<EnumShape> {};

// The item list is read through the handle first, then each required item is selected by its
// string. The read-back goes through enum_of, which takes the control's name and not this handle,
// so it shows what was stored and not merely what the call returned.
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
    // Item numbers run from 0 to n - 1; n itself has no string, which is what lets a caller stop
    // there.
    EXPECT_EQ(nullptr, mixer_ctl_get_enum_string(ctl, n));
    for (const std::string &item : shape.must_have) {
        EXPECT_NE(items.end(), std::find(items.begin(), items.end(), item)) << item;
        EXPECT_EQ(0, mixer_ctl_set_enum_by_string(ctl, item.c_str())) << item;
        EXPECT_EQ(item, enum_of(shape.name));
    }
    // An enumeration has no integer range. The negative error code comes back in place of a bound,
    // so a caller has to look at the type before using the result as a number.
    EXPECT_EQ(-EINVAL, mixer_ctl_get_range_min(ctl));
    EXPECT_EQ(-EINVAL, mixer_ctl_get_range_max(ctl));
}

// The handle-based tests further down use "TX DMIC MUX0" and "TX_CDC_DMA_TX_3 Channels" by item
// number as well, so changing those two controls on the card affects more than this list.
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

class BooleanControls : public SimTest, public ::testing::WithParamInterface<const char *> {};

// The first read expects the switch to be off, so the case depends on no earlier test having left
// it on. Writing 5 then has to read back as 1.
TEST_P(BooleanControls, AreSingleSwitches) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), GetParam());
    ASSERT_NE(nullptr, ctl);
    EXPECT_EQ(MIXER_CTL_TYPE_BOOL, mixer_ctl_get_type(ctl));
    EXPECT_EQ(1u, mixer_ctl_get_num_values(ctl));
    EXPECT_EQ(0, mixer_ctl_get_value(ctl, 0));
    // BOOL stores v != 0, as tinyalsa does.
    EXPECT_EQ(0, mixer_ctl_set_value(ctl, 0, 5));
    EXPECT_EQ(1, mixer_ctl_get_value(ctl, 0));
    // Selecting by string is refused even for text that looks like a legal switch value; the type
    // decides, not the content.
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

// Walks the numbers 0 to n - 1 and looks each control up again by its own name, comparing handles.
// Two controls with one name would fail here, because the lookup can return just one of them.
TEST_F(ControlSelection, NumbersFollowListOrderAndStopAtTheCount) {
    MixerPtr m(mixer_open(0));
    const unsigned n = mixer_get_num_ctls(m.get());
    // Keeps the loop from passing on an empty or nearly empty control list.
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

// Each refused string differs from a real name in one respect: letter case, a missing last letter,
// a trailing space. A prefix match or a trimmed comparison would let one of them through.
TEST_F(ControlSelection, ByNameIsExactAndCaseSensitive) {
    MixerPtr m(mixer_open(0));
    EXPECT_NE(nullptr, mixer_get_ctl_by_name(m.get(), "ADC2 Volume"));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(m.get(), "adc2 volume"));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(m.get(), "ADC2 Volum"));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(m.get(), "ADC2 Volume "));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(m.get(), ""));
    // A numeral is treated as a name, not as a control number, though control 5 exists on a card
    // with more than 40 controls.
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(m.get(), "5"));
}

// Numbers are positions in the list, so removing control 0 makes the former control 1 the new
// control 0. Code that stores numbers across such a change would address the wrong control; names
// stay valid.
TEST_F(ControlSelection, RemovedControlShiftsLaterNumbers) {
    MixerPtr before(mixer_open(0));
    // Copied into strings because the mixer that supplied these names is closed before they are
    // compared.
    const std::string second = mixer_ctl_get_name(mixer_get_ctl(before.get(), 1));
    const std::string first = mixer_ctl_get_name(mixer_get_ctl(before.get(), 0));
    before.reset();
    ASSERT_EQ(0, simcard_remove_control(0, first.c_str()));
    // A second removal finds nothing under that name and reports it, so removal is not silently
    // repeatable.
    EXPECT_EQ(-ENOENT, simcard_remove_control(0, first.c_str()));
    MixerPtr after(mixer_open(0));
    EXPECT_EQ(second, mixer_ctl_get_name(mixer_get_ctl(after.get(), 0)));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(after.get(), first.c_str()));
}

// ---- the shared control table --------------------------------------------

using SharedTable = SimTest;

// Opens two mixers on one card and compares them control by control. The names are compared as
// pointers, not as text, which holds only while both mixers refer to one table.
TEST_F(SharedTable, MixersOpenTogetherSeeTheSameControlsAndValues) {
    MixerPtr a(mixer_open(0));
    MixerPtr b(mixer_open(0));
    const unsigned n = mixer_get_num_ctls(a.get());
    ASSERT_EQ(n, mixer_get_num_ctls(b.get()));
    for (unsigned i = 0; i < n; ++i) {
        mixer_ctl *x = mixer_get_ctl(a.get(), i);
        mixer_ctl *y = mixer_get_ctl(b.get(), i);
        // One table for both: the same description, not a copy of it.
        EXPECT_EQ(mixer_ctl_get_name(x), mixer_ctl_get_name(y)) << i;
        EXPECT_EQ(mixer_ctl_get_type(x), mixer_ctl_get_type(y)) << i;
        EXPECT_EQ(mixer_ctl_get_num_values(x), mixer_ctl_get_num_values(y)) << i;
    }
    // Unlike the control names, the card's name is compared by its text, so each mixer may hold
    // its own copy.
    EXPECT_STREQ(mixer_get_name(a.get()), mixer_get_name(b.get()));
    // Values are the card's: a write through one is read through the other.
    mixer_ctl *x = mixer_get_ctl_by_name(a.get(), "ADC2 Volume");
    mixer_ctl *y = mixer_get_ctl_by_name(b.get(), "ADC2 Volume");
    ASSERT_EQ(0, mixer_ctl_set_value(x, 0, 7));
    EXPECT_EQ(7, mixer_ctl_get_value(y, 0));
    // Closing one leaves the other's handles whole.
    a.reset();
    EXPECT_STREQ("ADC2 Volume", mixer_ctl_get_name(y));
    EXPECT_EQ(7, mixer_ctl_get_value(y, 0));
    // Only b is still open; the count would be 2 if closing a had not been noted.
    EXPECT_EQ(1u, simcard_open_mixers());
}

// Follows one removal through three mixers: one that had already read the item names, one opened
// before the removal that had not, and one opened after it. The first two keep the old numbering
// and get errors from the card, while the third sees the shorter list.
TEST_F(SharedTable, ARemovalLeavesAnOpenMixerItsHandlesAndFailsTheRemovedAsTheKernelDoes) {
    MixerPtr open(mixer_open(0));
    const unsigned n = mixer_get_num_ctls(open.get());
    mixer_ctl *mux = mixer_get_ctl_by_name(open.get(), "TX DMIC MUX0");
    mixer_ctl *gain = mixer_get_ctl_by_name(open.get(), "ADC2 Volume");
    const char *mux_name = mixer_ctl_get_name(mux);
    // n stands for "not found", as the valid numbers end at n - 1.
    unsigned mux_index = n;
    for (unsigned i = 0; i < n; ++i)
        if (mixer_get_ctl(open.get(), i) == mux) mux_index = i;
    // Covers two conditions at once: the control was found, and another one follows it, which the
    // numbering check at the end needs.
    ASSERT_LT(mux_index, n - 1);
    const std::string next = mixer_ctl_get_name(mixer_get_ctl(open.get(), mux_index + 1));
    // Item names are read per handle: by this one now, by the other's not yet.
    MixerPtr other(mixer_open(0));
    mixer_ctl *other_mux = mixer_get_ctl_by_name(other.get(), "TX DMIC MUX0");
    // This read must come before the removal, since it is what gives this handle its item names in
    // the 2.0 era. Item 2 is "DMIC1", after "ZERO" and "DMIC0".
    EXPECT_STREQ("DMIC1", mixer_ctl_get_enum_string(mux, 2));
    ASSERT_EQ(0, simcard_remove_control(0, "TX DMIC MUX0"));

    // The open mixer: same count, numbering, handles and name pointers.
    EXPECT_EQ(n, mixer_get_num_ctls(open.get()));
    EXPECT_EQ(mux, mixer_get_ctl(open.get(), mux_index));
    EXPECT_EQ(mux, mixer_get_ctl_by_name(open.get(), "TX DMIC MUX0"));
    // Compares addresses: a pointer obtained before the removal must still be the one handed out.
    EXPECT_EQ(mux_name, mixer_ctl_get_name(mux));
    EXPECT_STREQ("TX DMIC MUX0", mux_name);
    EXPECT_STREQ("DMIC1", mixer_ctl_get_enum_string(mux, 2));
    // Legacy read the names at open; 2.0 asks the kernel at the first use,
    // which now fails.
    const bool legacy = simcard_get_era() == SIMCARD_ERA_LEGACY;
    errno = 0;
    EXPECT_STREQ(legacy ? "DMIC1" : nullptr, mixer_ctl_get_enum_string(other_mux, 2));
    EXPECT_EQ(legacy ? 0 : ENOENT, errno);
    errno = 0;
    // In the legacy era the string is found among the names already held, and the write itself
    // then fails with -1. In 2.0 no names could be read, so the string matches nothing and the
    // answer is -EINVAL. Both leave ENOENT in errno.
    EXPECT_EQ(legacy ? -1 : -EINVAL, mixer_ctl_set_enum_by_string(other_mux, "DMIC1"));
    EXPECT_EQ(ENOENT, errno);
    other.reset();
    // The removed control's reads and writes fail; the journal shows the write.
    const size_t mark = simcard_journal_size();
    for (const auto &call : std::vector<std::function<int()>>{
             [&] { return mixer_ctl_get_value(mux, 0); },
             [&] { return mixer_ctl_set_value(mux, 0, 1); },
             [&] { return mixer_ctl_set_enum_by_string(mux, "DMIC1"); }}) {
        // A successful call need not clear errno, so it is zeroed before each call; otherwise
        // ENOENT from the previous one could satisfy the check.
        errno = 0;
        EXPECT_EQ(-1, call());
        EXPECT_EQ(ENOENT, errno);
    }
    // Three calls but two entries: the read is not journaled, while both failed writes are.
    ASSERT_EQ(mark + 2, simcard_journal_size());
    simcard_ctl_write w{};
    ASSERT_EQ(0, simcard_journal_get(mark, &w));
    EXPECT_STREQ("TX DMIC MUX0", w.control);
    EXPECT_EQ(-1, w.result);
    // The others still write through it, to the card.
    ASSERT_EQ(0, mixer_ctl_set_value(gain, 0, 9));
    int value = 0;
    // Asks the card directly by name, bypassing the mixer that made the write.
    ASSERT_EQ(0, simcard_ctl_value(0, "ADC2 Volume", 0, &value));
    EXPECT_EQ(9, value);

    // A mixer opened later has the shorter list; the control after the
    // removed one takes its number.
    MixerPtr later(mixer_open(0));
    EXPECT_EQ(n - 1, mixer_get_num_ctls(later.get()));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(later.get(), "TX DMIC MUX0"));
    EXPECT_EQ(next, mixer_ctl_get_name(mixer_get_ctl(later.get(), mux_index)));
    EXPECT_EQ(9, mixer_ctl_get_value(mixer_get_ctl_by_name(later.get(), "ADC2 Volume"), 0));
    // The later mixer must not depend on the older table, whose last user is closed here.
    open.reset();
    EXPECT_STREQ(next.c_str(), mixer_ctl_get_name(mixer_get_ctl(later.get(), mux_index)));
}

// The refusal is set and lifted while the handle is open, and takes effect on the next write both
// times. It is therefore looked up at the write and not fixed when the mixer opens.
TEST_F(SharedTable, RefusedWritesApplyToMixersAlreadyOpen) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *gain = mixer_get_ctl_by_name(m.get(), "ADC2 Volume");
    ASSERT_EQ(0, simcard_refuse_writes(0, "ADC2 Volume", 1));
    errno = 0;
    EXPECT_EQ(-1, mixer_ctl_set_value(gain, 0, 3));
    EXPECT_EQ(EPERM, errno);
    ASSERT_EQ(0, simcard_refuse_writes(0, "ADC2 Volume", 0));
    EXPECT_EQ(0, mixer_ctl_set_value(gain, 0, 3));
    EXPECT_EQ(3, mixer_ctl_get_value(gain, 0));
}

// Runs once for a replaced card and once for a full reset. In both, the old handle still gives its
// name but its writes fail with ENODEV, while a freshly opened mixer works on the new card.
TEST_F(SharedTable, ANewCardOrAResetLeavesOldHandlesReadableButDetached) {
    for (const bool reset : {false, true}) {
        MixerPtr m(mixer_open(0));
        mixer_ctl *gain = mixer_get_ctl_by_name(m.get(), "ADC2 Volume");
        // Puts a recognisable value on the old card; finding 5 on the new one below would mean the
        // old state had been carried over.
        ASSERT_EQ(0, mixer_ctl_set_value(gain, 0, 5));
        if (reset) simcard_reset();
        else ASSERT_EQ(0, simcard_set_card(0, "other-card"));
        EXPECT_STREQ("ADC2 Volume", mixer_ctl_get_name(gain)) << reset;
        errno = 0;
        EXPECT_EQ(-1, mixer_ctl_set_value(gain, 0, 6)) << reset;
        EXPECT_EQ(ENODEV, errno) << reset;
        MixerPtr fresh(mixer_open(0));
        EXPECT_STREQ(reset ? SIMCARD_CARD_NAME : "other-card", mixer_get_name(fresh.get()));
        EXPECT_STREQ(SIMCARD_CARD_NAME, mixer_get_name(m.get())) << "the name it opened with";
        mixer_ctl *fresh_gain = mixer_get_ctl_by_name(fresh.get(), "ADC2 Volume");
        EXPECT_NE(5, mixer_ctl_get_value(fresh_gain, 0)) << "the new card's own value";
        // Restores the default card for the second round, which expects its mixer to open under
        // SIMCARD_CARD_NAME and not under "other-card".
        simcard_reset();
    }
}

// The neutral answer depends on the return type: null for a pointer, 0 for an unsigned count,
// -EINVAL for a signed result.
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

// Begins from "DMIC2" and not from the first item, so that a failed lookup falling back to item 0
// would show in the final check.
TEST_F(ControlWrites, EnumByUnknownItemIsRefusedAndChangesNothing) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), "TX DMIC MUX0");
    ASSERT_EQ(0, mixer_ctl_set_enum_by_string(ctl, "DMIC2"));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_enum_by_string(ctl, "DMIC9"));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_enum_by_string(ctl, "dmic1"));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_enum_by_string(ctl, ""));
    EXPECT_EQ("DMIC2", enum_of("TX DMIC MUX0"));
}

// Four items give the numbers 0 to 3, and 2 selects "Three". The item count is the first number
// too high and -1 the first too low; both fail with -1, where an unknown string gives -EINVAL.
TEST_F(ControlWrites, EnumByIndexSelectsThatItemAndRefusesOutOfRange) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), "TX_CDC_DMA_TX_3 Channels");
    const int items = static_cast<int>(mixer_ctl_get_num_enums(ctl));
    ASSERT_EQ(0, mixer_ctl_set_value(ctl, 0, 2));
    EXPECT_EQ("Three", enum_of("TX_CDC_DMA_TX_3 Channels"));
    EXPECT_EQ(-1, mixer_ctl_set_value(ctl, 0, items));
    EXPECT_EQ(-1, mixer_ctl_set_value(ctl, 0, -1));
    EXPECT_EQ(2, mixer_ctl_get_value(ctl, 0));
}

// The range is 0 to 20, so 21 and -1 are the nearest values outside it. They are refused and not
// clamped: the 8 written before stays.
TEST_F(ControlWrites, IntegerOutsideItsRangeIsRefused) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), "ADC2 Volume");
    ASSERT_EQ(0, mixer_ctl_set_value(ctl, 0, 8));
    EXPECT_EQ(-1, mixer_ctl_set_value(ctl, 0, 21));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, mixer_ctl_set_value(ctl, 0, -1));
    EXPECT_EQ(8, value_of("ADC2 Volume"));
}

TEST_F(ControlWrites, IndexBeyondTheValueCountIsRefused) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *stereo = mixer_get_ctl_by_name(m.get(), "TX_DEC0 Volume");
    // Two values have the indexes 0 and 1. A bad index returns -EINVAL itself, unlike a bad value,
    // which returns -1 and sets errno.
    EXPECT_EQ(-EINVAL, mixer_ctl_set_value(stereo, 2, 62));
    EXPECT_EQ(-EINVAL, mixer_ctl_get_value(stereo, 2));
    ASSERT_EQ(0, mixer_ctl_set_value(stereo, 1, 62));
    EXPECT_EQ(62, value_of("TX_DEC0 Volume", 1));
    // Shows that writing index 1 left index 0 alone.
    EXPECT_NE(62, value_of("TX_DEC0 Volume", 0));
}

// Covers writes by string, by item number and by integer, then lifts the refusal on one control to
// show that it works again through the same handle.
TEST_F(ControlWrites, ARefusingControlFailsEveryWriteAsReadOnlyAndKeepsItsValue) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *mux = mixer_get_ctl_by_name(m.get(), "TX DMIC MUX0");
    mixer_ctl *volume = mixer_get_ctl_by_name(m.get(), "TX_DEC0 Volume");
    ASSERT_EQ(0, mixer_ctl_set_enum_by_string(mux, "DMIC2"));
    ASSERT_EQ(0, simcard_refuse_writes(0, "TX DMIC MUX0", 1));
    ASSERT_EQ(0, simcard_refuse_writes(0, "TX_DEC0 Volume", 1));
    errno = 0;
    EXPECT_EQ(-1, mixer_ctl_set_enum_by_string(mux, "DMIC1"));
    EXPECT_EQ(EPERM, errno);
    // The string is matched before any write is tried, so this error wins over the refusal.
    EXPECT_EQ(-EINVAL, mixer_ctl_set_enum_by_string(mux, "DMIC9")) << "an unknown item is refused as such";
    errno = 0;
    EXPECT_EQ(-1, mixer_ctl_set_value(mux, 0, 1));
    EXPECT_EQ(EPERM, errno);
    const int volume_before = value_of("TX_DEC0 Volume");
    // Picks a value in range that differs from the current one: 61 if the control holds 62,
    // otherwise 62. A write that got through would then be visible.
    EXPECT_EQ(-1, mixer_ctl_set_value(volume, 0, volume_before == 62 ? 61 : 62));
    EXPECT_EQ("DMIC2", enum_of("TX DMIC MUX0"));
    EXPECT_EQ(volume_before, value_of("TX_DEC0 Volume"));
    ASSERT_EQ(0, simcard_refuse_writes(0, "TX DMIC MUX0", 0));
    EXPECT_EQ(0, mixer_ctl_set_enum_by_string(mux, "DMIC1"));
    EXPECT_EQ(-ENOENT, simcard_refuse_writes(0, "No Such Control", 1));
}

TEST_F(ControlWrites, StringsOnlyGoToEnumerations) {
    MixerPtr m(mixer_open(0));
    EXPECT_EQ(-EINVAL,
              mixer_ctl_set_enum_by_string(mixer_get_ctl_by_name(m.get(), "ADC2 Volume"), "ZERO"));
}

TEST_F(ControlWrites, ByteControlStoresTheLowEightBits) {
    MixerPtr m(mixer_open(0));
    // Found by type, so the test does not depend on a name. The loop runs to the end, leaving the
    // last byte control if there are several.
    mixer_ctl *bytes = nullptr;
    for (unsigned i = 0; i < mixer_get_num_ctls(m.get()); ++i)
        if (mixer_ctl_get_type(mixer_get_ctl(m.get(), i)) == MIXER_CTL_TYPE_BYTE)
            bytes = mixer_get_ctl(m.get(), i);
    ASSERT_NE(nullptr, bytes);
    ASSERT_EQ(0, mixer_ctl_set_value(bytes, 0, 0x1234));
    // 0x1234 & 0xff is 0x34: the upper bits are dropped and the write still succeeds, unlike an
    // integer control given a value out of range.
    EXPECT_EQ(0x34, mixer_ctl_get_value(bytes, 0));
}

TEST_F(ControlWrites, JournalRecordsEveryCallInOrder) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *mux = mixer_get_ctl_by_name(m.get(), "TX DMIC MUX0");
    mixer_ctl *vol = mixer_get_ctl_by_name(m.get(), "TX_DEC0 Volume");
    const int vol_before = value_of("TX_DEC0 Volume");
    const int dmic1 = 2;  // items: ZERO, DMIC0, DMIC1, ...
    // Checks the hard-coded item number against the card, so a changed item list fails here and
    // not in the journal comparison below.
    ASSERT_STREQ("DMIC1", mixer_ctl_get_enum_string(mux, dmic1));

    mixer_ctl_set_enum_by_string(mux, "DMIC1");
    mixer_ctl_set_value(vol, 0, 62);
    mixer_ctl_set_value(vol, 1, 62);
    // The return values are ignored on purpose of this check: the journal entries carry the
    // results, including the one for this unknown item.
    mixer_ctl_set_enum_by_string(mux, "NOPE");

    const auto j = journal();
    ASSERT_EQ(4u, j.size());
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
    // Each index has its own old value. This entry still shows vol_before although index 0 was
    // already changed to 62, and it relies on both channels starting out equal.
    expect(j[2], "TX_DEC0 Volume", 1, vol_before, 62, 0);
    // An unknown string has no item number to log, so the new value repeats the old one, here 2
    // and 2, and the result carries the error.
    expect(j[3], "TX DMIC MUX0", 0, dmic1, dmic1, -EINVAL);

    simcard_journal_clear();
    EXPECT_EQ(0u, simcard_journal_size());
    simcard_ctl_write w{};
    EXPECT_EQ(-ENOENT, simcard_journal_get(0, &w));
}

// Writes "TFA_CHIP_SELECTOR" n times: 0, 1, 2, 0, 1, ...
void write_selector(unsigned n) {
    MixerPtr m(mixer_open(0));
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), "TFA_CHIP_SELECTOR");
    // ASSERT_EQ needs a function returning void and leaves only this helper when it fails; the
    // calling test carries on.
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(0, mixer_ctl_set_value(ctl, 0, static_cast<int>(i % 3)));
}

// The size counts all writes since the last clear, not the entries kept. With a limit of 5 and 8
// writes, entries 3 to 7 remain, and asking for 2 or 8 gives -ENOENT.
TEST_F(ControlWrites, JournalHoldsTheLastEntriesUnderTheirNumbers) {
    simcard_set_journal_limit(5);
    write_selector(8);
    EXPECT_EQ(8u, simcard_journal_size());
    EXPECT_EQ(3u, simcard_journal_first());
    simcard_ctl_write w{};
    EXPECT_EQ(-ENOENT, simcard_journal_get(2, &w));
    for (size_t i = 3; i < 8; ++i) {
        ASSERT_EQ(0, simcard_journal_get(i, &w)) << i;
        EXPECT_EQ(static_cast<int>(i % 3), w.new_value) << i;
    }
    EXPECT_EQ(-ENOENT, simcard_journal_get(8, &w));
    // A lower limit drops the oldest at once; clearing numbers from 0 again.
    simcard_set_journal_limit(2);
    // 8 writes less the 2 kept makes 6 the oldest number left; the size stays at 8.
    EXPECT_EQ(6u, simcard_journal_first());
    EXPECT_EQ(8u, simcard_journal_size());
    simcard_journal_clear();
    EXPECT_EQ(0u, simcard_journal_size());
    EXPECT_EQ(0u, simcard_journal_first());
    write_selector(1);
    ASSERT_EQ(0, simcard_journal_get(0, &w));
    EXPECT_EQ(0, w.new_value);
}

// 2050 writes at a limit of 2048 push out entries 0 and 1, so the first is 2. The first round then
// sets the limit to 1, and the second passes only if the reset restored both the limit and the
// numbering.
TEST_F(ControlWrites, JournalLimitIs2048ByDefaultAndAfterAReset) {
    for (int round = 0; round < 2; ++round) {
        write_selector(2050);
        EXPECT_EQ(2050u, simcard_journal_size()) << round;
        EXPECT_EQ(2u, simcard_journal_first()) << round;
        simcard_set_journal_limit(1);
        simcard_reset();
    }
}

TEST_F(ControlWrites, ValueQueriesRefuseUnknownNamesAndNonEnums) {
    int v = 0;
    char buf[32];
    EXPECT_EQ(-ENOENT, simcard_ctl_value(0, "No Such Control", 0, &v));
    // A card that does not exist is answered like an unknown control.
    EXPECT_EQ(-ENOENT, simcard_ctl_value(1, "ADC2 Volume", 0, &v));
    EXPECT_EQ(-ENOENT, simcard_ctl_enum_value(0, "No Such Control", buf, sizeof buf));
    EXPECT_EQ(-EINVAL, simcard_ctl_enum_value(0, "ADC2 Volume", buf, sizeof buf));
}

TEST_F(ControlWrites, FailingMixerOpenGivesNullWithEnoent) {
    simcard_fail_mixer_open(0, 1);
    errno = 0;
    // A failed mixer open returns no handle at all, so there is nothing to close.
    EXPECT_EQ(nullptr, mixer_open(0));
    EXPECT_EQ(ENOENT, errno);
    simcard_fail_mixer_open(0, 0);
    MixerPtr m(mixer_open(0));
    EXPECT_NE(nullptr, m);
    // The failed attempt counts as an open too.
    EXPECT_EQ(2u, simcard_mixer_opens(0));
}

}  // namespace
