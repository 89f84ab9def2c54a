// aet check-routes on the simulated card: every row of the route table
// switched on and off and read back; a control taken away or refusing its
// writes fails exactly the rows that write it, for that reason.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "audio_engineer_test.h"
#include "aet/library.h"
#include "run_aet.h"
#include "simcard.h"

namespace {

// The route table of the library aet loads.
const test_example *table() {
    static Library library;
    static const test_example *rows = [] {
        std::string error;
        const std::string tool = AET_TOOL_PATH;
        if (!library.open(tool.substr(0, tool.rfind('/')) + "/libaudio_engineer_test.so", &error)) return
            static_cast<const test_example *>(nullptr);
        return static_cast<const test_example *>(library.symbol("all_test", &error));
    }();
    return rows;
}

// Rows are labelled by their feature's enumeration name without its prefix.
std::string label(const test_example &row) {
    static const std::map<uint32_t, std::string> words = {
        {AET_FEATURE_ECHO, "echo"},         {AET_FEATURE_SINGLE_MIC, "single_mic"},
        {AET_FEATURE_ECHO_I2S, "echo_i2s"}, {AET_FEATURE_RECEIVER, "receiver"},
        {AET_FEATURE_SPEAKER, "speaker"},   {AET_FEATURE_MIC_SEAL, "mic_seal"},
        {AET_FEATURE_ULTRA_MIC, "ultra_mic"}, {AET_FEATURE_ULTRA_RECEIVER, "ultra_receiver"}};
    return words.at(row.feature) + " " + row.name;
}

size_t distinct(const widget *list, uint32_t count) {
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i) names.insert(list[i].control);
    return names.size();
}

// The value the default card holds for `control`, as read back.
std::string default_value(const std::string &control) {
    simcard_reset();
    char item[64];
    if (simcard_ctl_enum_value(0, control.c_str(), item, sizeof item) == 0) return item;
    std::string text;
    int v = 0;
    for (unsigned i = 0; simcard_ctl_value(0, control.c_str(), i, &v) == 0; ++i)
        text += (i ? "," : "") + std::to_string(v);
    return text;
}

// A fault on one control, and the line each list that writes it gets:
// `reason` with the value asked in place of "%s".
struct Fault {
    const char *name;
    const char *option;
    std::string control;
    std::string reason;
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

std::string expected_report(const Fault *fault) {
    std::string out;
    unsigned pass = 0, fail = 0, empty = 0;
    for (int i = 0; i < AET_TEST_COUNT; ++i) {
        const test_example &row = table()[i];
        if (row.enable_count == 0 && row.disable_count == 0) {
            out += label(row) + ": no settings\n";
            ++empty;
            continue;
        }
        std::string lines;
        const std::pair<const char *, std::pair<const widget *, uint32_t>> lists[] = {
            {"on", {row.enable_widgets, row.enable_count}}, {"off", {row.disable_widgets, row.disable_count}}};
        for (const auto &list : lists) {
            std::string asked;
            for (uint32_t k = 0; k < list.second.second; ++k)
                if (fault && fault->control == list.second.first[k].control) asked = list.second.first[k].value;
            if (asked.empty()) continue;
            std::string reason = fault->reason;
            const size_t at = reason.find("%s");
            if (at != std::string::npos) reason.replace(at, 2, asked);
            lines += std::string("  ") + list.first + ": \"" + fault->control + "\" " + reason + "\n";
        }
        if (lines.empty()) {
            out += label(row) + ": pass (" + std::to_string(distinct(row.enable_widgets, row.enable_count)) +
                   " on, " + std::to_string(distinct(row.disable_widgets, row.disable_count)) + " off)\n";
            ++pass;
        } else {
            out += label(row) + ": FAIL\n" + lines;
            ++fail;
        }
    }
    return out + "check-routes: " + std::to_string(pass) + " pass, " + std::to_string(fail) + " fail, " +
           std::to_string(empty) + " without settings\n";
}

TEST(CheckRoutes, EveryRowPassesOnTheDefaultCard) {
    ASSERT_NE(nullptr, table());
    TempDir dir;
    const AetRun r = run_aet({"check-routes"}, dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(expected_report(nullptr), r.out);
}

class BrokenCard : public ::testing::TestWithParam<Fault> {};

TEST_P(BrokenCard, FailsExactlyTheRowsThatWriteTheControl) {
    ASSERT_NE(nullptr, table());
    TempDir dir;
    const Fault &f = GetParam();
    const AetRun r = run_aet({f.option, f.control, "check-routes"}, dir.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(expected_report(&f), r.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenCard,
    ::testing::Values(
        Fault{"MissingMux", "--no-control", "TX DMIC MUX0", "missing (Invalid mixer control)"},
        Fault{"MissingSwitch", "--no-control", "TX_AIF1_CAP Mixer DEC1", "missing (Invalid mixer control)"},
        // Enumerations are written by item name, gains and switches by number.
        Fault{"RefusedMux", "--refuse-writes", "TX DMIC MUX0",
              "refused (Error: invalid enum value): asked %s, read back " + default_value("TX DMIC MUX0")},
        Fault{"RefusedGain", "--refuse-writes", "TX_DEC0 Volume",
              "refused (Error: invalid value): asked %s, read back " + default_value("TX_DEC0 Volume")}),
    [](const ::testing::TestParamInfo<Fault> &info) { return std::string(info.param.name); });

TEST(CheckRoutes, TestsNameRowsByLabelOrByNameAlone) {
    ASSERT_NE(nullptr, table());
    TempDir dir;
    const AetRun r = run_aet({"check-routes", "echo sec", "nsmic"}, dir.path());
    EXPECT_EQ(0, r.status);
    std::vector<std::string> heads;
    for (const std::string &line : r.lines())
        if (!line.empty() && line[0] != ' ') heads.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ((std::vector<std::string>{"echo sec", "echo nsmic", "single_mic nsmic", "check-routes"}), heads);
}

TEST(CheckRoutes, ATestNamingNoRowIsABadCommandLine) {
    TempDir dir;
    const AetRun r = run_aet({"check-routes", "echo main", "nowhere"}, dir.path());
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("aet: check-routes: no row \"nowhere\" in the route table (aet list names them)\n", r.err);
    EXPECT_EQ("", r.out);
}

}  // namespace
