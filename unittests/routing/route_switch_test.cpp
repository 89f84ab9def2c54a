// mixer_en on the simulated card: which row a (name, feature) request
// starts, the end-then-start order of a switch, "false", the log lines, and
// that a missing card or mixer changes nothing.
#include "routing/route_switch.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "common/card_lookup.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"
#include "kit/stderr_capture.h"

namespace {

// Calls mixer_en and checks what it leaves behind: the global current_id, the controls journaled
// on the simulated card, and the log. Expected controls are read from all_test itself, so these
// tests pin which row is chosen and in what order its lists are written, not what the rows
// contain. current_id carries over from one call to the next, with -1 for no active row, and the
// tests count on finding -1 at their start. Those that need an active row call activate first,
// which then clears the journal and the log so that just the following switch is seen.
constexpr char kTag[] = "audio_engineer_test";

// `active` is current_id as it stood on entry, before the call ends or starts a row. The text has
// a line break inside but is expected as one log entry.
LogLine enter_line(int active, int feature, const std::string &name) {
    return log_d(kTag,
                 "mixer_en feature: 0x1-FEATURE_ECHO_TEST 0x2-FEATURE_SINGLE_MIC_TEST "
                 "0x4-FEATURE_ECHO_TEST_I2S\nmixer_en current_id:" +
                     std::to_string(active) + " id:-1 feature:" + std::to_string(feature) +
                     " name:" + name + " enter");
}
LogLine avail_line(int row, int feature, const std::string &name) {
    return log_d(kTag, "mixer_en index:" + std::to_string(row) +
                           " feature:" + std::to_string(feature) + " name:" + name + " avail");
}
// Expected at error level through log_e, unlike the enter and avail lines.
LogLine not_found_line(const std::string &name) {
    return log_e(kTag, "mixer_en name:" + name + " can not found test example!!");
}

// The lines of mixer_en itself: without the control writer's and the card
// lookup's.
std::vector<LogLine> switch_lines() {
    std::vector<LogLine> out;
    for (const auto &line : log_lines()) {
        // rfind with position 0 can match only at the start, so this is a prefix test. Dropping
        // these lines spares the tests from listing one line per pair written.
        if (line.text.rfind("echo test set_widgets()", 0) == 0) continue;
        if (line.text.rfind("get_snd_card_num:", 0) == 0) continue;
        out.push_back(line);
    }
    return out;
}

// Controls written since the last clear, one per pair applied (a number
// written to a stereo control journals one write per value).
std::vector<std::string> written_controls(int card = 0) {
    std::vector<std::string> out;
    for (size_t i = 0; i < simcard_journal_size(); ++i) {
        simcard_ctl_write w{};
        EXPECT_EQ(0, simcard_journal_get(i, &w));
        // A write that went to another card fails here, so callers check the card number along
        // with the controls.
        EXPECT_EQ(card, w.card);
        // Index 0 stands for the whole pair: a number on a two-value control journals indexes 0
        // and 1 but is listed once.
        if (w.index == 0) out.push_back(w.control);
    }
    return out;
}

std::vector<std::string> controls(const widget *list, uint32_t count) {
    std::vector<std::string> out;
    // A row without routes has a null list and a count of 0, so the pointer is not read.
    for (uint32_t i = 0; i < count; ++i) out.push_back(list[i].control);
    return out;
}
// `row` indexes all_test without a range check, so the -1 of a failed lookup must not get here.
std::vector<std::string> start_controls(int row) {
    return controls(all_test[row].enable_widgets, all_test[row].enable_count);
}
std::vector<std::string> end_controls(int row) {
    return controls(all_test[row].disable_widgets, all_test[row].disable_count);
}
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Activates `name`/`feature` and forgets what that wrote and logged.
void activate(const char *name, int feature, int expected_row) {
    mixer_en(name, feature);
    // A failed ASSERT returns from this helper alone: the calling test goes on, with the journal
    // and the log not cleared.
    ASSERT_EQ(expected_row, current_id);
    simcard_journal_clear();
    log_clear();
}

// ---- starting and ending -----------------------------------------------------

using RouteSwitchStart = SimTest;

TEST_F(RouteSwitchStart, StartsTheRowFromIdleWithItsStartList) {
    ASSERT_EQ(-1, current_id);
    mixer_en("main", 1);
    EXPECT_EQ(0, current_id);
    EXPECT_EQ(start_controls(0), written_controls());
    // A fixed number next to the comparison with the table keeps two empty lists from passing as
    // equal.
    EXPECT_EQ(7u, written_controls().size());
    EXPECT_EQ((std::vector<LogLine>{enter_line(-1, 1, "main"), avail_line(0, 1, "main")}),
              switch_lines());
}

// Uses the unfiltered log, so the places of the card lookup and of the control writer's lines are
// pinned too: enter, lookup, row found, then one line for each of the row's two pairs.
TEST_F(RouteSwitchStart, LogsTheRowBeforeWritingIt) {
    mixer_en("speaker_test", 6);
    const std::vector<LogLine> expected = {
        enter_line(-1, 6, "speaker_test"), log_d(kTag, "get_snd_card_num: Get sound card:0"),
        avail_line(23, 6, "speaker_test"),
        log_d(kTag, "echo test set_widgets() parms1 = TFA_CHIP_SELECTOR,parms2 = 0\n"),
        log_d(
            kTag,
            "echo test set_widgets() parms1 = TERT_MI2S_RX Audio Mixer MultiMedia1,parms2 = 1\n")};
    EXPECT_EQ(expected, log_lines());
}

TEST_F(RouteSwitchStart, FalseEndsTheActiveRowWithItsEndList) {
    activate("main", 1, 0);
    mixer_en("false", 1);
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(end_controls(0), written_controls());
    // "false" is a command and not a row name, so neither an avail line nor a not-found line
    // follows.
    EXPECT_EQ(std::vector<LogLine>{enter_line(0, 1, "false")}, switch_lines());
}

TEST_F(RouteSwitchStart, SwitchingEndsTheOldRowBeforeStartingTheNew) {
    activate("main", 1, 0);
    mixer_en("sec", 2);
    EXPECT_EQ(17, current_id);
    // The order matters because both rows set TX DMIC MUX0: were the new row started first, the
    // old row's end list would overwrite the microphone just chosen.
    EXPECT_EQ(concat(end_controls(0), start_controls(17)), written_controls());
    EXPECT_EQ((std::vector<LogLine>{enter_line(0, 2, "sec"), avail_line(17, 2, "sec")}),
              switch_lines());
}

// There is no shortcut for a row that is already active; its controls are taken down and set
// again.
TEST_F(RouteSwitchStart, AskingAgainForTheActiveRowEndsAndRestartsIt) {
    activate("three_mic", 7, 24);
    mixer_en("three_mic", 7);
    EXPECT_EQ(24, current_id);
    EXPECT_EQ(concat(end_controls(24), start_controls(24)), written_controls());
}

// current_id changes even though there is nothing to write, so a later "false" finds row 4 active
// and ends it, again without a write.
TEST_F(RouteSwitchStart, RowWithoutRoutesOnlyBecomesActive) {
    mixer_en("hsmic_spk", 1);
    EXPECT_EQ(4, current_id);
    EXPECT_EQ(0u, simcard_journal_size());
    EXPECT_EQ((std::vector<LogLine>{enter_line(-1, 1, "hsmic_spk"), avail_line(4, 1, "hsmic_spk")}),
              switch_lines());

    mixer_en("false", 1);
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(0u, simcard_journal_size());
}

TEST_F(RouteSwitchStart, NameNotFoundStillEndsTheActiveRow) {
    activate("main", 1, 0);
    // Row 7 carries this name with feature 1. Feature 2 does not match it and has neither bit 0x1
    // nor 0x4, so there is no search by name alone, yet the active row is still ended.
    mixer_en("hs_hp", 2);
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(end_controls(0), written_controls());
    EXPECT_EQ((std::vector<LogLine>{enter_line(0, 2, "hs_hp"), not_found_line("hs_hp")}),
              switch_lines());
}

// With one control gone from the card, its pair prints a single error, the remaining pairs are
// written and the row still becomes active.
TEST_F(RouteSwitchStart, ControlErrorsDoNotStopTheSwitch) {
    ASSERT_EQ(0, simcard_remove_control(0, "TX DMIC MUX0"));
    StderrCapture err;
    mixer_en("main", 1);
    EXPECT_EQ("Invalid mixer control\n", err.text());
    EXPECT_EQ(0, current_id);
    auto expected = start_controls(0);
    // TX DMIC MUX0 is the third pair of the start list, so it is the entry that goes missing from
    // the journal.
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(expected, written_controls());
}

// The card moves from number 0 to number 2, and written_controls(2) fails on a write sent to any
// other number.
TEST_F(RouteSwitchStart, WritesTheCardFoundByTheLookup) {
    ASSERT_EQ(0, simcard_set_card(0, nullptr));
    ASSERT_EQ(0, simcard_set_card(2, "kona-mtp-snd-card"));
    mixer_en("main", 2);
    EXPECT_EQ(16, current_id);
    EXPECT_EQ(start_controls(16), written_controls(2));
    mixer_en("false", 2);
}

// A null name is logged as "(null)" and matches no row, but like an unknown name it still ends the
// active one.
TEST_F(RouteSwitchStart, MissingNameEndsTheActiveRowAndFindsNone) {
    activate("main", 2, 16);
    mixer_en(nullptr, 1);
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(end_controls(16), written_controls());
    EXPECT_EQ((std::vector<LogLine>{enter_line(16, 1, "(null)"), not_found_line("(null)")}),
              switch_lines());
}

// ---- "false" with nothing active -------------------------------------------

class RouteSwitchFalseIdle : public SimTest, public ::testing::WithParamInterface<int> {};

// With no active row there is no end list to write, whichever feature is passed, and the enter
// line is the whole log.
TEST_P(RouteSwitchFalseIdle, WritesNothing) {
    mixer_en("false", GetParam());
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(0u, simcard_journal_size());
    EXPECT_EQ(std::vector<LogLine>{enter_line(-1, GetParam(), "false")}, switch_lines());
}

INSTANTIATE_TEST_SUITE_P(Features, RouteSwitchFalseIdle, ::testing::Values(0, 1, 2, 5, 7, 9));

// ---- lookup ----------------------------------------------------------------

struct LookupCase {
    const char *name;
    int feature;
    int row;  // -1: not found
};

// GoogleTest finds this by argument-dependent lookup and shows a failing case as text instead of
// raw bytes. The name is streamed as a C string, so it must not be null.
void PrintTo(const LookupCase &c, std::ostream *os) {
    *os << "(\"" << c.name << "\", " << c.feature << ") -> " << c.row;
}

class RouteSwitchLookup : public SimTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(RouteSwitchLookup, FindsTheDocumentedRow) {
    const LookupCase &c = GetParam();
    mixer_en(c.name, c.feature);
    EXPECT_EQ(c.row, current_id);
    std::vector<LogLine> expected = {enter_line(-1, c.feature, c.name)};
    // Guards the index: for a row of -1, all_test must not be read.
    if (c.row >= 0) {
        // The line names the row found, whose feature may differ from the
        // one asked for.
        expected.push_back(avail_line(c.row, static_cast<int>(all_test[c.row].feature), c.name));
        EXPECT_EQ(start_controls(c.row), written_controls());
    } else {
        expected.push_back(not_found_line(c.name));
        EXPECT_EQ(0u, simcard_journal_size());
    }
    EXPECT_EQ(expected, switch_lines());
    // Puts current_id back to -1, the state that the enter line expected above starts from.
    mixer_en("false", c.feature);
}

// An exact match comes before the search by name: ("main", 2) gives row 16 although row 0 has the
// name first. Without one, the bits decide: 9 is 8 + 1, so ("ultra_mic", 9) falls back to row 20,
// whose feature is 8, while ("sec", 8) has neither bit and finds nothing. A feature of -1 has
// every bit set in two's complement and so falls back as well.
INSTANTIATE_TEST_SUITE_P(
    ByNameAndFeature, RouteSwitchLookup,
    ::testing::Values(
        // Name and feature both match: the first such row.
        LookupCase{"main", 1, 0}, LookupCase{"main", 2, 16}, LookupCase{"sec", 2, 17},
        LookupCase{"nsmic", 1, 2}, LookupCase{"nsmic", 2, 18}, LookupCase{"hs_hp", 1, 7},
        LookupCase{"speaker_test", 6, 23}, LookupCase{"three_mic", 7, 24},
        LookupCase{"dual_mic", 7, 25}, LookupCase{"ultra_receiver", 9, 19},
        LookupCase{"ultra_mic", 8, 20}, LookupCase{"receiver_test_headset", 5, 22},
        // Bit 0x1 or 0x4 set: by name alone, the first row of that name.
        LookupCase{"main", 5, 0}, LookupCase{"main", 7, 0}, LookupCase{"main", 4, 0},
        LookupCase{"main", 6, 0}, LookupCase{"sec", 3, 1}, LookupCase{"hs_hp", 5, 7},
        LookupCase{"speaker_test", 1, 23}, LookupCase{"ultra_mic", 9, 20},
        LookupCase{"receiver_test_handset", 7, 21}, LookupCase{"main", -1, 0},
        // Neither bit: no fallback.
        LookupCase{"hs_hp", 2, -1}, LookupCase{"speaker_test", 2, -1}, LookupCase{"sec", 8, -1},
        LookupCase{"main", 0, -1}, LookupCase{"ultra_mic", 2, -1},
        // Names match exactly and case-sensitively.
        LookupCase{"Main", 1, -1}, LookupCase{"main ", 1, -1}, LookupCase{"mai", 1, -1},
        LookupCase{"", 1, -1}, LookupCase{"FALSE", 1, -1}));

// ---- no card, no mixer ---------------------------------------------------------

using RouteSwitchUnavailable = SimTest;

// Neither a start nor an end may change current_id when the card cannot be written. Both calls
// still log their enter line with row 3 active.
TEST_F(RouteSwitchUnavailable, NoCardChangesNothing) {
    ASSERT_EQ(0, simcard_set_card(0, nullptr));
    current_id = 3;  // as if "hsmic" were active on a card now gone

    mixer_en("main", 1);
    mixer_en("false", 1);

    EXPECT_EQ(3, current_id);
    EXPECT_EQ(0u, simcard_journal_size());
    const LogLine no_card = log_e(kTag, "Unable to find sound card number");
    EXPECT_EQ((std::vector<LogLine>{enter_line(3, 1, "main"), no_card, enter_line(3, 1, "false"),
                                    no_card}),
              switch_lines());
}

TEST_F(RouteSwitchUnavailable, MixerThatCannotOpenChangesNothing) {
    activate("main", 1, 0);
    // Set after activate, whose own call needs the mixer to open.
    simcard_fail_mixer_open(0, 1);

    mixer_en("sec", 1);
    mixer_en("false", 1);

    EXPECT_EQ(0, current_id);
    EXPECT_EQ(0u, simcard_journal_size());
    const LogLine oops = log_e(kTag, std::string("oops: ") + std::strerror(ENOENT) + ": 1142\n");
    EXPECT_EQ(
        (std::vector<LogLine>{enter_line(0, 1, "sec"), oops, enter_line(0, 1, "false"), oops}),
        switch_lines());

    // Once the mixer opens again, "false" can still write the end list of row 0. That works only
    // because the two failed calls left current_id alone.
    simcard_fail_mixer_open(0, 0);
    mixer_en("false", 1);
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(end_controls(0), written_controls());
}

// The four names cover two rows that start, a name not found and an end, so a path that returns
// without closing leaves the open count above 0.
TEST_F(RouteSwitchStart, EveryCallClosesTheMixerItOpened) {
    ASSERT_EQ(0, get_snd_card_num());
    const unsigned int opens = simcard_mixer_opens(0);
    for (const char *name : {"main", "nsmic", "no_such_case", "false"}) {
        mixer_en(name, 1);
        EXPECT_EQ(0u, simcard_open_mixers()) << name;
    }
    // One open per call, also for the name that finds no row; a second open within a call would
    // break the sum.
    EXPECT_EQ(opens + 4, simcard_mixer_opens(0));
}

}  // namespace
