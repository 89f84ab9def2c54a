// The factory run's limits: the defaults file, what a limits file may say,
// and, for each limit, a run with it broken that fails the rows it guards.
#include "factory/limits.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "factory/checks.h"
#include "run_aet.h"

namespace {

using factory::Limits;

// Every key of the file and the field it sets.
struct Key {
    const char *key;  // "table.name"
    double Limits::*field;
    double value;  // one it may take, not its default
};
const Key kKeys[] = {
    {"frequency.tolerance", &Limits::frequency_tolerance, 0.25},
    {"level.tolerance_db", &Limits::level_tolerance_db, 1.5},
    {"silence.threshold_dbfs", &Limits::silence_dbfs, -1.5},
    {"thd_n.max_db", &Limits::thd_n_max_db, -1.5},
    {"snr.min_db", &Limits::snr_min_db, 1.5},
    {"crosstalk.max_db", &Limits::crosstalk_max_db, -1.5},
    {"balance.max_db", &Limits::balance_max_db, 1.5},
    {"phase.max_deg", &Limits::phase_max_deg, 1.5},
    {"latency.max_ms", &Limits::latency_max_ms, 1.5},
    {"response.tolerance_db", &Limits::response_tolerance_db, 1.5},
    {"response.low_hz", &Limits::response_low_hz, 1.5},
    {"response.high_hz", &Limits::response_high_hz, 20000.5},
};

// "[table]\nname = value\n".
std::string toml(const std::string &key, const std::string &value) {
    const size_t dot = key.find('.');
    return "[" + key.substr(0, dot) + "]\n" + key.substr(dot + 1) + " = " + value + "\n";
}

TEST(Limits, TheBuiltInDefaultsAreTheProjectsFile) {
    const std::string text = slurp(AET_SOURCE_DIR "/tools/factory/limits.toml");
    ASSERT_FALSE(text.empty());
    Limits parsed;
    std::string error;
    ASSERT_TRUE(factory::parse_limits(text, "limits.toml", &parsed, &error)) << error;
    for (const Key &k : kKeys) {
        EXPECT_EQ(factory::default_limits().*k.field, parsed.*k.field) << k.key;
        EXPECT_NE(k.value, parsed.*k.field) << k.key;
        // A file naming this key alone sets this limit alone.
        Limits one;
        ASSERT_TRUE(factory::parse_limits(toml(k.key, std::to_string(k.value)), "one.toml", &one, &error))
            << k.key << error;
        for (const Key &other : kKeys)
            EXPECT_EQ(&other == &k ? k.value : parsed.*other.field, one.*other.field) << k.key << " " << other.key;
    }
}

TEST(Limits, AKeyLeftOutKeepsItsDefaultAndIntegersAreNumbers) {
    Limits l;
    std::string error;
    // What a comment holds is no nesting.
    ASSERT_TRUE(factory::parse_limits("# only one [[[[[ {{{{{ \"'\n[snr]\nmin_db = 30 # dB\n", "f.toml", &l, &error))
        << error;
    EXPECT_EQ(30, l.snr_min_db);
    EXPECT_EQ(factory::default_limits().thd_n_max_db, l.thd_n_max_db);
}

std::string repeated(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

struct BadFile {
    const char *name;
    std::string text;
    std::string error;  // the start of the error
};
void PrintTo(const BadFile &b, std::ostream *os) { *os << b.name; }

class BadLimits : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadLimits, AreRefusedSayingWhere) {
    Limits l = factory::default_limits();
    l.snr_min_db = 12345;
    std::string error;
    EXPECT_FALSE(factory::parse_limits(GetParam().text, "f.toml", &l, &error));
    EXPECT_EQ(0u, error.find(GetParam().error)) << error;
    EXPECT_EQ(12345, l.snr_min_db);  // untouched
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadLimits,
    ::testing::Values(BadFile{"UnknownTable", "[noise]\nmax_db = 1\n", "f.toml: no table [noise] in the limits"},
                      BadFile{"UnknownKey", "[snr]\nmax_db = 1\n", "f.toml: snr.max_db: no such limit"},
                      BadFile{"NotANumber", "[snr]\nmin_db = \"40\"\n", "f.toml: snr.min_db: not a number"},
                      BadFile{"OutOfRange", "[frequency]\ntolerance = 2\n",
                              "f.toml: frequency.tolerance: 2 is outside 0 .. 1"},
                      BadFile{"KeyOutsideATable", "tolerance = 0.1\n", "f.toml: no table [tolerance]"},
                      BadFile{"EmptyBand", "[response]\nlow_hz = 20000\n",
                              "f.toml: response.low_hz is not below response.high_hz"},
                      BadFile{"Syntax", "[snr\nmin_db = 1\n", "[error]"},
                      // Refused before the parser recurses that deep or
                      // spends its time on one array's items.
                      BadFile{"DeepArrays", "[snr]\nmin_db = " + repeated("[", 3000) + repeated("]", 3000) + "\n",
                              "f.toml: line 2: arrays or inline tables nested more than 4 deep"},
                      BadFile{"DeepInlineTables", "snr = " + repeated("{a = ", 1000) + "1" + repeated("}", 1000),
                              "f.toml: line 1: arrays or inline tables nested more than 4 deep"},
                      BadFile{"LongDottedKey", "[snr]\nmin_db" + repeated(".a", 20000) + " = 1\n",
                              "f.toml: line 2: a dotted key of more than 5 parts"},
                      BadFile{"ManyItems", "[snr]\nmin_db = [" + repeated("1, ", 64) + "1]\n",
                              "f.toml: line 2: more than 64 items in an array or inline table"},
                      // What strings hold is text; lines are counted through
                      // multi-line strings.
                      BadFile{"BracketsInStrings", "[\"snr\"]\nmin_db = \"[[[[[ \\\" {{{{{ ,,\" # \"\"\"[[[[[\n",
                              "f.toml: snr.min_db: not a number"},
                      BadFile{"BracketsInMultiLineStrings", "[snr]\nmin_db = \"\"\"\n[[[[[ \\\"\"\" {{{{{ ,,\n\"\"\"\n",
                              "f.toml: snr.min_db: not a number"},
                      BadFile{"BracketsInLiteralStrings", "[snr]\nmin_db = '''[[[[[ {{{{{\n'''\n",
                              "f.toml: snr.min_db: not a number"},
                      BadFile{"LineAfterMultiLineStrings",
                              "[snr]\nx = \"\"\"\n[[[[[\\\n\"\"\"\"\ny = '''\n'''\nz = [[[[[1]]]]]\n",
                              "f.toml: line 7: arrays or inline tables nested more than 4 deep"}),
    [](const ::testing::TestParamInfo<BadFile> &info) { return std::string(info.param.name); });

// A path that is not a limits file is refused at once, never read to its
// end or waited on.
struct BadPath {
    const char *name;
    std::string path;  // in the test's folder, made by `make`, unless absolute
    void (*make)(const std::string &path);
    std::string error;  // after the path
};
void PrintTo(const BadPath &b, std::ostream *os) { *os << b.name; }

class UnreadableLimits : public ::testing::TestWithParam<BadPath> {};

TEST_P(UnreadableLimits, AreRefusedNamingThePath) {
    const BadPath &b = GetParam();
    TempDir dir;
    const std::string path = b.path[0] == '/' ? b.path : dir.file(b.path);
    if (b.make) b.make(path);
    Limits l;
    std::string error;
    EXPECT_FALSE(factory::read_limits(path, &l, &error));
    EXPECT_EQ(path + ": " + b.error, error);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnreadableLimits,
    ::testing::Values(
        BadPath{"Missing", "/nonexistent/limits.toml", nullptr, "cannot be read: No such file or directory"},
        BadPath{"Folder", "limits.toml", [](const std::string &p) { ASSERT_EQ(0, mkdir(p.c_str(), 0777)); },
                "not a regular file"},
        BadPath{"Fifo", "limits.toml", [](const std::string &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0666)); },
                "not a regular file"},
        BadPath{"EndlessDevice", "/dev/zero", nullptr, "not a regular file"},
        BadPath{"TooLarge", "limits.toml",
                [](const std::string &p) {
                    std::ofstream(p) << "[snr]\nmin_db = 30\n" << repeated("#", 64 * 1024) << "\n";
                },
                "larger than the 64 KiB a limits file may hold"}),
    [](const ::testing::TestParamInfo<BadPath> &info) { return std::string(info.param.name); });

const factory::Measurement *find(const factory::Outcome &out, const std::string &name) {
    for (const factory::Measurement &m : out.measurements)
        if (m.name == name) return &m;
    return nullptr;
}

// The headphones' balance from made-up recordings: 1 dB apart.
TEST(Limits, BalanceBeyondItsLimitFailsTheRow) {
    factory::Row row;
    row.outputs[card::kHeadphoneLeft] = factory::mic_via(card::kHeadsetMic, 0);
    row.outputs[card::kHeadphoneRight] = factory::mic_via(card::kHeadsetMic, 0);
    factory::Recordings recordings;
    for (const auto &[output, amplitude] : {std::pair{card::kHeadphoneLeft, 0.5}, {card::kHeadphoneRight, 0.5 / 1.122}}) {
        recordings[output] = make_sine(card::kOutputRate, 1, 12000, 2500, amplitude);
    }
    const factory::Hearing heard = factory::listen_all(recordings);
    for (const double limit : {2.0, 0.5}) {
        Limits l = factory::default_limits();
        l.balance_max_db = limit;
        factory::use_limits(l);
        factory::Outcome out;
        factory::check_signals(row, recordings, heard, false, &out);
        factory::use_limits(factory::default_limits());
        const factory::Measurement *m = find(out, "balance");
        ASSERT_NE(nullptr, m);
        EXPECT_NEAR(1.0, m->value, 0.01);
        EXPECT_EQ(limit > 1, m->pass());
        EXPECT_EQ(limit > 1, !out.failed());
        if (limit < 1) {
            ASSERT_EQ(1u, out.failures.size());
            EXPECT_EQ(0u, out.failures[0].find("headphone left 1.00 dB against right")) << out.failures[0];
        }
    }
}

// An echo row's output that starts hearing its microphone 5 ms late.
TEST(Limits, LatencyBeyondItsLimitFailsTheRow) {
    factory::Row row;
    row.outputs[card::kTopSpeaker] = factory::mic_via(card::kDmic1, 0);
    factory::Recordings recordings;
    recordings[card::kTopSpeaker].assign(240, 0);
    const std::vector<int16_t> tone = make_sine(card::kOutputRate, 1, 12000, 700, 0.1);
    recordings[card::kTopSpeaker].insert(recordings[card::kTopSpeaker].end(), tone.begin(), tone.end());
    for (const double limit : {50.0, 1.0}) {
        Limits l = factory::default_limits();
        l.latency_max_ms = limit;
        factory::use_limits(l);
        factory::Outcome out;
        factory::check_latency(row, recordings, &out);
        factory::use_limits(factory::default_limits());
        const factory::Measurement *m = find(out, "latency");
        ASSERT_NE(nullptr, m);
        EXPECT_NEAR(5.0, m->value, 0.03);
        EXPECT_EQ("top speaker", m->where);
        EXPECT_EQ(limit > 5, m->pass());
        EXPECT_EQ(limit > 5 ? std::vector<std::string>{}
                            : std::vector<std::string>{"main mic (700 Hz) reached top speaker after 5.0 ms, over 1.0 ms"},
                  out.failures);
    }
}

// A run of the factory with one limit set past what the card does: the rows
// that limit guards fail, each saying so, and every other row passes.
struct Broken {
    const char *name;
    std::string key, value;
    std::vector<std::string> rows;  // the rows that fail
    std::string reason;             // in each failed row's notes
};
void PrintTo(const Broken &b, std::ostream *os) { *os << b.name; }

class BrokenLimitsExec : public ::testing::TestWithParam<Broken> {};

// "  3  FAIL  echo nsmic  ..." -> "echo nsmic".
std::vector<std::string> failed_rows(const AetRun &r) {
    std::vector<std::string> rows;
    const std::regex row(R"(^ ?\d+  FAIL  (.+?)  .*$)");
    for (const std::string &line : r.lines()) {
        std::smatch m;
        if (std::regex_match(line, m, row)) rows.push_back(m[1]);
    }
    return rows;
}

TEST_P(BrokenLimitsExec, FailTheRowsTheyGuard) {
    const Broken &b = GetParam();
    TempDir dir;
    std::ofstream(dir.path() + "/limits.toml") << "# broken on purpose\n" << toml(b.key, b.value);
    const AetRun r = run_aet({"--speed", "0", "--limits", "limits.toml", "factory"}, dir.path());
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ(b.rows, failed_rows(r)) << r.out;
    // Each failed row's notes follow it, indented.
    for (const std::string &test : b.rows) {
        const size_t at = r.out.find("  FAIL  " + test + "  ");
        ASSERT_NE(std::string::npos, at) << test;
        const size_t next = r.out.find("\n", r.out.find("\n", at) + 1);
        EXPECT_NE(std::string::npos, r.out.substr(at, next - at).find(b.reason)) << test << "\n" << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachLimit, BrokenLimitsExec,
    ::testing::Values(
        Broken{"Frequency", "frequency.tolerance", "0.001", {"receiver handset", "receiver headset", "speaker"},
               "tone at 1001.2 Hz, expected 1000 Hz"},
        Broken{"Level", "level.tolerance_db", "0.04", {"receiver handset", "receiver headset", "speaker"},
               "RMS -17.03"},
        Broken{"Silence", "silence.threshold_dbfs", "-30", {"echo main", "echo sec", "echo nsmic"},
               "heard nothing, expected"},
        Broken{"ThdN", "thd_n.max_db", "-58", {"receiver handset", "receiver headset", "speaker"},
               "playback 0: THD+N -5"},
        Broken{"Snr", "snr.min_db", "52", {"echo nsmic"}, "bottom speaker: SNR 50."},
        Broken{"Crosstalk", "crosstalk.max_db", "-160", {"echo main", "echo sec", "echo nsmic"},
               "dB, above -160.0 dB"},
        // The phase as far from 0 as it takes to show it beyond the limit.
        Broken{"Phase", "phase.max_deg", "0", {"mic seal dual", "mic seal three"}, "deg, beyond ±0.0 deg"}),
    [](const ::testing::TestParamInfo<Broken> &info) { return std::string(info.param.name); });

}  // namespace
