// set_widgets against the simulated card: control selection, value kinds,
// the standard error texts, and that a failing pair never stops the list.
#include <tinyalsa/asoundlib.h>

#include <climits>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "common/handles.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"
#include "support/sim_records.h"
#include "kit/stderr_capture.h"

namespace {

// Runs set_widgets on literal control and value lists and judges it by what it prints to standard
// error, what the simulated card journals, what values the card then holds and what is logged. The
// fixture opens card 0 and then clears the journal, so a test starts with no writes of its own
// recorded. The apply helpers capture standard error around one call and hand the text back for an
// exact comparison. A test that first puts a control into a known state goes through the same
// helpers, so where it later counts writes or log lines it clears those records in between.
constexpr char kTag[] = "audio_engineer_test";
// The texts carry their own newline, so several failures are expected by joining the constants in
// list order. Captures are compared whole, which makes surplus output fail as well.
constexpr char kInvalidControl[] = "Invalid mixer control\n";
constexpr char kInvalidValue[] = "Error: invalid value\n";
constexpr char kInvalidEnum[] = "Error: invalid enum value\n";
constexpr char kOnlyEnum[] = "Error: only enum types can be set with strings\n";

// Both parameters are std::string, so for a null pointer the caller passes the text "(null)";
// building the string from nullptr would be undefined.
LogLine pair_line(const std::string &control, const std::string &value) {
    return log_d(kTag, "echo test set_widgets() parms1 = " + control + ",parms2 = " + value + "\n");
}

// INT_MIN keeps a read that stored nothing from passing for a plausible control value. EXPECT is
// used because the ASSERT macros return without a value and do not compile in a function that
// returns int.
int value_of(const char *control, unsigned int index = 0) {
    int value = INT_MIN;
    EXPECT_EQ(0, simcard_ctl_value(0, control, index, &value)) << control;
    return value;
}

std::string item_of(const char *control) {
    // Zero-filled, so the returned string is terminated even if the read stores nothing.
    char item[128] = {};
    EXPECT_EQ(0, simcard_ctl_enum_value(0, control, item, sizeof item)) << control;
    return item;
}

class ControlWriterTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        mixer_.reset(mixer_open(0));
        // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use
        // mixer_ without checking it again.
        ASSERT_NE(nullptr, mixer_);
        // From here on, journal entry 0 is the first write the test itself causes.
        simcard_journal_clear();
    }
    void TearDown() override {
        // Left to the member's destructor, the mixer would be released only after
        // SimTest::TearDown; resetting it here keeps the reverse of the set-up order.
        mixer_.reset();
        SimTest::TearDown();
    }

    // Applies `pairs`, returning what went to standard error meanwhile.
    std::string apply(const std::vector<widget> &pairs) {
        // A widget holds pointers, not copies of the text. Computed strings passed through c_str()
        // therefore live in named locals that outlast the call.
        return apply(pairs.data(), static_cast<int>(pairs.size()));
    }
    // Takes pointer and count separately, so a test can pass a count shorter than the array, a
    // negative one, or a null list.
    std::string apply(const widget *pairs, int count) {
        StderrCapture err;
        set_widgets(mixer_.get(), pairs, count);
        return err.text();
    }
    // Gives null for a name the card lacks, which the numbered-control tests use to rule out a
    // match by name.
    mixer_ctl *ctl(const char *name) { return mixer_get_ctl_by_name(mixer_.get(), name); }

    MixerHandle mixer_;
};

// ---- numbers ---------------------------------------------------------------

using ControlWriterNumber = ControlWriterTest;

// The two preconditions pin the card's shape: with two values, the single pair "62" must become a
// write at index 0 followed by one at index 1.
TEST_F(ControlWriterNumber, StereoIntegerControlGetsTheValueOnBothChannels) {
    ASSERT_EQ(MIXER_CTL_TYPE_INT, mixer_ctl_get_type(ctl("TX_DEC0 Volume")));
    ASSERT_EQ(2u, mixer_ctl_get_num_values(ctl("TX_DEC0 Volume")));

    EXPECT_EQ("", apply({{"TX_DEC0 Volume", "62"}}));

    const auto writes = sim::journal();
    ASSERT_EQ(2u, writes.size());
    for (unsigned int i = 0; i < 2; ++i) {
        EXPECT_STREQ("TX_DEC0 Volume", writes[i].control);
        EXPECT_EQ(i, writes[i].index);
        EXPECT_EQ(62, writes[i].new_value);
        EXPECT_EQ(0, writes[i].result);
        EXPECT_EQ(62, value_of("TX_DEC0 Volume", i));
    }
}

TEST_F(ControlWriterNumber, BooleanSwitchIsSetByNumber) {
    ASSERT_EQ(MIXER_CTL_TYPE_BOOL, mixer_ctl_get_type(ctl("TX_AIF1_CAP Mixer DEC0")));
    EXPECT_EQ("", apply({{"TX_AIF1_CAP Mixer DEC0", "1"}}));
    EXPECT_EQ(1, value_of("TX_AIF1_CAP Mixer DEC0"));
    // Going back to 0 after the 1 was seen shows that 0 is really written and not just the state
    // the switch started in.
    EXPECT_EQ("", apply({{"TX_AIF1_CAP Mixer DEC0", "0"}}));
    EXPECT_EQ(0, value_of("TX_AIF1_CAP Mixer DEC0"));
}

TEST_F(ControlWriterNumber, EnumeratedControlTakesTheNumberAsItemIndex) {
    mixer_ctl *mux = ctl("TX DMIC MUX0");
    ASSERT_EQ(MIXER_CTL_TYPE_ENUM, mixer_ctl_get_type(mux));
    // Index 2 needs at least three items.
    ASSERT_GT(mixer_ctl_get_num_enums(mux), 2u);
    // The item's text is read from the card, so the expectation does not depend on how the card
    // orders its items.
    const std::string item2 = mixer_ctl_get_enum_string(mux, 2);

    EXPECT_EQ("", apply({{"TX DMIC MUX0", "2"}}));

    EXPECT_EQ(2, value_of("TX DMIC MUX0"));
    EXPECT_EQ(item2, item_of("TX DMIC MUX0"));
}

TEST_F(ControlWriterNumber, FirstRefusedValueStopsThatControlOnly) {
    mixer_ctl *volume = ctl("TX_DEC0 Volume");
    ASSERT_EQ(2u, mixer_ctl_get_num_values(volume));
    ASSERT_EQ("", apply({{"TX_DEC0 Volume", "62"}}));
    simcard_journal_clear();
    // One above the maximum is the smallest number out of range at the top.
    const std::string too_loud = std::to_string(mixer_ctl_get_range_max(volume) + 1);

    EXPECT_EQ(kInvalidValue, apply({{"TX_DEC0 Volume", too_loud.c_str()}, {"ADC2 Volume", "8"}}));

    const auto writes = sim::journal();
    // The journal records refused attempts too. The two entries are the failed write at index 0
    // and the one write to ADC2 Volume; a third would mean that index 1 was tried. The first
    // control keeps 62 on both channels from the earlier call.
    ASSERT_EQ(2u, writes.size()) << "value 1 must not be tried after value 0 was refused";
    EXPECT_STREQ("TX_DEC0 Volume", writes[0].control);
    EXPECT_EQ(0u, writes[0].index);
    EXPECT_NE(0, writes[0].result);
    EXPECT_STREQ("ADC2 Volume", writes[1].control);
    EXPECT_EQ(62, value_of("TX_DEC0 Volume", 0));
    EXPECT_EQ(62, value_of("TX_DEC0 Volume", 1));
    EXPECT_EQ(8, value_of("ADC2 Volume"));
}

TEST_F(ControlWriterNumber, ItemIndexPastTheLastItemIsRefused) {
    ASSERT_EQ("", apply({{"TX DMIC MUX0", "DMIC2"}}));
    // With n items the valid indexes run from 0 to n - 1, so n is the first one refused. The
    // leading digit makes this a number, hence the invalid value text and not the enum one.
    const std::string past_last = std::to_string(mixer_ctl_get_num_enums(ctl("TX DMIC MUX0")));
    EXPECT_EQ(kInvalidValue, apply({{"TX DMIC MUX0", past_last.c_str()}}));
    EXPECT_EQ("DMIC2", item_of("TX DMIC MUX0"));
}

// atoi's reading: the leading decimal digits count, the rest is ignored.
struct NumberCase {
    const char *value;
    int expected;
};

class ControlWriterNumberText : public ControlWriterTest,
                                public ::testing::WithParamInterface<NumberCase> {};

TEST_P(ControlWriterNumberText, LeadingDigitsAreTheValue) {
    const std::vector<widget> pairs = {{"ADC2 Volume", GetParam().value}};
    EXPECT_EQ("", apply(pairs));
    EXPECT_EQ(GetParam().expected, value_of("ADC2 Volume"));
}

// "08" tells decimal from octal reading: with a base taken from the prefix, parsing would stop at
// the 8 and give 0. "12dB" and "3.9" stop at the first character that is not a digit, giving 12
// and 3.
INSTANTIATE_TEST_SUITE_P(Texts, ControlWriterNumberText,
                         ::testing::Values(NumberCase{"8", 8}, NumberCase{"08", 8},
                                           NumberCase{"12dB", 12}, NumberCase{"3.9", 3},
                                           NumberCase{"0", 0}));

// ---- strings ---------------------------------------------------------------

using ControlWriterString = ControlWriterTest;

TEST_F(ControlWriterString, EnumeratedControlIsSetByItemName) {
    EXPECT_EQ("", apply({{"TX DMIC MUX0", "DMIC1"}}));
    EXPECT_EQ("DMIC1", item_of("TX DMIC MUX0"));
    const auto writes = sim::journal();
    // An item name is written once for the control, unlike a number, which is written once per
    // value.
    ASSERT_EQ(1u, writes.size());
    EXPECT_STREQ("TX DMIC MUX0", writes[0].control);
    EXPECT_EQ(0, writes[0].result);
}

TEST_F(ControlWriterString, StringOnIntegerControlIsRefusedAndTheNextPairApplied) {
    EXPECT_EQ(kOnlyEnum, apply({{"ADC2 Volume", "ZERO"}, {"TX DMIC MUX0", "DMIC2"}}));

    EXPECT_EQ("DMIC2", item_of("TX DMIC MUX0"));
    const auto writes = sim::journal();
    // A string on an integer control is turned down before the card is touched. That differs from
    // a number out of range, which reaches the card and is journaled with an error result.
    ASSERT_EQ(1u, writes.size()) << "nothing may be written to ADC2 Volume";
    EXPECT_STREQ("TX DMIC MUX0", writes[0].control);
}

// Values that do not start with a digit are item names, also when they read
// as numbers to a person.
class ControlWriterNonDigitValue : public ControlWriterTest,
                                   public ::testing::WithParamInterface<const char *> {};

TEST_P(ControlWriterNonDigitValue, IsAStringOnIntegerAndBooleanControls) {
    const char *value = GetParam();
    // The text is expected twice because the integer and the boolean control both refuse the
    // string and the second pair still runs.
    EXPECT_EQ(std::string(kOnlyEnum) + kOnlyEnum,
              apply({{"ADC2 Volume", value}, {"TX_AIF1_CAP Mixer DEC0", value}}));
    EXPECT_EQ(0u, simcard_journal_size());
}

// An enumerated control does accept strings, so the same values now fail in the item lookup and
// give the enum text instead. Setting DMIC3 first gives a known item that must survive the failed
// lookup.
TEST_P(ControlWriterNonDigitValue, MatchesNoItemOfAnEnumeratedControl) {
    ASSERT_EQ("", apply({{"TX DMIC MUX0", "DMIC3"}}));
    EXPECT_EQ(kInvalidEnum, apply({{"TX DMIC MUX0", GetParam()}}));
    EXPECT_EQ("DMIC3", item_of("TX DMIC MUX0"));
}

// atoi would read "-1", "+1" and " 1" as numbers, so these cases hold only while the first
// character alone decides between number and name. "dmic1" and "DMIC1 " miss a real item by case
// and by a trailing space.
INSTANTIATE_TEST_SUITE_P(Texts, ControlWriterNonDigitValue,
                         ::testing::Values("-1", "+1", " 1", "", "dmic1", "DMIC1 "));

// ---- control selection ------------------------------------------------------

using ControlWriterSelection = ControlWriterTest;

// A value every control of the card accepts.
std::string harmless_value(mixer_ctl *c) {
    // An integer range need not contain 0, so its minimum is used. For the other kinds "0" is off
    // for a switch and the first item for an enumeration.
    if (mixer_ctl_get_type(c) == MIXER_CTL_TYPE_INT)
        return std::to_string(mixer_ctl_get_range_min(c));
    return "0";
}

class ControlWriterNumberedControl : public ControlWriterTest,
                                     public ::testing::WithParamInterface<const char *> {};

// With a match by name ruled out, a write can only come from reading the text as a number. Numbers
// count from 0, as in mixer_get_ctl, and follow the leading digits: "05" and "5 Volume" both
// select 5.
TEST_P(ControlWriterNumberedControl, SelectsControlNumberFive) {
    ASSERT_EQ(nullptr, ctl(GetParam())) << "the card must not have a control of this name";
    mixer_ctl *fifth = mixer_get_ctl(mixer_.get(), 5);
    ASSERT_NE(nullptr, fifth);
    const std::string name = mixer_ctl_get_name(fifth);
    const std::string value = harmless_value(fifth);

    EXPECT_EQ("", apply({{GetParam(), value.c_str()}}));

    const auto writes = sim::journal();
    ASSERT_FALSE(writes.empty());
    // How many writes there are depends on how many values control 5 has, so the loop checks
    // whichever were made.
    for (const auto &w : writes) {
        EXPECT_EQ(name, w.control);
        EXPECT_EQ(0, w.result);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ControlWriterNumberedControl,
                         ::testing::Values("5", "05", "5 Volume"));

// 0 is a real control number, so it must not be treated as the sign of a failed parse.
TEST_F(ControlWriterSelection, FirstControlIsNumberZero) {
    mixer_ctl *first = mixer_get_ctl(mixer_.get(), 0);
    ASSERT_NE(nullptr, first);
    const std::string value = harmless_value(first);
    EXPECT_EQ("", apply({{"0", value.c_str()}}));
    ASSERT_GE(simcard_journal_size(), 1u);
    EXPECT_STREQ(mixer_ctl_get_name(first), sim::journal()[0].control);
}

// With n controls, n is the first invalid number. 4294967296 is 2 to the power 32 and would wrap
// to 0 in 32 bits, selecting the first control; the longer number does not fit 64 bits either.
TEST_F(ControlWriterSelection, NumberPastTheLastControlIsInvalid) {
    const std::string past_last = std::to_string(mixer_get_num_ctls(mixer_.get()));
    const std::vector<widget> pairs = {
        {past_last.c_str(), "0"}, {"99999999999999999999999", "0"}, {"4294967296", "0"}};
    EXPECT_EQ(std::string(kInvalidControl) + kInvalidControl + kInvalidControl, apply(pairs));
    EXPECT_EQ(0u, simcard_journal_size());
}

class ControlWriterUnknownName : public ControlWriterTest,
                                 public ::testing::WithParamInterface<const char *> {};

// atoi gives 0 for a text without leading digits, so an unknown name must be rejected before it is
// read as a number, or control 0 would be written. The single journal entry proves that nothing
// was.
TEST_P(ControlWriterUnknownName, IsInvalidAndTheNextPairApplied) {
    EXPECT_EQ(kInvalidControl, apply({{GetParam(), "1"}, {"ADC2 Volume", "8"}}));
    EXPECT_EQ(8, value_of("ADC2 Volume"));
    const auto writes = sim::journal();
    ASSERT_EQ(1u, writes.size());
    EXPECT_STREQ("ADC2 Volume", writes[0].control);
}

// The near misses differ from ADC2 Volume by case, by a space at either end, or by being just its
// beginning.
INSTANTIATE_TEST_SUITE_P(Names, ControlWriterUnknownName,
                         ::testing::Values("", "No Such Control", "adc2 volume", "ADC2 Volume ",
                                           " ADC2 Volume", "ADC2"));

// ---- the list --------------------------------------------------------------

using ControlWriterList = ControlWriterTest;

// The unknown control has its line as well, so logging does not depend on the control being found.
TEST_F(ControlWriterList, EveryPairIsLoggedInOrderBeforeItIsApplied) {
    const std::vector<widget> pairs = {
        {"TX_DEC0 Volume", "62"}, {"No Such Control", "1"}, {"TX DMIC MUX0", "DMIC1"}};
    EXPECT_EQ(kInvalidControl, apply(pairs));
    const std::vector<LogLine> expected = {pair_line("TX_DEC0 Volume", "62"),
                                           pair_line("No Such Control", "1"),
                                           pair_line("TX DMIC MUX0", "DMIC1")};
    EXPECT_EQ(expected, log_lines());
}

// Pairs two, three and four fail, each for another reason, and the texts come in that order. The
// second pair aims at the control the first one set, so DMIC1 still being there shows that a
// failed item name leaves the earlier value alone.
TEST_F(ControlWriterList, FailuresRollNothingBack) {
    const std::vector<widget> pairs = {{"TX DMIC MUX0", "DMIC1"},
                                       {"TX DMIC MUX0", "NOT_AN_ITEM"},
                                       {"ADC2 Volume", "ZERO"},
                                       {"Missing", "1"},
                                       {"TX_DEC0 Volume", "62"}};
    EXPECT_EQ(std::string(kInvalidEnum) + kOnlyEnum + kInvalidControl, apply(pairs));
    EXPECT_EQ("DMIC1", item_of("TX DMIC MUX0"));
    EXPECT_EQ(62, value_of("TX_DEC0 Volume", 0));
    EXPECT_EQ(62, value_of("TX_DEC0 Volume", 1));
}

TEST_F(ControlWriterList, CountLimitsThePairsApplied) {
    const widget pairs[] = {{"ADC2 Volume", "8"}, {"TX DMIC MUX0", "DMIC1"}};
    ASSERT_EQ("", apply({{"TX DMIC MUX0", "DMIC3"}}));
    // Setting DMIC3 was itself journaled and logged; without clearing, the single log line
    // expected below would not match.
    simcard_journal_clear();
    log_clear();

    EXPECT_EQ("", apply(pairs, 1));

    EXPECT_EQ(8, value_of("ADC2 Volume"));
    EXPECT_EQ("DMIC3", item_of("TX DMIC MUX0"));
    EXPECT_EQ(std::vector<LogLine>{pair_line("ADC2 Volume", "8")}, log_lines());
}

class ControlWriterNoCount : public ControlWriterTest, public ::testing::WithParamInterface<int> {};

// Both pairs would be logged if reached, and the second would also print an error, so reading even
// one of them shows up.
TEST_P(ControlWriterNoCount, DoesNothingAtAll) {
    const widget pairs[] = {{"ADC2 Volume", "8"}, {"Missing", "ZERO"}};
    EXPECT_EQ("", apply(pairs, GetParam()));
    EXPECT_EQ(0u, simcard_journal_size());
    EXPECT_TRUE(log_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Counts, ControlWriterNoCount, ::testing::Values(0, -1, INT_MIN));

// ---- missing pointers --------------------------------------------------------

using ControlWriterMissing = ControlWriterTest;

// Calls set_widgets directly because apply passes the fixture's mixer. One pair selects by name
// and one by number, so both ways of finding a control meet the null mixer.
TEST_F(ControlWriterMissing, NoMixerFindsNoControl) {
    const widget pairs[] = {{"ADC2 Volume", "8"}, {"5", "0"}};
    StderrCapture err;
    set_widgets(nullptr, pairs, 2);
    EXPECT_EQ(std::string(kInvalidControl) + kInvalidControl, err.text());
    EXPECT_EQ((std::vector<LogLine>{pair_line("ADC2 Volume", "8"), pair_line("5", "0")}),
              log_lines());
}

// A positive count must not lead to reading a null list.
TEST_F(ControlWriterMissing, NoListDoesNothing) {
    EXPECT_EQ("", apply(nullptr, 3));
    EXPECT_TRUE(log_lines().empty());
}

// A null control is reported as an invalid control. A null value counts as a string, not as a
// number: the enumerated control reports an unknown item and the integer control refuses strings.
// The last pair shows that the list carries on after three failures.
TEST_F(ControlWriterMissing, MissingStringsAreReportedAndSkipped) {
    const std::vector<widget> pairs = {
        {nullptr, "1"}, {"TX DMIC MUX0", nullptr}, {"ADC2 Volume", nullptr}, {"ADC2 Volume", "8"}};
    EXPECT_EQ(std::string(kInvalidControl) + kInvalidEnum + kOnlyEnum, apply(pairs));
    EXPECT_EQ(8, value_of("ADC2 Volume"));
    const std::vector<LogLine> expected = {
        pair_line("(null)", "1"), pair_line("TX DMIC MUX0", "(null)"),
        pair_line("ADC2 Volume", "(null)"), pair_line("ADC2 Volume", "8")};
    EXPECT_EQ(expected, log_lines());
}

}  // namespace
