// aet check-routes on the simulated card: every row of the route table
// switched on and off and read back, and the streams its test starts
// opened; a control taken away or refusing its writes fails exactly the rows
// that write it, for that reason, and a device taken away the rows whose
// test opens it.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "audio_engineer_test.h"
#include "aet/library.h"
#include "bringup/check_routes.h"
#include "common/pcm_config.h"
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

// Each row's report: its head line and the lines under it.
std::map<std::string, std::vector<std::string>> blocks(const AetRun &r) {
    std::map<std::string, std::vector<std::string>> by_row;
    std::string row;
    for (const std::string &line : r.lines()) {
        if (line.compare(0, 2, "  ") != 0) row = line.substr(0, line.find(':'));
        by_row[row].push_back(line);
    }
    return by_row;
}

// A device taken away, and the rows whose test opens it (the streams the
// commands open: the loopback's capture 31 into playback 40, or 30 for the
// headphones; the workers and recordings on device 0).
struct Absent {
    const char *name;
    const char *device;
    std::string line;
    std::vector<std::string> rows;
};

void PrintTo(const Absent &a, std::ostream *os) { *os << a.name; }

class AbsentDevice : public ::testing::TestWithParam<Absent> {};

TEST_P(AbsentDevice, FailsExactlyTheRowsWhoseTestOpensIt) {
    TempDir dir;
    const Absent &a = GetParam();
    const AetRun fine = run_aet({"check-routes"}, dir.path());
    const AetRun r = run_aet({"--no-device", a.device, "check-routes"}, dir.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    auto want = blocks(fine);
    for (const std::string &row : a.rows) {
        ASSERT_EQ(1u, want.count(row)) << row;
        want[row] = {row + ": FAIL", "  " + a.line};
    }
    unsigned pass = 0, fail = 0, empty = 0;
    for (const auto &row : want) {
        const std::string &head = row.second.front();
        if (row.first == "check-routes") continue;
        ++(head.find(": FAIL") != std::string::npos ? fail : head.find(": pass") != std::string::npos ? pass : empty);
    }
    want["check-routes"] = {"check-routes: " + std::to_string(pass) + " pass, " + std::to_string(fail) + " fail, " +
                            std::to_string(empty) + " without settings"};
    EXPECT_EQ(want, blocks(r));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbsentDevice,
    ::testing::Values(
        Absent{"LoopbackPlayback", "40", "playback 40: missing",
               {"echo main", "echo sec", "echo nsmic", "echo hsmic", "echo hsmic_spk", "echo main_spk"}},
        Absent{"HeadphonePlayback", "30", "playback 30: missing", {"echo hs_hp"}},
        Absent{"LoopbackCapture", "31", "capture 31: missing",
               {"echo main", "echo sec", "echo nsmic", "echo hsmic", "echo hsmic_spk", "echo main_spk", "echo hs_hp"}}),
    [](const ::testing::TestParamInfo<Absent> &info) { return std::string(info.param.name); });

// The probe itself, in this process on the simulated card: a stream that
// opens, one whose device is gone, one another client holds, one whose
// configuration the device refuses.
TEST(ProbeStream, TellsMissingFromBusyFromRefused) {
    const factory::ExpectedStream capture{0, true, 2, 44100, 1024, 4};
    simcard_reset();
    EXPECT_EQ("", probe_stream(0, capture));
    pcm_config held_config = make_pcm_config(2, 48000, 1024, 4);
    {
        const std::unique_ptr<pcm, int (*)(pcm *)> held(pcm_open(0, 0, PCM_IN, &held_config), pcm_close);
        ASSERT_TRUE(held && pcm_is_ready(held.get()));
        EXPECT_EQ("busy", probe_stream(0, capture));
        EXPECT_EQ("", probe_stream(0, {0, false, 1, 48000, 1024, 4})) << "the other direction is free";
    }
    EXPECT_EQ("", probe_stream(0, capture)) << "free again";
    ASSERT_EQ(0, simcard_set_pcm_present(0, 40, 0, 0));
    EXPECT_EQ("missing", probe_stream(0, {40, false, 1, 48000, 1024, 2}));
    EXPECT_EQ("cannot set hw params: Invalid argument", probe_stream(0, {0, true, 99, 44100, 1024, 4}));
}

TEST(CheckRoutes, ATestNamingNoRowIsABadCommandLine) {
    TempDir dir;
    const AetRun r = run_aet({"check-routes", "echo main", "nowhere"}, dir.path());
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("aet: check-routes: no row \"nowhere\" in the route table (aet list names them)\n", r.err);
    EXPECT_EQ("", r.out);
}

}  // namespace
