// The factory run on the simulated card: every row passes on the default
// card and says what was heard where; a card broken on purpose fails the
// rows it should, clearly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include "kit/measure.h"
#include "factory_rows.h"
#include "run_aet.h"
#include "kit/wav.h"

namespace {

struct ReportRow {
    std::string test;
    std::string verdict;             // "PASS", "FAIL" or "n/a"
    std::string measured;            // the last cell
    std::vector<std::string> notes;  // the lines beneath it
};

struct Report {
    std::vector<ReportRow> rows;
    std::vector<std::string> header;  // the lines above the table
    std::vector<std::string> files;
    std::string summary;

    std::vector<std::string> names(const std::string &verdict) const {
        std::vector<std::string> out;
        for (const ReportRow &r : rows)
            if (r.verdict == verdict) out.push_back(r.test);
        return out;
    }
    const ReportRow *row(const std::string &test) const {
        for (const ReportRow &r : rows)
            if (r.test == test) return &r;
        return nullptr;
    }
};

Report parse(const AetRun &r) {
    Report report;
    // Cells are two or more blanks apart; blanks inside a cell are single.
    const std::regex row(R"(^ ?\d+  (PASS|FAIL|n/a )  (.+)$)");
    const std::regex gap(" {2,}");
    bool table = false, files = false;
    for (const std::string &line : r.lines()) {
        std::smatch m;
        if (files && line.compare(0, 2, "  ") == 0) {
            report.files.push_back(line.substr(2));
        } else if (std::regex_match(line, m, row)) {
            const std::string rest = m[2];
            std::vector<std::string> cells(std::sregex_token_iterator(rest.begin(), rest.end(), gap, -1),
                                           std::sregex_token_iterator());
            std::string verdict = m[1];
            if (verdict.back() == ' ') verdict.pop_back();
            report.rows.push_back({cells.front(), verdict, cells.back(), {}});
        } else if (line.compare(0, 10, std::string(10, ' ')) == 0 && !report.rows.empty()) {
            report.rows.back().notes.push_back(line.substr(10));
        } else if (line.find(" tests: ") != std::string::npos) {
            report.summary = line;
        } else if (line == "files written:") {
            files = true;
        } else if (line.compare(0, 4, " #  ") == 0) {
            table = true;
        } else if (!table) {
            report.header.push_back(line);
        }
    }
    return report;
}

// `all` in its order, without those in `gone` or in `untested`.
std::vector<std::string> without(std::vector<std::string> all, const std::vector<std::string> &gone,
                                 const std::vector<std::string> &untested = kUntested) {
    const auto in = [](const std::vector<std::string> &list, const std::string &s) {
        return std::find(list.begin(), list.end(), s) != list.end();
    };
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const std::string &s) { return in(gone, s) || in(untested, s); }),
              all.end());
    return all;
}

bool has_note(const Report &report, const std::string &text) {
    for (const ReportRow &r : report.rows)
        if (std::find(r.notes.begin(), r.notes.end(), text) != r.notes.end()) return true;
    return false;
}

// The station's microphone signals, as its report's header lists them.
constexpr double kMain = -20, kSec = -23, kNsmic = -26, kHeadset = -17;
// Gains on the way, from the route table: the echo rows set "TX_DEC0 Volume"
// 62 (84 is 0 dB, 1 dB a step) and leave it at 102 when they end; the
// headset rows set "ADC2 Volume" 8 (12 is 0 dB).
constexpr double kEchoDec0 = 62 - 84, kLeftDec0 = 102 - 84, kHeadsetAdc = 8 - 12;

std::string level(double db) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", db);
    return text;
}

TEST(FactoryRun, PassesEveryRowSayingWhatWasHeardWhere) {
    TempDir dir;
    const AetRun r = run_aet({"--report", "report", "factory"}, dir.path());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const Report report = parse(r);
    // The rows without routes test nothing: n/a, neither passed nor failed;
    // nor does the sweep, at a pace (the default but over a real tinyalsa).
    const bool paced = r.out.find("instant streams on the card's clock") == std::string::npos;
    std::vector<std::string> untested = kUntested;
    if (paced) untested.push_back("speaker response");
    EXPECT_EQ(without(kTests, {}, untested), report.names("PASS")) << r.out;
    EXPECT_EQ(untested, report.names("n/a")) << r.out;
    EXPECT_EQ(paced ? "18 tests: 11 PASS, 0 FAIL, 7 n/a" : "18 tests: 12 PASS, 0 FAIL, 6 n/a", report.summary);
    ASSERT_GE(report.header.size(), 3u);
    EXPECT_EQ(0u, report.header[2].find("microphones: DMIC0 400 Hz -29 dBFS, DMIC1 (main mic) 700 Hz "
                                        "-20 dBFS, DMIC2 (sec mic) 1300 Hz -23 dBFS, DMIC3 (nsmic) "
                                        "1900 Hz -26 dBFS"))
        << report.header[2];
    const std::string quiet = ", nothing once stopped";
    const std::string no_route = " (no route in the table)";
    const std::pair<std::string, std::string> heard[] = {
        {"echo main", "main mic (700 Hz) heard on top speaker, " + level(kMain + kEchoDec0) + quiet},
        {"echo sec", "sec mic (1300 Hz) heard on bottom speaker, " + level(kSec + kEchoDec0) + quiet},
        {"echo nsmic", "nsmic (1900 Hz) heard on bottom speaker, " + level(kNsmic + kEchoDec0) + quiet},
        {"echo hsmic", "headset mic (2500 Hz) heard on top speaker, " +
                           level(kHeadset + kLeftDec0 + kHeadsetAdc) + quiet},
        {"echo hsmic_spk", "nothing heard" + no_route + quiet},
        {"echo main_spk", "nothing heard" + no_route + quiet},
        {"echo hs_hp", "headset mic (2500 Hz) heard on headphone left and headphone right, " +
                           level(kHeadset + kLeftDec0 + kHeadsetAdc) + quiet},
        // The peak names the microphone: each plays its own level.
        {"mic level main", " (" + level(kMain + kLeftDec0) + "): main mic (700 Hz) captured, " +
                               level(kMain) + " at +18.0 dB"},
        {"mic level sec", " (" + level(kSec + kLeftDec0) + "): sec mic (1300 Hz) captured, " +
                              level(kSec) + " at +18.0 dB"},
        {"mic level nsmic", " (" + level(kNsmic + kLeftDec0) + "): nsmic (1900 Hz) captured, " +
                                level(kNsmic) + " at +18.0 dB"},
        // Playback device 0 without a route reaches the receiver.
        {"receiver handset", ", heard on receiver" + no_route},
        {"receiver headset", ", heard on receiver" + no_route},
        {"speaker", ", heard on top speaker and bottom speaker"},
        {"ultrasound receiver", "played 48000 of 48000 frames of spk.wav, 21000 Hz -6.0 dBFS, heard on receiver" +
                                    no_route},
        {"ultrasound mic", ", header valid, silence" + no_route},
        {"mic seal dual", ", header valid, ch1 main mic (700 Hz) " + level(kMain) + ", ch2 nsmic (1900 Hz) " +
                              level(kNsmic)},
        {"mic seal three", ", header valid, ch1 main mic (700 Hz) " + level(kMain) + ", ch2 sec mic (1300 Hz) " +
                               level(kSec) + ", ch3 nsmic (1900 Hz) " + level(kNsmic)},
        {"speaker response", paced ? "not run at a pace" : "22 steps 100 Hz to 12800 Hz at DMIC0"},
    };
    for (const auto &h : heard) {
        const ReportRow *row = report.row(h.first);
        ASSERT_NE(nullptr, row) << h.first;
        EXPECT_NE(std::string::npos, row->measured.find(h.second)) << h.first << ": " << row->measured;
        EXPECT_TRUE(row->notes.empty()) << h.first;
    }
    // Measured, not assumed: the worker's tone is 0.2 of full scale,
    // 20·log10(0.2) = -14.0 dBFS peak and 3.0 dB less RMS.
    EXPECT_NE(std::string::npos, report.row("speaker")->measured.find("peak -14.0 dBFS, RMS -17.0 dBFS"));
    ASSERT_FALSE(report.files.empty());
    for (const std::string &f : report.files) {
        const std::string path = f[0] == '/' ? f : dir.path() + "/" + f;
        EXPECT_EQ(0, access(path.c_str(), R_OK)) << f;
    }
    EXPECT_NE(report.files.end(),
              std::find(report.files.begin(), report.files.end(), "report/speaker_test.wav"));
}

TEST(FactoryRun, SavesWhatEachOutputHeardOfTheLoopback) {
    TempDir dir;
    const AetRun r = run_aet({"--report", "report", "factory"}, dir.path());
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const Report report = parse(r);
    const struct {
        const char *file;
        double hz, db;
    } saved[] = {{"report/echo_main-top_speaker.wav", 700, kMain + kEchoDec0},
                 {"report/echo_nsmic-bottom_speaker.wav", 1900, kNsmic + kEchoDec0},
                 {"report/echo_hs_hp-headphone_right.wav", 2500, kHeadset + kLeftDec0 + kHeadsetAdc}};
    for (const auto &s : saved) {
        EXPECT_NE(report.files.end(), std::find(report.files.begin(), report.files.end(), s.file)) << s.file;
        WavFile wav;
        std::string error;
        ASSERT_TRUE(wav_read(dir.path() + "/" + s.file, &wav, &error)) << error;
        EXPECT_EQ("", wav_check(wav));
        EXPECT_EQ(1u, wav.format.channels);
        EXPECT_EQ(48000u, wav.format.rate);
        const std::vector<int16_t> samples = samples_s16(wav.data);
        EXPECT_NEAR(s.hz, measure_frequency(samples, 48000), s.hz * 1e-3) << s.file;
        EXPECT_NEAR(s.db, measure_level(samples).peak_dbfs, 0.1) << s.file;
    }
    // Only what was heard is saved.
    EXPECT_NE(0, access((dir.path() + "/report/echo_main-bottom_speaker.wav").c_str(), F_OK));
    EXPECT_NE(0, access((dir.path() + "/report/echo_main_spk-top_speaker.wav").c_str(), F_OK));
}

TEST(FactoryRun, PassesEveryRowWithInstantStreams) {
    TempDir dir;
    const AetRun r = run_aet({"--speed", "0", "factory"}, dir.path());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const Report report = parse(r);
    EXPECT_EQ(without(kTests, {}), report.names("PASS")) << r.out;
    EXPECT_EQ(kUntested, report.names("n/a")) << r.out;
    ASSERT_NE(nullptr, report.row("echo hs_hp"));
    EXPECT_EQ(0u, report.row("echo hs_hp")->measured.find("headset mic (2500 Hz) heard on headphone left and "
                                                          "headphone right"));
}

// On the card's virtual clock an instant run is repeatable: the same table
// and the same saved audio, byte for byte, every time.
TEST(FactoryRun, InstantRunsGiveTheSameReportAndFramesEveryTime) {
    TempDir dir;
    std::vector<std::string> tables;
    std::vector<std::vector<std::pair<std::string, std::vector<uint8_t>>>> saved;
    for (const std::string name : {"first", "second"}) {
        const AetRun r = run_aet({"--speed", "0", "--report", name, "factory"}, dir.path());
        ASSERT_EQ(0, r.status) << r.out << r.err;
        const Report report = parse(r);
        EXPECT_EQ(without(kTests, {}), report.names("PASS")) << r.out;
        std::string table;
        for (const ReportRow &row : report.rows) {
            table += row.test + " " + row.verdict + " " + row.measured + "\n";
            for (const std::string &note : row.notes) table += "  " + note + "\n";
        }
        tables.push_back(table);
        std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
        for (const std::string &f : report.files) {
            const std::string prefix = name + "/";
            if (f.compare(0, prefix.size(), prefix) != 0 || f.size() < 4 || f.substr(f.size() - 4) != ".wav")
                continue;
            files.emplace_back(f.substr(prefix.size()), read_file(dir.path() + "/" + f));
            EXPECT_FALSE(files.back().second.empty()) << f;
        }
        saved.push_back(files);
    }
    EXPECT_EQ(tables[0], tables[1]);
    ASSERT_GE(saved[0].size(), 15u) << "the echo, tone, playback and recording rows save audio";
    ASSERT_EQ(saved[0].size(), saved[1].size());
    for (size_t i = 0; i < saved[0].size(); ++i) {
        EXPECT_EQ(saved[0][i].first, saved[1][i].first);
        // The listening microphone's recordings ("...-DMIC0.wav") are taken
        // by the station's own capture, whose first frames still follow the
        // host's timing now and then: their figures are held by the tables.
        if (saved[0][i].first.find("-DMIC0.") != std::string::npos) continue;
        EXPECT_TRUE(saved[0][i].second == saved[1][i].second) << saved[0][i].first << " differs";
    }
}

// One control of one row set otherwise right after the row's start, as if
// the codec had not taken the write: that row fails, saying what was heard
// instead; the row's end list restores the control for the others. These
// runs and the two below test verdicts, not pacing: they run on the virtual
// clock, the same frames every run, whatever the machine's load.
struct Broken {
    const char *name;
    std::string control;  // TEST:CONTROL=VALUE
    std::string test;
    std::string change;   // the control's change, as the note shows it
    std::string why;
    std::string box = "";  // what the box's microphone heard wrong first, if anything
};

void PrintTo(const Broken &b, std::ostream *os) { *os << b.name; }

class RouteBreaks : public ::testing::TestWithParam<Broken> {};

TEST_P(RouteBreaks, FailTheOneRowWhoseRouteIsWrong) {
    const Broken &b = GetParam();
    TempDir dir;
    const AetRun r = run_aet({"--speed", "0", "--break", b.control, "factory"}, dir.path());
    EXPECT_EQ(1, r.status) << r.out << r.err;
    const Report report = parse(r);
    EXPECT_EQ(std::vector<std::string>{b.test}, report.names("FAIL")) << r.out;
    EXPECT_EQ(without(kTests, {b.test}), report.names("PASS")) << r.out;
    EXPECT_EQ("18 tests: 11 PASS, 1 FAIL, 6 n/a", report.summary);
    const ReportRow *row = report.row(b.test);
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(0u, row->measured.find("FAIL ")) << row->measured;
    std::vector<std::string> notes = {"broken on purpose after the start: " + b.change, b.why};
    if (!b.box.empty()) notes.insert(notes.begin() + 1, b.box);
    EXPECT_EQ(notes, row->notes) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    OneControl, RouteBreaks,
    ::testing::Values(
        Broken{"EchoFromAnotherMicrophone", "echo main:TX DMIC MUX0=DMIC2", "echo main",
               "\"TX DMIC MUX0\" DMIC1 -> DMIC2",
               "top speaker heard sec mic (1300 Hz) " + level(kSec + kEchoDec0) +
                   ", expected main mic (700 Hz)"},
        Broken{"EchoOnBothAmplifiers", "echo sec:TFA_CHIP_SELECTOR=0", "echo sec",
               "\"TFA_CHIP_SELECTOR\" 2 -> 0",
               "top speaker heard sec mic (1300 Hz) " + level(kSec + kEchoDec0) + ", expected nothing"},
        Broken{"HeadphoneChannelCut", "echo hs_hp:HPHR_RDAC Switch=0", "echo hs_hp",
               "\"HPHR_RDAC Switch\" 1 -> 0", "headphone right heard nothing, expected headset mic (2500 Hz)"},
        Broken{"LevelOfAnotherMicrophone", "mic level sec:TX DMIC MUX0=DMIC3", "mic level sec",
               "\"TX DMIC MUX0\" DMIC2 -> DMIC3",
               "getMaxAmplitude " + level(kNsmic + kLeftDec0) + " is the level of nsmic (1900 Hz), expected sec "
               "mic (1300 Hz) at " + level(kSec + kLeftDec0) + ": " + level(kSec) +
                   " at +18.0 dB (TX_DEC0 Volume 102)"},
        Broken{"OneAmplifierOnly", "speaker:TFA_CHIP_SELECTOR=1", "speaker", "\"TFA_CHIP_SELECTOR\" 0 -> 1",
               "bottom speaker heard nothing, expected the played 1001.2 Hz",
               // One speaker of two: 6 dB down at the microphone.
               "top speaker and bottom speaker at DMIC0: acoustic level -64.1 dBFS, below -61.0 dBFS"},
        Broken{"SealChannelFromAnotherMicrophone", "mic seal three:TX DMIC MUX2=DMIC5", "mic seal three",
               "\"TX DMIC MUX2\" DMIC2 -> DMIC5", "ch2 heard DMIC5 (3700 Hz) -35.0 dBFS, expected sec mic (1300 Hz)"}),
    [](const ::testing::TestParamInfo<Broken> &info) { return std::string(info.param.name); });

TEST(FactoryRun, FailsTheEchoRowsWhoseDeviceIsAbsent) {
    TempDir dir;
    const AetRun r = run_aet({"--speed", "0", "--no-device", "40", "factory"}, dir.path());
    EXPECT_EQ(1, r.status) << r.out << r.err;
    const Report report = parse(r);
    const std::vector<std::string> broken = {"echo main", "echo sec", "echo nsmic", "echo hsmic",
                                             "echo hsmic_spk", "echo main_spk"};
    // A row without routes that fails is a failure, not n/a.
    EXPECT_EQ(broken, report.names("FAIL")) << r.out;
    EXPECT_EQ(without(kTests, broken), report.names("PASS")) << r.out;
    EXPECT_EQ(without(kUntested, broken, {}), report.names("n/a")) << r.out;
    EXPECT_TRUE(has_note(report, "playback 40 could not be opened")) << r.out;
    // Without the hostless playback stream the loopback carries nothing.
    EXPECT_TRUE(has_note(report, "top speaker heard nothing, expected main mic (700 Hz)")) << r.out;
    EXPECT_EQ("18 tests: 8 PASS, 6 FAIL, 4 n/a", report.summary);
}

TEST(FactoryRun, FailsTheRowsThatWriteAMissingControl) {
    TempDir dir;
    const AetRun r = run_aet({"--speed", "0", "--no-control", "TX DMIC MUX0", "factory"}, dir.path());
    EXPECT_EQ(1, r.status) << r.out << r.err;
    const Report report = parse(r);
    const std::vector<std::string> broken = {"echo main",      "echo sec",      "echo nsmic",
                                             "mic level main", "mic level sec", "mic level nsmic"};
    EXPECT_EQ(broken, report.names("FAIL")) << r.out;
    EXPECT_EQ(without(kTests, broken), report.names("PASS")) << r.out;
    EXPECT_TRUE(has_note(report, "start: \"TX DMIC MUX0\" = DMIC1 not written")) << r.out;
    EXPECT_TRUE(has_note(report, "stderr: Invalid mixer control (2 times)")) << r.out;
    EXPECT_TRUE(has_note(report, "getMaxAmplitude 0: nothing captured, expected main mic (700 Hz) at " +
                                     level(kMain + kLeftDec0) + ": " + level(kMain) +
                                     " at +18.0 dB (TX_DEC0 Volume 102)"))
        << r.out;
    EXPECT_EQ("18 tests: 6 PASS, 6 FAIL, 6 n/a", report.summary);
}

}  // namespace
