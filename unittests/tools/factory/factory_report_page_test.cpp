// index.html of the factory run: its spectrum curves, and the page as a
// real browser renders it (headless Chromium): no console error, nothing
// fetched, every row and figure there, the failed row on top.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "factory/report_files.h"
#include "kit/measure.h"
#include "report_check.h"
#include "run_aet.h"
#include "kit/wav.h"

namespace {

using nlohmann::json;

TEST(SpectrumCurve, ShowsATonesLevelAtItsFrequencyOnALogAxis) {
    // -20 dBFS at 1000 Hz, and 60 dB below it at 3000 Hz.
    std::vector<int16_t> samples = make_sine(48000, 1, 48000, 1000, 0.1);
    const std::vector<int16_t> third = make_sine(48000, 1, 48000, 3000, 0.0001);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(samples[i] + third[i]);
    const int columns = 400;
    const auto curve = factory::spectrum_curve({"out", 48000, samples}, 20, 24000, columns);
    ASSERT_EQ(static_cast<size_t>(columns), curve.size());
    // Column centres step by the same ratio from 20 Hz to 24 kHz.
    const double ratio = std::pow(24000.0 / 20, 1.0 / columns);
    EXPECT_NEAR(20 * std::sqrt(ratio), curve.front().first, 1e-6);
    for (size_t i = 1; i < curve.size(); ++i) EXPECT_NEAR(ratio, curve[i].first / curve[i - 1].first, 1e-9);
    const auto level_near = [&](double hz) {
        double db = -1e9;
        for (const auto &p : curve)
            if (std::fabs(std::log(p.first / hz)) < std::log(ratio)) db = std::max(db, p.second);
        return db;
    };
    const auto top = std::max_element(curve.begin(), curve.end(),
                                      [](const auto &a, const auto &b) { return a.second < b.second; });
    EXPECT_NEAR(1000, top->first, 1000 * (ratio - 1));
    // The window's scalloping costs a tone between bins at most 0.83 dB.
    EXPECT_NEAR(-20, top->second, 0.9);
    EXPECT_NEAR(-80, level_near(3000), 1.5);
    // Between the tones, far below both.
    EXPECT_GT(-110, level_near(2000));
}

const char kChromium[] = "/usr/bin/chromium";

// Renders `html` in headless Chromium; the screenshot goes to `png`.
CheckRun render(const std::string &html, const std::string &png) {
    std::vector<std::string> args = {"page", kChromium, html, png};
    // Chromium's sandbox refuses to run as root.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    return report_check(args);
}

// What the station should show for a row: its signals, from the plan.
const std::pair<const char *, std::vector<std::string>> kFigures[] = {
    {"echo main", {"top speaker"}},
    {"echo hs_hp", {"headphone left", "headphone right"}},
    {"echo main_spk", {}},
    {"mic level sec", {}},
    {"speaker", {"DMIC0", "playback 0", "top speaker", "bottom speaker"}},
    {"ultrasound receiver", {"playback 0", "receiver"}},
    {"ultrasound mic", {"the recording"}},
    {"mic seal three", {"receiver", "ch1", "ch2", "ch3"}},
    {"speaker response", {"DMIC0"}},
};

// The figures of each row in the page's source, by row number.
std::map<int, int> figures_in_source(const std::string &page) {
    std::map<int, int> counts;
    const std::regex tag(R"re(<section class="row \w+" id="row-(\d+)"|<figure class="signal")re");
    int row = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator(); ++it) {
        if ((*it)[1].matched)
            counts[row = std::stoi((*it)[1])] = 0;
        else
            ++counts[row];
    }
    return counts;
}

TEST(ReportPageExec, ChromiumRendersEveryRowAndFigureWithoutAnErrorOrARequest) {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    TempDir dir;
    const AetRun r = run_aet({"--speed", "0", "--report", "run", "factory"}, dir.path());
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const std::string html = dir.path() + "/run/index.html";
    const CheckRun page = render(html, dir.file("page.png"));
    ASSERT_EQ(0, page.status) << page.out;
    const json &p = page.result;
    EXPECT_EQ(json::array(), p["console_errors"]);
    EXPECT_EQ(json::array({"file://" + html}), p["requests"]);

    const json report = json::parse(slurp(dir.path() + "/run/report.json"));
    ASSERT_EQ(report["rows"].size(), p["rows"].size());
    const std::map<int, int> source = figures_in_source(slurp(html));
    for (size_t i = 0; i < p["rows"].size(); ++i) {
        const json &row = p["rows"][i];
        const json &want = report["rows"][i];
        EXPECT_EQ(want["number"], row["number"]);
        EXPECT_EQ(want["test"], row["test"]);
        EXPECT_EQ(want["verdict"], row["verdict"]) << row["test"];
        EXPECT_NE("fail", row["verdict"]) << row["test"];
        EXPECT_FALSE(row["open"]) << row["test"];
        EXPECT_EQ(want["measurements"].size(), row["measurements"]) << row["test"];
        EXPECT_EQ(source.at(row["number"]), static_cast<int>(row["figures"].size())) << row["test"];
        for (const json &f : row["figures"]) {
            EXPECT_GT(f["spectrum"], 100) << row["test"] << ": " << f["where"];
            EXPECT_GT(f["waveform"], 100) << row["test"] << ": " << f["where"];
        }
        // Measurements in dB at named frequencies make a response figure
        // of their own, a point each.
        std::map<std::string, int> at_frequencies;
        for (const json &m : want["measurements"])
            if (m["unit"] == "dB" && std::regex_match(m["where"].get<std::string>(), std::regex(R"(\d+(\.\d+)? Hz)")))
                ++at_frequencies[m["name"]];
        std::map<std::string, int> drawn;
        for (const json &f : row["responses"]) {
            EXPECT_EQ(f["points"], f["marks"]) << row["test"];
            drawn[f["name"]] = f["points"];
        }
        EXPECT_EQ(at_frequencies, drawn) << row["test"];
    }
    for (const auto &k : kFigures) {
        const auto row = std::find_if(p["rows"].begin(), p["rows"].end(),
                                      [&](const json &x) { return x["test"] == k.first; });
        ASSERT_NE(p["rows"].end(), row) << k.first;
        std::vector<std::string> where;
        for (const json &f : (*row)["figures"]) where.push_back(f["where"]);
        EXPECT_EQ(k.second, where) << k.first;
    }
    // The sweep row's responses are among them, a speaker's each.
    const auto sweep = std::find_if(p["rows"].begin(), p["rows"].end(),
                                    [](const json &x) { return x["test"] == "speaker response"; });
    ASSERT_NE(p["rows"].end(), sweep);
    std::map<std::string, int> responses;
    for (const json &f : (*sweep)["responses"]) responses[f["name"]] = f["points"];
    for (const char *name : {"top speaker response", "bottom speaker response"}) EXPECT_GT(responses[name], 10) << name;
    const std::string summary = p["summary"];
    // The yield counts the rows that test something.
    EXPECT_NE(std::string::npos, summary.find("12 of 12 rows passed (100.0 %), 6 n/a")) << summary;
}

// The screenshot stays in the build tree for a person to look at.
std::string artifact(const std::string &name) {
    const std::string dir = std::string(AET_BINARY_DIR) + "/test-artifacts";
    std::string error;
    EXPECT_TRUE(make_dirs(dir, &error)) << error;
    return dir + "/" + name;
}

TEST(ReportPageExec, ScreenshotOfABrokenRunShowsTheFailedRowOnTop) {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    TempDir dir;
    const AetRun r = run_aet(
        {"--speed", "0", "--report", "run", "--serial", "SN42", "--break", "speaker:TFA_CHIP_SELECTOR=1", "factory"},
        dir.path());
    ASSERT_EQ(1, r.status) << r.out << r.err;
    const std::string png = artifact("factory-report-break.png");
    const CheckRun page = render(dir.path() + "/run/index.html", png);
    ASSERT_EQ(0, page.status) << page.out;
    const json &p = page.result;
    EXPECT_EQ(json::array(), p["console_errors"]);
    ASSERT_FALSE(p["rows"].empty());

    const json report = json::parse(slurp(dir.path() + "/run/report.json"));
    const json &broken = report["rows"][12];
    ASSERT_EQ("speaker", broken["test"]);
    const json &top = p["rows"][0];
    EXPECT_EQ("speaker", top["test"]);
    EXPECT_EQ("fail", top["verdict"]);
    EXPECT_TRUE(top["open"]);
    EXPECT_EQ(broken["reason"], top["reason"]);
    // The other rows follow in the plan's order, closed.
    for (size_t i = 1; i < p["rows"].size(); ++i) {
        EXPECT_NE("fail", p["rows"][i]["verdict"]) << p["rows"][i]["test"];
        EXPECT_FALSE(p["rows"][i]["open"]) << p["rows"][i]["test"];
        EXPECT_LT(p["rows"][i - 1]["box"]["top"].get<double>(), p["rows"][i]["box"]["top"].get<double>());
    }
    // In the screenshot: the failed row's badge in its verdict colour,
    // #cf222e, above every other row, its figures drawn.
    const json &badge = top["badge"];
    EXPECT_LT(badge["top"].get<double>() + badge["height"].get<double>(), p["screenshot"]["height"].get<double>());
    EXPECT_EQ(json::array({0xcf, 0x22, 0x2e}), top["badge_pixel"]);
    EXPECT_EQ(4u, top["figures"].size());
    for (const json &f : top["figures"]) EXPECT_GT(f["box"]["height"], 100) << f["where"];
    EXPECT_GT(slurp(png).size(), 1000u) << png;
}

}  // namespace
