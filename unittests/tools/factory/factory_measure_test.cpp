// The factory run's measurements on a simulated card made to answer
// known: a speaker path with a set response, microphones with a noise floor.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "run_aet.h"

namespace {

using nlohmann::json;

// The figures named `name` of the report's row `test`, by where.
std::map<std::string, json> figures(const json &report, const std::string &test, const std::string &name) {
    std::map<std::string, json> out;
    for (const json &row : report["rows"])
        if (row["test"] == test)
            for (const json &m : row["measurements"])
                if (m["name"] == name) out[m["where"]] = m;
    return out;
}

// The gain a response through (hz, db) points gives at `f`: straight over
// log frequency, the end points' beyond them.
double gain_at(const std::vector<std::pair<double, double>> &points, double f) {
    if (f <= points.front().first) return points.front().second;
    for (size_t i = 1; i < points.size(); ++i)
        if (f <= points[i].first)
            return points[i - 1].second + std::log(f / points[i - 1].first) /
                                              std::log(points[i].first / points[i - 1].first) *
                                              (points[i].second - points[i - 1].second);
    return points.back().second;
}

TEST(FactoryMeasure, TheSweepRowMeasuresTheSpeakerPathsResponse) {
    // Flat about 1000 Hz, where the speaker row's tone must keep its level;
    // within 0.2 dB: 511 taps resolve 94 Hz, which rounds the knee at 200 Hz.
    const std::vector<std::pair<double, double>> points = {{200, -6}, {900, 0}, {1100, 0}, {5000, -9}};
    TempDir dir;
    std::ofstream(dir.path() + "/wide.json") << "{\"response\": {\"tolerance_db\": 20}}\n";
    for (const bool wide : {true, false}) {
        std::vector<std::string> args = {"--speed", "0", "--speaker-response", "200:-6,900:0,1100:0,5000:-9",
                                         "--report", "report", "factory"};
        if (wide) args.insert(args.begin(), {"--limits", "wide.json"});
        const AetRun r = run_aet(args, dir.path());
        ASSERT_EQ(wide ? 0 : 1, r.status) << r.out << r.err;
        const json report = json::parse(slurp(dir.path() + "/report/report.json"));
        // Both speakers pass the speaker path.
        for (const char *speaker : {"top speaker", "bottom speaker"}) {
            const auto response = figures(report, "speaker response", std::string(speaker) + " response");
            ASSERT_EQ(22u, response.size()) << speaker;
            for (const auto &[where, m] : response) {
                const double hz = std::stod(where);
                EXPECT_NEAR(gain_at(points, hz), m["value"].get<double>(), 0.2) << speaker << " " << where;
            }
        }
        if (!wide) {
            // The steps fail for one cause, said once by the step furthest out.
            EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n {10}\d+ Hz: top speaker response -9\.\d dB, below -4\.0 dB\n)")))
                << r.out;
        }
    }
}

TEST(FactoryMeasure, AFlatSpeakerPathMeasuresFlat) {
    TempDir dir;
    const AetRun r = run_aet({"--speed", "0", "--report", "report", "factory"}, dir.path());
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const json report = json::parse(slurp(dir.path() + "/report/report.json"));
    for (const char *speaker : {"top speaker", "bottom speaker"}) {
        const auto response = figures(report, "speaker response", std::string(speaker) + " response");
        ASSERT_EQ(22u, response.size()) << speaker;
        for (const auto &[where, m] : response) EXPECT_NEAR(0.0, m["value"].get<double>(), 0.05) << where;
    }
}

// Noise under the microphones: the run holds with a noise floor well below
// its signals, and the figures see the noise: the SNR of what each echo row
// hears follows the noise's level (each output's gain is on both).
TEST(FactoryMeasure, TheRunHoldsOnACardWithNoiseAndMeasuresIt) {
    TempDir dir;
    std::map<std::string, double> snr;
    for (const char *noise : {"-100", "-80"}) {
        const AetRun r = run_aet({"--speed", "0", "--mic-noise", noise, "--report", noise, "factory"}, dir.path());
        ASSERT_EQ(0, r.status) << noise << "\n" << r.out << r.err;
        const json report = json::parse(slurp(dir.path() + "/" + noise + "/report.json"));
        const auto echo = figures(report, "echo hsmic", "SNR");
        ASSERT_EQ(1u, echo.count("top speaker"));
        snr[noise] = echo.at("top speaker")["value"].get<double>();
    }
    // The headset microphone at -17 dBFS over -80 dBFS of noise: a peak 60
    // dB above the RMS noise is 63 dB (a sine's RMS is 3 dB below its peak).
    EXPECT_NEAR(60.0, snr["-80"], 1.0);
    EXPECT_GT(snr["-100"], snr["-80"] + 15);
}

TEST(FactoryMeasure, TooMuchNoiseFailsTheMicrophonesOnTheirNoiseFloor) {
    TempDir dir;
    // A box's usual ambient passes; a hissing one does not.
    EXPECT_EQ(0, run_aet({"--speed", "0", "--mic-noise", "-60", "factory"}, dir.path()).status);
    const AetRun r = run_aet({"--speed", "0", "--mic-noise", "-50", "factory"}, dir.path());
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("top speaker: noise floor of main mic (700 Hz) -50.")) << r.out;
    // The tone rows play the worker's tone, no microphone; those without a
    // route test nothing.
    for (const char *row : {"n/a   receiver handset  ", "PASS  speaker  ", "n/a   ultrasound receiver  "})
        EXPECT_NE(std::string::npos, r.out.find(row)) << row << "\n" << r.out;
}

}  // namespace
