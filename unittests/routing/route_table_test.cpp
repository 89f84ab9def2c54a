// all_test: its shape as documented, a few rows spelled out, and every row
// switched on and off on the simulated card, which must accept every pair.
#include <tinyalsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "common/handles.h"
#include "routing/route_switch.h"
#include "support/documented_routes.h"
#include "support/sim_fixture.h"
#include "support/sim_records.h"
#include "kit/stderr_capture.h"

namespace {

// Compares all_test with the separate table in documented::routes(), then switches each row on and
// off through mixer_en on the simulated card. Widget arrays and documented lists are both turned
// into vectors of this type, which owns its strings and compares control and value, so whole lists
// can be checked in one step. The table tests need no card. Those on the card read the journal for
// order and refusals first and the stored values afterwards, and they clear the journal between
// switching on and off.
struct Pair {
    std::string control;
    std::string value;
    bool operator==(const Pair &o) const { return control == o.control && value == o.value; }
};

// Used for the elements of a vector too, so two lists that differ are printed as readable pairs
// and not as bytes.
void PrintTo(const Pair &p, std::ostream *os) {
    *os << "(\"" << p.control << "\", \"" << p.value << "\")";
}

std::vector<Pair> pairs(const widget *list, uint32_t count) {
    std::vector<Pair> out;
    // Copies the texts into std::string, so neither pointer of a listed pair may be null.
    for (uint32_t i = 0; i < count; ++i) out.push_back({list[i].control, list[i].value});
    return out;
}
std::vector<Pair> pairs(const documented::PairList &list) {
    std::vector<Pair> out;
    for (const auto &p : list) out.push_back({p.first, p.second});
    return out;
}
std::vector<Pair> start_list(int row) {
    return pairs(all_test[row].enable_widgets, all_test[row].enable_count);
}
std::vector<Pair> end_list(int row) {
    return pairs(all_test[row].disable_widgets, all_test[row].disable_count);
}
std::vector<std::string> controls(const std::vector<Pair> &list) {
    std::vector<std::string> out;
    for (const auto &p : list) out.push_back(p.control);
    return out;
}

// Looks at the first character alone, the same split between numbers and item names that the
// set_widgets tests pin: "12dB" would count as a number, "-1" would not. The tests on the card use
// it to foresee how many writes a pair causes.
bool is_number(const std::string &value) {
    return !value.empty() && value[0] >= '0' && value[0] <= '9';
}

// ---- shape -----------------------------------------------------------------

TEST(RouteTableShape, HasTwentySixRows) {
    // The sizes must agree because the row tests use one index, running up to route_count(), for
    // both tables.
    EXPECT_EQ(documented::routes().size(), std::size(all_test));
    EXPECT_EQ(documented::route_count(), AET_TEST_COUNT);
}

TEST(RouteTableShape, FifteenRowsHaveNoRoutes) {
    int unrouted = 0;
    // The comparison adds 1 for a row in which both lists are empty; a row with just one empty
    // list is not counted.
    for (const auto &row : all_test) unrouted += (row.enable_count == 0 && row.disable_count == 0);
    EXPECT_EQ(15, unrouted);
}

class RouteTableRow : public ::testing::TestWithParam<int> {};

TEST_P(RouteTableRow, MatchesTheDocumentedRow) {
    const int i = GetParam();
    const test_example &row = all_test[i];
    const documented::Route &want = documented::routes()[i];
    EXPECT_STREQ(want.name, row.name);
    EXPECT_EQ(want.feature, row.feature);
    EXPECT_EQ(want.start.size(), row.enable_count);
    EXPECT_EQ(want.end.size(), row.disable_count);
    EXPECT_EQ(pairs(want.start), start_list(i));
    EXPECT_EQ(pairs(want.end), end_list(i));
    // Checks both directions: a list with entries must have a pointer, and an empty one must have
    // null and not a pointer to something unused.
    EXPECT_EQ(row.enable_count == 0, row.enable_widgets == nullptr);
    EXPECT_EQ(row.disable_count == 0, row.disable_widgets == nullptr);
}

TEST_P(RouteTableRow, EveryPairHasAControlAndAValue) {
    const test_example &row = all_test[GetParam()];
    auto check = [](const widget *list, uint32_t count) {
        for (uint32_t k = 0; k < count; ++k) {
            // A failed ASSERT inside the lambda leaves the lambda only, so the end list is still
            // checked when the start list has a null.
            ASSERT_NE(nullptr, list[k].control);
            ASSERT_NE(nullptr, list[k].value);
            EXPECT_STRNE("", list[k].control);
            EXPECT_STRNE("", list[k].value);
        }
    };
    check(row.enable_widgets, row.enable_count);
    check(row.disable_widgets, row.disable_count);
}

// The end list undoes the start list: the same controls, and (but for the
// two microphone seal rows) in the same order.
TEST_P(RouteTableRow, EndListNamesTheStartListsControls) {
    const int i = GetParam();
    auto start = controls(start_list(i));
    auto end = controls(end_list(i));
    const std::string name = all_test[i].name;
    if (name == "three_mic" || name == "dual_mic") {
        // Compared before sorting, since the sort removes the very difference in order that is
        // asserted here. Sorting keeps duplicates, so a control named twice at the start must be
        // named twice at the end.
        EXPECT_NE(start, end) << "the end list has its own order";
        std::sort(start.begin(), start.end());
        std::sort(end.begin(), end.end());
    }
    EXPECT_EQ(start, end);
}

INSTANTIATE_TEST_SUITE_P(AllRows, RouteTableRow, ::testing::Range(0, documented::route_count()));

// ---- rows against each other ------------------------------------------------
// (each row's pairs are checked against the documented table above)

// The echo rows of the three built-in microphones differ only in the
// microphone and the amplifier chosen; their single microphone rows only in
// the microphone.
TEST(RouteTableRows, MicrophoneRowsDifferInTheMicrophoneOnly) {
    struct Mic {
        int echo_row, mic_row;
        const char *dmic, *amplifier;
    };
    // For each microphone: its row with feature 1, its row with feature 2, the item it selects and
    // the value of the amplifier pair.
    for (const Mic &m :
         {Mic{0, 16, "DMIC1", "1"}, Mic{1, 17, "DMIC2", "2"}, Mic{2, 18, "DMIC3", "2"}}) {
        SCOPED_TRACE(all_test[m.echo_row].name);
        // A fresh copy of row 0 with two values replaced is the expected list. For row 1 the third
        // pair becomes DMIC2 and the fifth "2", and the rest must equal row 0. For row 0 itself
        // the replacement checks that it holds DMIC1 and "1".
        auto echo = start_list(0);
        echo[2].value = m.dmic;
        echo[4].value = m.amplifier;
        EXPECT_EQ(echo, start_list(m.echo_row));
        // Ending does not depend on the microphone, so the three end lists must be identical.
        EXPECT_EQ(end_list(0), end_list(m.echo_row));
        const std::vector<Pair> mic = {{"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1"},
                                       {"TX_CDC_DMA_TX_3 Channels", "One"},
                                       {"TX_AIF1_CAP Mixer DEC0", "1"},
                                       {"TX DMIC MUX0", m.dmic},
                                       {"Singlemic Test", "1"}};
        EXPECT_EQ(mic, start_list(m.mic_row));
        // The channel count stays at "One" when the row ends, while the switches go to 0 and the
        // microphone selector to ZERO.
        const std::vector<Pair> mic_end = {{"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "0"},
                                           {"TX_CDC_DMA_TX_3 Channels", "One"},
                                           {"TX_AIF1_CAP Mixer DEC0", "0"},
                                           {"TX DMIC MUX0", "ZERO"},
                                           {"Singlemic Test", "0"}};
        EXPECT_EQ(mic_end, end_list(m.mic_row));
    }
}

TEST(RouteTableRows, HeadsetMicrophoneEchoSharesTheHeadsetCapturePath) {
    const auto hsmic = start_list(3);
    const auto hs_hp = start_list(7);
    // Fatal, because the ranges below step seven entries into this list and take the last three
    // after them.
    ASSERT_EQ(10u, hsmic.size());
    // The first seven pairs must be the same in both rows; the three in which row 3 goes its own
    // way are spelled out below.
    EXPECT_EQ(std::vector<Pair>(hs_hp.begin(), hs_hp.begin() + 7),
              std::vector<Pair>(hsmic.begin(), hsmic.begin() + 7));
    EXPECT_EQ((std::vector<Pair>{{"TFA_CHIP_SELECTOR", "1"},
                                 {"TERT_MI2S_RX_DL_HL Switch", "1"},
                                 {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "1"}}),
              std::vector<Pair>(hsmic.begin() + 7, hsmic.end()));
}

// ---- on the card -----------------------------------------------------------

class RouteTableOnCard : public SimTest, public ::testing::WithParamInterface<int> {
protected:
    // Every pair of `list` reached the card as one write per value (numbers)
    // or one write of the item (names), in order, and none was refused.
    void expect_written(const std::vector<Pair> &list,
                        const std::vector<simcard_ctl_write> &writes) {
        MixerHandle m(mixer_open(0));
        ASSERT_NE(nullptr, m);
        // Runs through the journal across all pairs and is not reset per pair, so a write out of
        // order shows up as a wrong control or index.
        size_t w = 0;
        for (const auto &p : list) {
            mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), p.control.c_str());
            ASSERT_NE(nullptr, ctl) << "the card has no control \"" << p.control << "\"";
            // Foresees the writes of one pair: a number on a two-value control gives indexes 0 and
            // 1, an item name gives index 0 alone.
            const unsigned int n = is_number(p.value) ? mixer_ctl_get_num_values(ctl) : 1;
            for (unsigned int k = 0; k < n; ++k, ++w) {
                // Fatal, since reading past the end of the journal would be undefined.
                ASSERT_LT(w, writes.size());
                EXPECT_EQ(p.control, writes[w].control);
                EXPECT_EQ(k, writes[w].index);
                EXPECT_EQ(0, writes[w].result) << p.control << " = " << p.value;
            }
        }
        // Catches writes left over after the last pair.
        EXPECT_EQ(w, writes.size());
    }

    // The card holds the value of the last pair for each control of `list`.
    void expect_values(const std::vector<Pair> &list) {
        MixerHandle m(mixer_open(0));
        ASSERT_NE(nullptr, m);
        // Walks backwards so that the pair written last to a control is met first.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            // The range from rbegin to `it` holds the pairs that come later in the list. For A=1,
            // B=1, A=0 the walk checks A=0 and B=1 and skips A=1, which the card no longer holds.
            const bool later_pair = std::any_of(
                list.rbegin(), it, [&](const Pair &p) { return p.control == it->control; });
            if (later_pair) continue;
            SCOPED_TRACE(it->control + " = " + it->value);
            mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), it->control.c_str());
            ASSERT_NE(nullptr, ctl);
            if (is_number(it->value)) {
                for (unsigned int k = 0; k < mixer_ctl_get_num_values(ctl); ++k) {
                    int v = -1;
                    ASSERT_EQ(0, simcard_ctl_value(0, it->control.c_str(), k, &v));
                    // Reads the text as set_widgets does, by its leading digits.
                    EXPECT_EQ(std::atoi(it->value.c_str()), v);
                }
            } else {
                char item[128] = {};
                ASSERT_EQ(0, simcard_ctl_enum_value(0, it->control.c_str(), item, sizeof item));
                EXPECT_EQ(it->value, item);
            }
        }
    }
};

TEST_P(RouteTableOnCard, RowSwitchesOnAndOffCleanly) {
    const int i = GetParam();
    const test_example &row = all_test[i];
    // Spans both switches, so the empty text expected at the end covers starting and ending the
    // row.
    StderrCapture err;

    mixer_en(row.name, static_cast<int>(row.feature));
    // Fatal because the lists checked next belong to row i; another row answering to this name and
    // feature would make those failures misleading.
    ASSERT_EQ(i, current_id) << "the row is reached by its own name and feature";
    expect_written(start_list(i), sim::journal());
    expect_values(start_list(i));

    // expect_written counts from entry 0, so the start list's writes must be gone before the end
    // list is checked.
    simcard_journal_clear();
    mixer_en("false", static_cast<int>(row.feature));
    EXPECT_EQ(-1, current_id);
    expect_written(end_list(i), sim::journal());
    expect_values(end_list(i));

    EXPECT_EQ("", err.text());
}

INSTANTIATE_TEST_SUITE_P(AllRows, RouteTableOnCard, ::testing::Range(0, documented::route_count()));

using RouteTableSwitching = SimTest;

// Ending the row leaves fixed end values: both volume channels stay at 102 and the capture channel
// item at "One".
TEST_F(RouteTableSwitching, MainEchoLeavesOneChannelAndVolume102) {
    mixer_en("main", 1);
    mixer_en("false", 1);
    char item[128] = {};
    ASSERT_EQ(0, simcard_ctl_enum_value(0, "TX_CDC_DMA_TX_3 Channels", item, sizeof item));
    EXPECT_STREQ("One", item);
    for (unsigned int k = 0; k < 2; ++k) {
        int volume = -1;
        ASSERT_EQ(0, simcard_ctl_value(0, "TX_DEC0 Volume", k, &volume));
        EXPECT_EQ(102, volume);
    }
}

TEST_F(RouteTableSwitching, ThreeMicWritesItsEndListInItsOwnOrder) {
    mixer_en("three_mic", 7);
    // Leaves just the end list's writes for the comparison below.
    simcard_journal_clear();
    mixer_en("false", 7);
    std::vector<std::string> written;
    for (const auto &w : sim::journal())
        if (w.index == 0) written.push_back(w.control);
    EXPECT_EQ((std::vector<std::string>{"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "Singlemic Test",
                                        "TX_CDC_DMA_TX_3 Channels", "TX_AIF1_CAP Mixer DEC1",
                                        "TX DMIC MUX1", "TX_AIF1_CAP Mixer DEC2", "TX DMIC MUX2",
                                        "TX_AIF1_CAP Mixer DEC3", "TX DMIC MUX3"}),
              written);
}

// Read while the row is active: the second selector takes DMIC1 and the third DMIC3, and two
// channels are captured.
TEST_F(RouteTableSwitching, DualMicCapturesFromFirstAndThirdMicrophone) {
    mixer_en("dual_mic", 7);
    char item[128] = {};
    ASSERT_EQ(0, simcard_ctl_enum_value(0, "TX DMIC MUX1", item, sizeof item));
    EXPECT_STREQ("DMIC1", item);
    ASSERT_EQ(0, simcard_ctl_enum_value(0, "TX DMIC MUX2", item, sizeof item));
    EXPECT_STREQ("DMIC3", item);
    ASSERT_EQ(0, simcard_ctl_enum_value(0, "TX_CDC_DMA_TX_3 Channels", item, sizeof item));
    EXPECT_STREQ("Two", item);
    // The end list names the same controls as the start list, so it may run only after the values
    // have been read.
    mixer_en("false", 7);
}

}  // namespace
