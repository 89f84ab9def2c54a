// The factory run catches faulty units: the good unit in its fixture passes
// every row, each defect fails exactly the rows that can see it, each such
// row saying which measurement caught it, and good units over a spread of
// serials give no false failure, all at a test box's ambient noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "factory_rows.h"
#include "run_aet.h"

namespace {

// One defect at its default parts and amount: the rows it must fail, the
// measurement names its failed rows' reasons give (each failed row names one
// of them, and each is named by some row), and, where a defect leaves rows
// passing that a reader might expect to fail, why they cannot see it.
struct Detection {
    const char *defect;
    std::vector<std::string> rows;
    std::vector<std::string> measurements;
    const char *not_caught;
};

const Detection kMatrix[] = {
    {"dead-mic",
     {"echo main", "mic level main", "mic seal dual", "mic seal three"},
     {"heard nothing", "getMaxAmplitude"},
     nullptr},
    {"weak-mic",
     {"echo main", "mic level main", "mic seal dual", "mic seal three"},
     {"peak of main mic", "getMaxAmplitude"},
     nullptr},
    {"blocked-port",
     {"mic seal dual", "mic seal three"},
     {"ch1: ultrasound of the receiver", "ch1 at"},
     "only the seal rows hear main mic above its own 700 Hz tone (the receiver's ultrasound) and measure its "
     "phase: the low-pass corner at 2 kHz lowers that tone by under 0.1 dB, which no level of the echo or level "
     "rows can see"},
    {"swapped-mics",
     {"echo main", "echo sec", "mic level main", "mic level sec", "mic seal dual", "mic seal three"},
     {"heard sec mic", "heard main mic", "getMaxAmplitude"},
     nullptr},
    {"noisy-mic",
     {"echo main", "mic seal dual", "mic seal three"},
     {"noise floor of main mic"},
     "mic level main passes: getMaxAmplitude reports a peak only, which the hiss lifts by about 1 dB"},
    {"dc-offset",
     {"echo main", "mic level main", "mic seal dual", "mic seal three"},
     {"DC offset of main mic", "clipped samples"},
     nullptr},
    {"clipping",
     {"echo main", "mic level main", "mic seal dual", "mic seal three"},
     {"THD", "getMaxAmplitude"},
     nullptr},
    {"dropouts",
     {"mic seal dual", "mic seal three"},
     {"gaps in"},
     "the echo rows' loopback runs inside the card and loses no period, and getMaxAmplitude's peak survives a "
     "lost one: only the seal recordings, captured by the host, show the gaps"},
    {"seal-leak", {"mic seal dual", "mic seal three"}, {"ultrasound of the receiver"}, nullptr},
    {"rub-buzz", {}, {},
     "the box's noise (-60 dBFS at the microphone, the speaker 50 dB under its drive) fills the bins of "
     "harmonics 10 and up to a few dB under the tone; the default buzz raises them to about -53 dB in a quiet "
     "box, 8 dB over a good unit's and far under what the noise lets a good unit pass"},
    {"reversed-polarity", {"speaker", "speaker response"}, {"acoustic level", "polarity"}, nullptr},
    {"dead-speaker", {"speaker", "speaker response"}, {"acoustic level", "polarity", "bottom speaker response"},
     nullptr},
    // The seal rows play their ultrasound on the receiver: a weak one is heard
    // 10 dB down through the seal too.
    {"weak-receiver",
     {"receiver handset", "receiver headset", "mic seal dual", "mic seal three"},
     {"acoustic level", "ultrasound of the receiver"},
     nullptr},
    {"swapped-headphones", {}, {},
     "the one test on the headphones (echo hs_hp) plays the headset microphone on both channels, and no "
     "command plays the headphones from the host: a swap leaves no trace"},
    {"crosstalk", {}, {},
     "a leak reaches a microphone at most 20 dB under the output it leaks from (the box's paths: the speakers "
     "at -50 dB, the receiver at -60 dB, the headphones at -70 dB at DMIC0), so a -40 dB leak moves a level by "
     "under 0.1 dB, far inside the unit's spread"},
};

void PrintTo(const Detection &d, std::ostream *os) { *os << d.defect; }

struct Row {
    std::string test, verdict;
    std::string notes;  // the lines beneath it
};

// The table's rows: "  1  PASS  echo main  ...", then its notes indented.
std::vector<Row> rows_of(const AetRun &r) {
    std::vector<Row> rows;
    const std::regex row(R"(^ ?\d+  (PASS|FAIL|n/a )  (.+?)  .*$)");
    for (const std::string &line : r.lines()) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            std::string verdict = m[1];
            if (verdict.back() == ' ') verdict.pop_back();
            rows.push_back({m[2], verdict, ""});
        } else if (!rows.empty() && line.compare(0, 10, std::string(10, ' ')) == 0) {
            rows.back().notes += line.substr(10) + "\n";
        }
    }
    return rows;
}

std::vector<std::string> tests_with(const std::vector<Row> &rows, const std::string &verdict) {
    std::vector<std::string> tests;
    for (const Row &r : rows)
        if (r.verdict == verdict) tests.push_back(r.test);
    return tests;
}

// A factory run of the unit in a box with realistic ambient noise.
AetRun run_unit(const TempDir &dir, const std::vector<std::string> &unit) {
    std::ofstream(dir.path() + "/box.fixture") << "ambient = -60  # dBFS RMS at each microphone\n";
    std::vector<std::string> args = {"--speed", "0", "--fixture", "box.fixture"};
    args.insert(args.end(), unit.begin(), unit.end());
    args.push_back("factory");
    return run_aet(args, dir.path());
}

void expect_good(const AetRun &r, const std::string &unit) {
    EXPECT_EQ(0, r.status) << unit << "\n" << r.out << r.err;
    const std::vector<Row> rows = rows_of(r);
    ASSERT_EQ(kTests.size(), rows.size()) << unit << "\n" << r.out;
    EXPECT_EQ(std::vector<std::string>{}, tests_with(rows, "FAIL")) << unit << "\n" << r.out;
    EXPECT_EQ(kUntested, tests_with(rows, "n/a")) << unit << "\n" << r.out;
}

TEST(FactoryDetectionExec, TheGoodUnitPassesEveryRowAtTheBoxsAmbientNoise) {
    TempDir dir;
    expect_good(run_unit(dir, {}), "the nominal unit");
}

// Twenty serials of good units, each its own test (a factory run apiece).
class FactoryDetectionSerialExec : public ::testing::TestWithParam<int> {};

TEST_P(FactoryDetectionSerialExec, AGoodUnitGivesNoFalseFailure) {
    TempDir dir;
    const std::string unit = std::to_string(GetParam());
    expect_good(run_unit(dir, {"--unit-seed", unit}), "unit seed " + unit);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FactoryDetectionSerialExec, ::testing::Range(1, 21));

class FactoryDetectionMatrixExec : public ::testing::TestWithParam<Detection> {};

TEST_P(FactoryDetectionMatrixExec, FailsExactlyTheRowsThatSeeTheDefectNamingTheMeasurement) {
    const Detection &d = GetParam();
    TempDir dir;
    const AetRun r = run_unit(dir, {"--defect", d.defect});
    const std::vector<Row> rows = rows_of(r);
    ASSERT_EQ(kTests.size(), rows.size()) << r.out << r.err;
    EXPECT_EQ(d.rows.empty() ? 0 : 1, r.status) << r.out;
    EXPECT_EQ(d.rows, tests_with(rows, "FAIL")) << r.out;
    // A row that cannot see the defect keeps its verdict.
    for (const Row &row : rows) {
        if (std::find(d.rows.begin(), d.rows.end(), row.test) != d.rows.end()) continue;
        const bool untested = std::find(kUntested.begin(), kUntested.end(), row.test) != kUntested.end();
        EXPECT_EQ(untested ? "n/a" : "PASS", row.verdict) << row.test;
    }
    std::vector<bool> named(d.measurements.size(), false);
    for (const Row &row : rows) {
        if (row.verdict != "FAIL") continue;
        bool says = false;
        for (size_t i = 0; i < d.measurements.size(); ++i)
            if (row.notes.find(d.measurements[i]) != std::string::npos) says = named[i] = true;
        EXPECT_TRUE(says) << row.test << " fails without naming its measurement:\n" << row.notes;
    }
    for (size_t i = 0; i < d.measurements.size(); ++i)
        EXPECT_TRUE(named[i]) << "no row names " << d.measurements[i] << "\n" << r.out;
    // A defect that fails nothing says why.
    if (d.rows.empty()) {
        EXPECT_NE(nullptr, d.not_caught);
    }
}

// The README's matrix: a line per defect of the table above, an "x" under
// each row it fails, and no other defect.
TEST(FactoryDetection, TheReadmeShowsTheMatrix) {
    std::ifstream in(AET_SOURCE_DIR "/README.md");
    std::vector<std::string> header;
    std::vector<std::string> shown;
    const auto cells = [](const std::string &line) {
        std::vector<std::string> out;
        for (size_t at = 1, bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
            std::string cell = line.substr(at, bar - at);
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            out.push_back(cell);
        }
        return out;
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| defect |", 0) == 0) header = cells(line);
        if (header.empty() || line.rfind("| `", 0) != 0) continue;
        const std::vector<std::string> c = cells(line);
        ASSERT_EQ(header.size(), c.size()) << line;
        const std::string defect = c[0].substr(1, c[0].size() - 2);
        shown.push_back(defect);
        const auto d = std::find_if(std::begin(kMatrix), std::end(kMatrix),
                                    [&](const Detection &m) { return defect == m.defect; });
        ASSERT_NE(std::end(kMatrix), d) << defect << " is not in the matrix";
        std::vector<std::string> marked;
        for (size_t i = 1; i + 1 < c.size(); ++i)
            if (c[i] == "x") marked.push_back(header[i]);
        EXPECT_EQ(d->rows, marked) << defect;
    }
    EXPECT_EQ(std::size(kMatrix), shown.size());
}

INSTANTIATE_TEST_SUITE_P(EachDefect, FactoryDetectionMatrixExec, ::testing::ValuesIn(kMatrix),
                         [](const ::testing::TestParamInfo<Detection> &info) {
                             // "dead-mic" -> "DeadMic".
                             std::string name;
                             bool up = true;
                             for (const char *c = info.param.defect; *c; ++c) {
                                 if (*c != '-') name += up ? static_cast<char>(std::toupper(*c)) : *c;
                                 up = *c == '-';
                             }
                             return name;
                         });

}  // namespace
