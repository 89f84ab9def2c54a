// The factory run catches faulty units: the simulated unit with one defect
// at its default amount fails exactly the rows that defect should fail,
// each saying which measurement caught it; a defect the library's commands
// cannot show says why.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "run_aet.h"

namespace {

using nlohmann::json;

struct Detection {
    const char *defect;                 // as --defect takes it
    std::vector<std::string> rows;      // the rows that fail, in the plan's order
    std::vector<std::string> measured;  // the measurements named in their reasons
    const char *not_caught;             // why no row fails; nullptr when one does
};
void PrintTo(const Detection &d, std::ostream *os) { *os << d.defect; }

const Detection kMatrix[] = {
    {"rub-buzz", {}, {},
     "the box's noise (-60 dBFS at the microphone, the speaker 50 dB under its drive) fills the bins of "
     "harmonics 10 and up to a few dB under the tone; the default buzz raises them to about -53 dB in a quiet "
     "box, 8 dB over a good unit's and far under what the noise lets a good unit pass"},
    {"reversed-polarity", {"speaker", "speaker response"}, {"acoustic level", "polarity"}, nullptr},
    {"dead-speaker", {"speaker", "speaker response"}, {"acoustic level", "polarity", "bottom speaker response"},
     nullptr},
    {"weak-receiver", {"receiver handset", "receiver headset"}, {"acoustic level"}, nullptr},
    {"swapped-headphones", {}, {},
     "the one test on the headphones (echo hs_hp) plays the headset microphone on both channels, and no "
     "command plays the headphones from the host: a swap leaves no trace"},
    {"crosstalk", {}, {},
     "a leak reaches a microphone at most 20 dB under the output it leaks from (the box's paths: the speakers "
     "at -50 dB, the receiver at -60 dB, the headphones at -70 dB at DMIC0), so a -40 dB leak moves a level by "
     "under 0.1 dB, far inside the unit's spread"},
};

class FactoryDetectionExec : public ::testing::TestWithParam<Detection> {};

TEST_P(FactoryDetectionExec, FailsTheRowsTheDefectBreaksNamingTheMeasurement) {
    const Detection &d = GetParam();
    EXPECT_EQ(d.rows.empty(), d.not_caught != nullptr) << "a defect is caught by some row, or says why not";
    TempDir dir;
    const AetRun r = run_aet({"--speed", "0", "--defect", d.defect, "--report", "report", "factory"}, dir.path());
    ASSERT_EQ(d.rows.empty() ? 0 : 1, r.status) << r.out << r.err;
    const json report = json::parse(slurp(dir.path() + "/report/report.json"));
    std::vector<std::string> failed;
    std::set<std::string> named;
    for (const json &row : report["rows"]) {
        if (row["verdict"] != "fail") continue;
        failed.push_back(row["test"]);
        const std::string reason = row["reason"];
        bool names_one = false;
        for (const std::string &m : d.measured)
            if (reason.find(m) != std::string::npos) {
                names_one = true;
                named.insert(m);
            }
        EXPECT_TRUE(names_one) << row["test"] << ": " << reason;
    }
    EXPECT_EQ(d.rows, failed) << r.out;
    EXPECT_EQ(std::set<std::string>(d.measured.begin(), d.measured.end()), named) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, FactoryDetectionExec, ::testing::ValuesIn(kMatrix),
                         [](const ::testing::TestParamInfo<Detection> &info) {
                             std::string name;
                             for (const char *c = info.param.defect; *c; ++c)
                                 if (*c != '-') name += *c;
                             return name;
                         });

}  // namespace
