// aet controls, get and set on the simulated card, run as a user would: the
// exact lines, the numbers the card's own list gives, the writer's texts.
#include <gtest/gtest.h>

#include <memory>

#include "bringup/controls.h"
#include "run_aet.h"
#include "simcard.h"

namespace {

// Runs aet in a process of its own with controls, get and set, and compares the exit status and
// the text of both output streams. The numbers expected in that text are worked out here, by
// reading the default card's control list in the test process, so both processes must see the same
// card. The get and set cases are tables, each row giving a command line and its result. The last
// two tests skip the process and call the listing and comparison functions directly on controls
// built by hand.
const std::string kTag = "audio_engineer_test";
// Nine items, so the valid indexes are 0 to 8 and G_0_DB is index 4. The set case that asks for 9
// relies on this count being one short of it. The order matters too, as both the listing and the
// set messages print the items joined by commas just like this.
const std::string kEarGainItems = "G_6_DB,G_4P5_DB,G_3_DB,G_1P5_DB,G_0_DB,G_M1P5_DB,G_M3_DB,G_M4P5_DB,G_M6_DB";

// The default card's control list, read in this process through tinyalsa's
// mixer (the simulated card's): names in order.
std::vector<std::string> default_names() {
    // Undoes whatever an earlier test in this process wrote or took away, so the list is the
    // default one.
    simcard_reset();
    // The deleter closes the mixer on return and is not run for a null pointer. The names are
    // copied into strings first, because they must outlive the mixer.
    std::unique_ptr<mixer, void (*)(mixer *)> m(mixer_open(0), mixer_close);
    std::vector<std::string> names;
    // A mixer that did not open leaves the list empty, and number_of() then reports the name it
    // could not find.
    for (unsigned i = 0; m && i < mixer_get_num_ctls(m.get()); ++i)
        names.emplace_back(mixer_ctl_get_name(mixer_get_ctl(m.get(), i)));
    return names;
}

// A control's number is its zero-based place in the default list. The list is read afresh on each
// call. An unknown name records a test failure and gives an empty string, so the caller carries on
// and its own comparison fails as well.
std::string number_of(const std::string &name) {
    const std::vector<std::string> names = default_names();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return std::to_string(i);
    ADD_FAILURE() << "no control " << name;
    return "";
}

TEST(ControlsExec, NamedOnesAreListedWithTypeCountRangeItemsAndValue) {
    TempDir dir;
    const AetRun r = run_aet({"controls", "HPHL_RDAC Switch", "TX_DEC0 Volume", "EAR PA Gain"}, dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    // The lines are expected in the order the names were asked, while each number still comes from
    // the card's list.
    EXPECT_EQ(number_of("HPHL_RDAC Switch") + " \"HPHL_RDAC Switch\" BOOL count=1 value=0\n" +
                  number_of("TX_DEC0 Volume") + " \"TX_DEC0 Volume\" INT count=2 range=0..124 value=84,84\n" +
                  number_of("EAR PA Gain") +
                  " \"EAR PA Gain\" ENUM count=1 items=" + kEarGainItems + " value=G_0_DB\n",
              r.out);
}

// Every control once, in the card's order, numbered by its place; a control
// taken away leaves no line and the later ones move up.
TEST(ControlsExec, AllOfThemInTheCardsOrder) {
    TempDir dir;
    std::vector<std::string> names = default_names();
    const std::string removed = "TX DMIC MUX0";
    // The untouched card has to come first, because the second pass erases the removed name from
    // the same list.
    for (const bool remove : {false, true}) {
        std::vector<std::string> args = {"controls"};
        // Options stand before the command word, giving: --no-control, TX DMIC MUX0, controls.
        if (remove) args.insert(args.begin(), {"--no-control", removed});
        const AetRun r = run_aet(args, dir.path());
        EXPECT_EQ(0, r.status) << r.err;
        // The removed control must be one the default card has, since erase needs a real element.
        if (remove) names.erase(std::find(names.begin(), names.end(), removed));
        std::vector<std::string> lines = r.lines();
        // Stops the test on a different count, as the loop below indexes both lists with the same
        // i.
        ASSERT_EQ(names.size(), lines.size());
        for (size_t i = 0; i < names.size(); ++i) {
            // The closing quote and the space after it are part of the compared text, so a longer
            // name that merely begins the same way does not match.
            const std::string head = std::to_string(i) + " \"" + names[i] + "\" ";
            EXPECT_EQ(head, lines[i].substr(0, head.size()));
        }
    }
}

TEST(ControlsExec, AnUnknownNameIsAFailureAndTheOthersAreStillListed) {
    TempDir dir;
    const AetRun r = run_aet({"controls", "No Such Control", "HPHL_RDAC Switch"}, dir.path());
    // Status 1 says a control could not be found, whereas a malformed command line ends with 2, as
    // the get cases show.
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("aet: no control \"No Such Control\"\n", r.err);
    EXPECT_EQ(number_of("HPHL_RDAC Switch") + " \"HPHL_RDAC Switch\" BOOL count=1 value=0\n", r.out);
}

// One command line with its complete result. The name becomes part of the test's name, so it must
// be unique in the suite and made of letters and digits.
struct GetCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Found by googletest through the argument's type, so a failure shows the case's name instead of
// the raw bytes of the struct.
void PrintTo(const GetCase &c, std::ostream *os) { *os << c.name; }

class GetExec : public ::testing::TestWithParam<GetCase> {};

TEST_P(GetExec, PrintsTheValuesOfOneControl) {
    TempDir dir;
    const GetCase &c = GetParam();
    const AetRun r = run_aet(c.args, dir.path());
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
}

// These values are built before the tests run, so number_of() and default_names() read the card at
// that point. Numbers start at 0, which makes the size of the list the first number past its end.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetExec,
    ::testing::Values(
        // Named as tinymix names it; an enumeration's items with the
        // current one marked.
        GetCase{"EveryItemWithTheCurrentOneMarked", {"get", "EAR PA Gain"}, 0,
                "EAR PA Gain: G_6_DB G_4P5_DB G_3_DB G_1P5_DB >G_0_DB G_M1P5_DB G_M3_DB G_M4P5_DB G_M6_DB\n", ""},
        GetCase{"EveryValueOfAStereoGain", {"get", "TX_DEC0 Volume"}, 0, "TX_DEC0 Volume: 84,84\n", ""},
        GetCase{"BySwitchNumber", {"get", number_of("HPHL_RDAC Switch")}, 0, "HPHL_RDAC Switch: 0\n", ""},
        GetCase{"ANumberPastTheList", {"get", std::to_string(default_names().size())}, 1, "",
                "aet: no control \"" + std::to_string(default_names().size()) + "\"\n"},
        GetCase{"AnUnknownName", {"get", "No Such Control"}, 1, "", "aet: no control \"No Such Control\"\n"},
        GetCase{"NoName", {"get"}, 2, "", "aet: usage: aet get NAME|NUMBER\n"},
        GetCase{"TwoNames", {"get", "TX DMIC MUX0", "TX DMIC MUX1"}, 2, "", "aet: usage: aet get NAME|NUMBER\n"},
        GetCase{"SetWithoutItsValue", {"set", "TX DMIC MUX0"}, 2, "",
                "aet: usage: aet set NAME VALUE [NAME VALUE]...\n"}),
    [](const ::testing::TestParamInfo<GetCase> &info) { return std::string(info.param.name); });

// Each pair goes through the library's writer, whose log line and error
// text show; the control is read back after it.
struct SetCase {
    const char *name;
    // Placed before the word set on the command line.
    std::vector<std::string> options;
    // Names and values alternate in one flat list, so its length must be even.
    std::vector<std::string> pairs;
    std::vector<std::string> after;  // one per pair, "" when nothing
    int status;
    std::string err;
};

void PrintTo(const SetCase &c, std::ostream *os) { *os << c.name; }

class SetExec : public ::testing::TestWithParam<SetCase> {};

// Builds the whole expected output from the case: one line for the sound card, then for each pair
// the writer's log line and the read-back line.
TEST_P(SetExec, WritesEachPairThroughTheLibraryAndReadsItBack) {
    TempDir dir;
    const SetCase &c = GetParam();
    std::vector<std::string> args = c.options;
    args.push_back("set");
    args.insert(args.end(), c.pairs.begin(), c.pairs.end());
    const AetRun r = run_aet(args, dir.path());
    // The prefix holds the process id, so the expected text can be made only after the run.
    const std::string d = log_prefix('D', kTag, r.pid);
    std::string out = d + "get_snd_card_num: Get sound card:0\n";
    for (size_t i = 0; i + 1 < c.pairs.size(); i += 2) {
        out += d + "echo test set_widgets() parms1 = " + c.pairs[i] + ",parms2 = " + c.pairs[i + 1] + "\n";
        // Pairs start at even i, so i = 2 is the second pair and takes after[1]. An empty entry
        // means no read-back line, and number_of() is then not called for a control that does not
        // exist.
        if (!c.after[i / 2].empty()) out += number_of(c.pairs[i]) + " \"" + c.pairs[i] + "\" = " + c.after[i / 2] + "\n";
    }
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(out, r.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetExec,
    ::testing::Values(
        SetCase{"AnItemAndAGain", {}, {"TX DMIC MUX0", "DMIC2", "TX_DEC0 Volume", "62"}, {"DMIC2", "62,62"}, 0, ""},
        SetCase{"RefusedWritesAndAMissingControl",
                {"--refuse-writes", "TX DMIC MUX1"},
                {"TX_DEC0 Volume", "200", "No Such Control", "1", "TX DMIC MUX1", "DMIC3", "HPHL_RDAC Switch", "1"},
                {"84,84 (asked 200)", "", "ZERO (asked DMIC3)", "1"},
                1,
                "Error: invalid value\nInvalid mixer control\nError: invalid enum value\n"},
        // An item the enumeration does not have, by name or by index: the
        // items it has.
        SetCase{"ItemsOfAnEnumerationThatHasNotTheOneAsked",
                {},
                {"EAR PA Gain", "G_9_DB", "EAR PA Gain", "9", "EAR PA Gain", "G_3_DB"},
                {"G_0_DB (asked G_9_DB; items: " + kEarGainItems + ")", "G_0_DB (asked 9; items: " + kEarGainItems + ")",
                 "G_3_DB"},
                1,
                "Error: invalid enum value\nError: invalid value\n"}),
    [](const ::testing::TestParamInfo<SetCase> &info) { return std::string(info.param.name); });

// The listing's line and the read-back comparison, from made-up controls:
// names and items that need quoting, every kind of value.
controls::Control made_up(const std::string &name, const std::string &type, std::vector<int> values,
                          std::vector<std::string> items = {}) {
    controls::Control c;
    // The fixed number that opens each line expected from a made-up control.
    c.number = 7;
    c.name = name;
    c.type = type;
    // The flags follow the type, and any type other than ENUM and INT gets neither. That is why
    // the BYTE line below shows no items and no range, although min and max are filled in for each
    // control.
    c.enumerated = type == "ENUM";
    c.ranged = type == "INT";
    c.min = -5;
    c.max = 5;
    c.items = std::move(items);
    c.values = std::move(values);
    return c;
}

// Items are separated by commas, so one with a space or a comma, or an empty one, is quoted, and a
// quote inside a name gets a backslash. Values 3 and 0 are indexes into the items: 3 gives plain
// and 0 gives "a b". An index with no item is printed as the number.
TEST(ControlLine, QuotesWhatWouldSplitAWord) {
    EXPECT_EQ("7 \"Say \\\"hi\\\"\" ENUM count=2 items=\"a b\",\"c,d\",\"\",plain value=plain,\"a b\"",
              controls::line(made_up("Say \"hi\"", "ENUM", {3, 0}, {"a b", "c,d", "", "plain"})));
    EXPECT_EQ("7 \"Gain\" INT count=1 range=-5..5 value=-3", controls::line(made_up("Gain", "INT", {-3})));
    EXPECT_EQ("7 \"Blob\" BYTE count=3 value=1,2,255", controls::line(made_up("Blob", "BYTE", {1, 2, 255})));
    EXPECT_EQ("9", controls::value_word(made_up("Mux", "ENUM", {9}, {"ZERO"}), 9)) << "an item past the list";
}

// The values a control holds, the text asked of it, and whether that counts as the write having
// taken effect.
struct Holds {
    const char *type;
    std::vector<int> values;
    std::string asked;
    bool holds;
};

// Each value must match, so 62,84 does not hold 62, and a control with no values holds nothing,
// not even 0. A switch at 1 holds for 5 as well. Text without leading digits does not match a
// number.
TEST(ControlReadBack, ComparesAsTheWriterWrites) {
    const std::vector<std::string> items = {"ZERO", "DMIC1", "DMIC2"};
    for (const Holds &h : {Holds{"ENUM", {1}, "DMIC1", true}, Holds{"ENUM", {1}, "DMIC2", false},
                           Holds{"ENUM", {2}, "2", true},  // an item by its index
                           Holds{"INT", {62, 62}, "62", true}, Holds{"INT", {62, 84}, "62", false},
                           Holds{"INT", {62}, "62dB", true},  // the writer reads the leading digits
                           Holds{"BOOL", {1}, "1", true}, Holds{"BOOL", {1}, "5", true},
                           Holds{"BOOL", {0}, "1", false}, Holds{"INT", {1}, "on", false},
                           Holds{"INT", {}, "0", false}}) {
        // Items are given to enumerations alone, so the other types are compared by number.
        const controls::Control c = made_up("C", h.type, h.values, std::string(h.type) == "ENUM" ? items : std::vector<std::string>{});
        EXPECT_EQ(h.holds, controls::holds(c, h.asked)) << h.type << " asked " << h.asked;
    }
}

}  // namespace
