// The factory run on the simulated card: every row passes on the default
// card, and a card broken on purpose fails the rows it should, clearly.
// ctest-resource: storage (the run writes and reads the storage root).
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "run_aet.h"

namespace {

// Runs the factory command through run_aet in a temporary directory and judges it by exit status
// and printed text. parse sorts the printed lines into a Report, whose pass and fail lists keep
// the printed order and are compared with kTests. For a card lacking a device or a control,
// without takes the expected failures out of kTests, so a row on the wrong side fails the test.
// The summary lines are spelled out with their counts, so a new row changes them as well as
// kTests.
struct Report {
    std::vector<std::string> pass, fail;  // test names
    std::vector<std::string> notes;       // lines under failed rows
    std::vector<std::string> files;
    std::string summary;
};

Report parse(const AetRun &r) {
    Report report;
    // The lazy name group stops at the first run of two or more blanks with another cell after it,
    // so the single blank in "echo main" stays in the name.
    const std::regex row(R"(^ ?\d+  (PASS|FAIL)  (.+?)  +\S.*$)");
    bool files = false;
    for (const std::string &line : r.lines()) {
        std::smatch m;
        // This comes first because a path line and a note both begin with two blanks: once "files
        // written:" has been seen, an indented line is a path, however deep its indent.
        if (files && line.compare(0, 2, "  ") == 0) {
            report.files.push_back(line.substr(2));
        } else if (std::regex_match(line, m, row)) {
            std::string name = m[2];
            (m[1] == "PASS" ? report.pass : report.fail).push_back(name.substr(0, name.find("  ")));
        } else if (line.compare(0, 10, std::string(10, ' ')) == 0) {
            report.notes.push_back(line.substr(10));
        } else if (line.find(" tests: ") != std::string::npos) {
            report.summary = line;
        } else if (line == "files written:") {
            files = true;
        }
    }
    return report;
}

const std::vector<std::string> kTests = {
    "echo main",        "echo sec",         "echo nsmic",      "echo hsmic",          "echo hsmic_spk",
    "echo main_spk",    "echo hs_hp",       "mic level main",  "mic level sec",       "mic level nsmic",
    "receiver handset", "receiver headset", "speaker",         "ultrasound receiver", "ultrasound mic",
    "mic seal dual",    "mic seal three"};

std::vector<std::string> without(std::vector<std::string> all, const std::vector<std::string> &gone) {
    // Each name in gone must occur in all, since erasing end() is undefined. The remaining names
    // keep their order, which the vector comparisons rely on.
    for (const std::string &g : gone) all.erase(std::find(all.begin(), all.end(), g));
    return all;
}

bool has_note(const Report &report, const std::string &text) {
    // Matches a whole note line, with its ten leading blanks already cut off, not a part of one.
    return std::find(report.notes.begin(), report.notes.end(), text) != report.notes.end();
}

TEST(FactoryRun, PassesEveryRowOnTheDefaultCard) {
    TempDir dir;
    const AetRun r = run_aet({"--out", "report", "factory"}, dir.path());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const Report report = parse(r);
    EXPECT_EQ(kTests, report.pass) << r.out;
    EXPECT_TRUE(report.fail.empty()) << r.out;
    EXPECT_EQ("17 tests: 17 PASS, 0 FAIL", report.summary);
    // Measured, not assumed: the worker's tone is 0.2 of full scale,
    // 20·log10(0.2) = -14.0 dBFS peak and 3.0 dB less RMS.
    EXPECT_NE(std::string::npos, r.out.find("peak -14.0 dBFS, RMS -17.0 dBFS")) << r.out;
    // An empty list would let the loop below pass without checking a file.
    ASSERT_FALSE(report.files.empty());
    for (const std::string &f : report.files) {
        const std::string path = f[0] == '/' ? f : dir.path() + "/" + f;
        EXPECT_EQ(0, access(path.c_str(), R_OK)) << f;
    }
    EXPECT_NE(report.files.end(),
              std::find(report.files.begin(), report.files.end(), "report/speaker_test.wav"));
}

TEST(FactoryRun, FailsTheEchoRowsWhoseDeviceIsAbsent) {
    TempDir dir;
    const AetRun r = run_aet({"--no-device", "40", "factory"}, dir.path());
    EXPECT_EQ(1, r.status) << r.out << r.err;
    const Report report = parse(r);
    const std::vector<std::string> broken = {"echo main", "echo sec", "echo nsmic", "echo hsmic",
                                             "echo hsmic_spk", "echo main_spk"};
    // "echo hs_hp" is not among the six, so it must still pass: 17 - 6 = 11.
    EXPECT_EQ(broken, report.fail) << r.out;
    EXPECT_EQ(without(kTests, broken), report.pass) << r.out;
    EXPECT_TRUE(has_note(report, "playback 40 could not be opened")) << r.out;
    EXPECT_EQ("17 tests: 11 PASS, 6 FAIL", report.summary);
}

TEST(FactoryRun, FailsTheRowsThatWriteAMissingControl) {
    TempDir dir;
    const AetRun r = run_aet({"--no-control", "TX DMIC MUX0", "factory"}, dir.path());
    EXPECT_EQ(1, r.status) << r.out << r.err;
    const Report report = parse(r);
    const std::vector<std::string> broken = {"echo main",      "echo sec",      "echo nsmic",
                                             "mic level main", "mic level sec", "mic level nsmic"};
    EXPECT_EQ(broken, report.fail) << r.out;
    EXPECT_EQ(without(kTests, broken), report.pass) << r.out;
    EXPECT_TRUE(has_note(report, "start: \"TX DMIC MUX0\" = DMIC1 not written")) << r.out;
    EXPECT_TRUE(has_note(report, "stderr: Invalid mixer control (2 times)")) << r.out;
    EXPECT_EQ("17 tests: 11 PASS, 6 FAIL", report.summary);
}

}  // namespace
