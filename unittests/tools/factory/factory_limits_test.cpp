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
    // The test's json() splits this at its first dot: the part before names the object, the rest
    // the number inside it.
    const char *key;  // "table.name"
    // A pointer to a member, so that one loop can read the same limit out of several Limits with
    // limits.*field.
    double Limits::*field;
    // It goes through std::to_string, which writes six decimals, and is compared exactly
    // afterwards. Binary fractions such as 0.25 or 20000.5 come back unchanged; a value like 1e-7
    // would be written as 0.
    double value;  // one it may take, not its default
};
// The limits that are single numbers; the response's two curves are tested apart. Each value is
// tried in a file of its own, so it must also agree with the other limits' defaults:
// response.high_hz has to stay above the default response.low_hz.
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
    {"mic.level_tolerance_db", &Limits::mic_level_tolerance_db, 1.5},
    {"mic.noise_max_dbfs", &Limits::mic_noise_max_dbfs, -1.5},
    {"mic.thd_max_db", &Limits::mic_thd_max_db, -1.5},
    {"mic.dc_max", &Limits::mic_dc_max, 0.5},
    {"mic.clipped_max", &Limits::mic_clipped_max, 1.5},
    {"mic.gaps_max", &Limits::mic_gaps_max, 1.5},
    {"seal.path_db", &Limits::seal_path_db, -1.5},
    {"seal.tolerance_db", &Limits::seal_tolerance_db, 1.5},
    {"acoustic.speaker_db", &Limits::acoustic_speaker_db, -1.5},
    {"acoustic.receiver_db", &Limits::acoustic_receiver_db, -1.5},
    {"acoustic.tolerance_db", &Limits::acoustic_tolerance_db, 1.5},
    {"sweep.correlation_min", &Limits::sweep_correlation_min, 0.25},
    {"sweep.latency_max_ms", &Limits::sweep_latency_max_ms, 1.5},
    {"sweep.thd_max_db", &Limits::sweep_thd_max_db, -1.5},
    {"sweep.rub_buzz_max_db", &Limits::rub_buzz_max_db, -1.5},
    {"sweep.rub_buzz_below_hz", &Limits::rub_buzz_below_hz, 1.5},
};

// "{\"table\": {\"name\": value}}\n".
std::string json(const std::string &key, const std::string &value) {
    // The key needs a dot. "snr.min_db" with "30" gives {"snr": {"min_db": 30}}.
    const size_t dot = key.find('.');
    // The value is pasted in as it stands, so a caller wanting a JSON string has to bring its own
    // quotes.
    return "{\"" + key.substr(0, dot) + "\": {\"" + key.substr(dot + 1) + "\": " + value + "}}\n";
}

// Works in two steps for each key: the project's file is parsed and compared with the built-in
// defaults, then a file holding that key alone is parsed and every field in the table compared
// again.
TEST(Limits, TheBuiltInDefaultsAreTheProjectsFile) {
    const std::string text = slurp(AET_SOURCE_DIR "/tools/factory/limits.json");
    ASSERT_FALSE(text.empty());
    Limits parsed;
    std::string error;
    ASSERT_TRUE(factory::parse_limits(text, "limits.json", &parsed, &error)) << error;
    for (const Key &k : kKeys) {
        EXPECT_EQ(factory::default_limits().*k.field, parsed.*k.field) << k.key;
        // Guards the table itself: with a value equal to the default, the check below could not
        // tell a key that was read from one that was ignored.
        EXPECT_NE(k.value, parsed.*k.field) << k.key;
        // A file naming this key alone sets this limit alone.
        Limits one;
        // Parsed into a fresh Limits, so that no value from an earlier key is carried over.
        ASSERT_TRUE(factory::parse_limits(json(k.key, std::to_string(k.value)), "one.json", &one, &error))
            << k.key << error;
        // The entry under test is recognised by its address, which is why both loops take
        // references. A key wired to the wrong field shows up twice: its own field keeps the
        // default and another one changes.
        for (const Key &other : kKeys)
            EXPECT_EQ(&other == &k ? k.value : parsed.*other.field, one.*other.field) << k.key << " " << other.key;
    }
}

TEST(Limits, AKeyLeftOutKeepsItsDefaultAndIntegersAreNumbers) {
    // Starts from the built-in values, so a key the text leaves out is seen to keep them.
    Limits l;
    std::string error;
    // What a comment holds is no nesting.
    ASSERT_TRUE(factory::parse_limits("// only one [[[[[ {{{{{ \"\n/* [[[[[\n{{{{{ */ {\"snr\": {\"min_db\": 30 /* dB */}}\n",
                                      "f.json", &l, &error))
        << error;
    // Written as 30 with no decimal point: a JSON integer has to be accepted where the field is a
    // double.
    EXPECT_EQ(30, l.snr_min_db);
    EXPECT_EQ(factory::default_limits().thd_n_max_db, l.thd_n_max_db);
}

// The response's limits are curves over log frequency; the older single
// tolerance still reads, as flat curves.
TEST(Limits, ResponseCurvesInterpolateOverLogFrequency) {
    // Used for both parses on purpose: the flat tolerance in the second file has to replace the
    // curves the first one left here.
    Limits l;
    std::string error;
    ASSERT_TRUE(factory::parse_limits("{\"response\": {\"lower_db\": [[100, -6], [1000, -2]], "
                                      "\"upper_db\": [[200, 3]]}}",
                                      "f.json", &l, &error))
        << error;
    // Between 100 and 1000 Hz the middle on a log scale is sqrt(1e5), about 316 Hz, so the lower
    // curve is halfway from -6 to -2 there: -4. Straight over plain Hz it would be about -5.04. 50
    // and 8000 Hz lie beyond the end points and take the nearest one's value, and a curve of one
    // point is flat.
    const struct {
        double hz, lower, upper;
    } cases[] = {{50, -6, 3}, {100, -6, 3}, {std::sqrt(1e5), -4, 3}, {1000, -2, 3}, {8000, -2, 3}};
    for (const auto &c : cases) {
        EXPECT_NEAR(c.lower, l.response_lower.at(c.hz), 1e-9) << c.hz;
        EXPECT_NEAR(c.upper, l.response_upper.at(c.hz), 1e-9) << c.hz;
    }
    // Giving both the tolerance and a curve is refused only within one file; curves already held
    // in l do not count.
    ASSERT_TRUE(factory::parse_limits("{\"response\": {\"tolerance_db\": 2.5}}", "f.json", &l, &error)) << error;
    for (const double hz : {100.0, 1000.0, 12800.0}) {
        // One tolerance becomes two flat curves, its negative below and itself above: 2.5 gives
        // -2.5 and 2.5 at each frequency.
        EXPECT_EQ(-2.5, l.response_lower.at(hz)) << hz;
        EXPECT_EQ(2.5, l.response_upper.at(hz)) << hz;
    }
}

// Builds the texts too long to write out: thousands of nested brackets, and a file over the size
// limit. Zero times gives an empty string.
std::string repeated(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

struct BadFile {
    // Becomes the test's name, so it must be unique in the suite and hold only letters, digits and
    // underscores.
    const char *name;
    std::string text;
    std::string error;  // the start of the error
};
// GoogleTest finds this by argument-dependent lookup and prints the case by name; without it a
// failing case would be shown as raw bytes.
void PrintTo(const BadFile &b, std::ostream *os) { *os << b.name; }

class BadLimits : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadLimits, AreRefusedSayingWhere) {
    Limits l = factory::default_limits();
    // A marker no text here sets. A parser that wrote fields as it went would overwrite it in the
    // DuplicateKey case, where a valid min_db of 1 comes before the error.
    l.snr_min_db = 12345;
    std::string error;
    EXPECT_FALSE(factory::parse_limits(GetParam().text, "f.json", &l, &error));
    // Found at position 0 means the message starts with the expected text; an empty message gives
    // npos and fails.
    EXPECT_EQ(0u, error.find(GetParam().error)) << error;
    EXPECT_EQ(12345, l.snr_min_db);  // untouched
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadLimits,
    ::testing::Values(BadFile{"UnknownObject", "{\"noise\": {\"max_db\": 1}}",
                              "f.json: no object \"noise\" in the limits"},
                      BadFile{"UnknownKey", "{\"snr\": {\"max_db\": 1}}", "f.json: snr.max_db: no such limit"},
                      BadFile{"AString", "{\"snr\": {\"min_db\": \"40\"}}", "f.json: snr.min_db: not a number"},
                      BadFile{"ABoolean", "{\"snr\": {\"min_db\": true}}", "f.json: snr.min_db: not a number"},
                      BadFile{"AnArray", "{\"snr\": {\"min_db\": [40]}}", "f.json: snr.min_db: not a number"},
                      BadFile{"OutOfRange", "{\"frequency\": {\"tolerance\": 2}}",
                              "f.json: frequency.tolerance: 2 is outside 0 .. 1"},
                      BadFile{"KeyOutsideAnObject", "{\"tolerance\": 0.1}", "f.json: no object \"tolerance\""},
                      BadFile{"AGroupThatIsANumber", "{\"snr\": 40}", "f.json: no object \"snr\" in the limits"},
                      BadFile{"NotAnObject", "[{\"snr\": {\"min_db\": 1}}]", "f.json: not an object of limits"},
                      BadFile{"CurveNotAnArray", "{\"response\": {\"upper_db\": 3}}",
                              "f.json: response.upper_db: not an array of [Hz, dB] points"},
                      BadFile{"CurvePointNotAPair", "{\"response\": {\"upper_db\": [[100, 3, 1]]}}",
                              "f.json: response.upper_db: point 1: not [Hz, dB]"},
                      BadFile{"CurveFalling", "{\"response\": {\"upper_db\": [[1000, 3], [100, 3]]}}",
                              "f.json: response.upper_db: point 2: not above the frequency before it"},
                      BadFile{"CurveOutOfRange", "{\"response\": {\"lower_db\": [[0.5, -3]]}}",
                              "f.json: response.lower_db: point 1: outside 1 .. 48000 Hz"},
                      BadFile{"CurvesCrossed", "{\"response\": {\"lower_db\": [[100, -3], [1000, 5]]}}",
                              "f.json: response.lower_db is above response.upper_db at 1000"},
                      BadFile{"CurvesAndTolerance",
                              "{\"response\": {\"tolerance_db\": 2, \"upper_db\": [[100, 3]]}}",
                              "f.json: response.tolerance_db and the response's curves both given"},
                      BadFile{"EmptyBand", "{\"response\": {\"low_hz\": 20000}}",
                              "f.json: response.low_hz is not below response.high_hz"},
                      BadFile{"Syntax", "{\"snr\": {\"min_db\": 1}\n",
                              "f.json: Line 2, Column 1: Missing ',' or '}' in object declaration"},
                      BadFile{"NotANumberLiteral", "{\"snr\": {\"min_db\": NaN}}",
                              "f.json: Line 1, Column 20: Syntax error: value, object or array expected."},
                      BadFile{"DuplicateKey", "{\"snr\": {\"min_db\": 1, \"min_db\": 2}}",
                              "f.json: Line 1, Column 23: Duplicate key: 'min_db'"},
                      BadFile{"TextAfterTheObject", "{\"snr\": {\"min_db\": 1}} {}",
                              "f.json: Line 1, Column 24: Extra non-whitespace after JSON value."},
                      // The form limits files had.
                      BadFile{"Toml", "# limits\n[snr]\nmin_db = 30\n",
                              "f.json: a TOML file; limits files are JSON with comments (aet's own: "
                              "factory/limits.json)"},
                      BadFile{"TomlTableFirst", "\n[snr]\nmin_db = 30\n", "f.json: a TOML file"},
                      BadFile{"TomlKeyFirst", "snr.min_db = 30\n", "f.json: a TOML file"},
                      // Refused before the parser recurses that deep.
                      BadFile{"DeepArrays",
                              "{\"snr\":\n{\"min_db\": " + repeated("[", 3000) + repeated("]", 3000) + "}}",
                              "f.json: line 2: arrays or objects nested more than 4 deep"},
                      BadFile{"DeepObjects", repeated("{\"a\": ", 3000) + "1" + repeated("}", 3000),
                              "f.json: line 1: arrays or objects nested more than 4 deep"},
                      // What strings and comments hold is text; lines are
                      // counted through block comments.
                      BadFile{"BracketsInStrings", "{\"snr\": {\"min_db\": \"[[[[[ \\\" {{{{{\"}}",
                              "f.json: snr.min_db: not a number"},
                      BadFile{"BracketsInComments", "// [[[[[\n{\"snr\": /* {{{{{\n[[[[[ */ {\"min_db\": \"x\"}}",
                              "f.json: snr.min_db: not a number"},
                      BadFile{"LineAfterBlockComments", "/*\n\n*/ {\"snr\": {\"x\": [[[[1]]]]}}",
                              "f.json: line 3: arrays or objects nested more than 4 deep"}),
    [](const ::testing::TestParamInfo<BadFile> &info) { return std::string(info.param.name); });

// A path that is not a limits file is refused at once, never read to its
// end or waited on.
struct BadPath {
    const char *name;
    std::string path;  // in the test's folder, made by `make`, unless absolute
    // Null when the path is to be used as found. A plain function pointer is enough because the
    // lambdas capture nothing; they must return void for ASSERT_ macros to compile, and such a
    // failure returns from the lambda alone.
    void (*make)(const std::string &path);
    std::string error;  // after the path
};
void PrintTo(const BadPath &b, std::ostream *os) { *os << b.name; }

class UnreadableLimits : public ::testing::TestWithParam<BadPath> {};

TEST_P(UnreadableLimits, AreRefusedNamingThePath) {
    const BadPath &b = GetParam();
    TempDir dir;
    // A relative path lands in this case's own temporary folder, so the several cases called
    // limits.json never meet.
    const std::string path = b.path[0] == '/' ? b.path : dir.file(b.path);
    if (b.make) b.make(path);
    Limits l;
    std::string error;
    // Opening a FIFO that has no writer blocks, and /dev/zero has no end, so the kind of file must
    // be settled before reading or this call would hang.
    EXPECT_FALSE(factory::read_limits(path, &l, &error));
    // The whole message is compared here, not just its start.
    EXPECT_EQ(path + ": " + b.error, error);
}

// The wording for a missing file is the system's own text for ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Paths, UnreadableLimits,
    ::testing::Values(
        BadPath{"Missing", "/nonexistent/limits.json", nullptr, "cannot be read: No such file or directory"},
        BadPath{"Folder", "limits.json", [](const std::string &p) { ASSERT_EQ(0, mkdir(p.c_str(), 0777)); },
                "not a regular file"},
        BadPath{"Fifo", "limits.json", [](const std::string &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0666)); },
                "not a regular file"},
        BadPath{"EndlessDevice", "/dev/zero", nullptr, "not a regular file"},
        BadPath{"TooLarge", "limits.json",
                [](const std::string &p) {
                    // The object is valid and the rest is a comment, so size alone can be the
                    // reason to refuse it: 65536 x's and 27 other bytes. The temporary stream
                    // closes at the end of the statement, so the file is complete before it is
                    // read.
                    std::ofstream(p) << "{\"snr\": {\"min_db\": 30}}\n//" << repeated("x", 64 * 1024) << "\n";
                },
                "larger than the 64 KiB a limits file may hold"}),
    [](const ::testing::TestParamInfo<BadPath> &info) { return std::string(info.param.name); });

// A limits file of the TOML form they once had stops the run before its
// first row, saying what it is.
TEST(LimitsExec, ATomlFileStopsTheRun) {
    TempDir dir;
    std::ofstream(dir.path() + "/limits.toml") << "[snr]\nmin_db = 30\n";
    // The file is named relative to the run's folder, and the error must repeat the name just as
    // it was given.
    const AetRun r = run_aet({"--speed", "0", "--limits", "limits.toml", "factory"}, dir.path());
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_EQ("aet: factory: limits.toml: a TOML file; limits files are JSON with comments (aet's own: "
              "factory/limits.json)\n",
              r.err);
    // Nothing on standard output shows that no row was started.
    EXPECT_EQ("", r.out);
}

// Returns the first measurement of that name, wherever it was taken, or null. The pointer leads
// into out.measurements, so it holds only while the outcome lives and its list is not added to.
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
    // Dividing by 1.122 lowers the right side by 20 * log10(1.122), which is 1.0 dB.
    for (const auto &[output, amplitude] : {std::pair{card::kHeadphoneLeft, 0.5}, {card::kHeadphoneRight, 0.5 / 1.122}}) {
        recordings[output] = make_sine(card::kOutputRate, 1, 12000, 2500, amplitude);
    }
    // Measured once and checked under both limits, so that the limit is all that differs between
    // the two passes.
    const factory::Hearing heard = factory::listen_all(recordings);
    for (const double limit : {2.0, 0.5}) {
        Limits l = factory::default_limits();
        l.balance_max_db = limit;
        // check_signals takes no limits as an argument; it works by the ones set here for the
        // whole process.
        factory::use_limits(l);
        factory::Outcome out;
        factory::check_signals(row, recordings, heard, false, {}, &out);
        // Put back before the first ASSERT, which returns from the test when it fails and would
        // otherwise leave the changed limit to the tests that follow.
        factory::use_limits(factory::default_limits());
        const factory::Measurement *m = find(out, "balance");
        ASSERT_NE(nullptr, m);
        EXPECT_NEAR(1.0, m->value, 0.01);
        EXPECT_EQ(limit > 1, m->pass());
        // Covers the whole outcome, so with the wide limit the other checks made on these
        // recordings must pass too.
        EXPECT_EQ(limit > 1, !out.failed());
        if (limit < 1) {
            ASSERT_EQ(1u, out.failures.size());
            // The figure is left relative to right, so a louder left reads as positive.
            EXPECT_EQ(0u, out.failures[0].find("headphone left 1.00 dB against right")) << out.failures[0];
        }
    }
}

// An echo row's output that starts hearing its microphone 5 ms late.
TEST(Limits, LatencyBeyondItsLimitFailsTheRow) {
    factory::Row row;
    row.outputs[card::kTopSpeaker] = factory::mic_via(card::kDmic1, 0);
    factory::Recordings recordings;
    // 240 frames of silence are 5 ms at 48 kHz.
    recordings[card::kTopSpeaker].assign(240, 0);
    // 700 Hz is the tone the check expects from the main microphone, as the failure text below
    // shows.
    const std::vector<int16_t> tone = make_sine(card::kOutputRate, 1, 12000, 700, 0.1);
    recordings[card::kTopSpeaker].insert(recordings[card::kTopSpeaker].end(), tone.begin(), tone.end());
    for (const double limit : {50.0, 1.0}) {
        Limits l = factory::default_limits();
        l.latency_max_ms = limit;
        factory::use_limits(l);
        factory::Outcome out;
        factory::check_latency(row, recordings, &out);
        // Restored ahead of the ASSERT, as in the balance test.
        factory::use_limits(factory::default_limits());
        const factory::Measurement *m = find(out, "latency");
        ASSERT_NE(nullptr, m);
        // 0.03 ms is about one and a half frames at 48 kHz, so the start of the tone must be found
        // almost to the frame.
        EXPECT_NEAR(5.0, m->value, 0.03);
        EXPECT_EQ("top speaker", m->where);
        EXPECT_EQ(limit > 5, m->pass());
        // Compares the full list of failures: empty under the 50 ms limit, exactly this one under
        // 1 ms.
        EXPECT_EQ(limit > 5 ? std::vector<std::string>{}
                            : std::vector<std::string>{"main mic (700 Hz) reached top speaker after 5.0 ms, over 1.0 ms"},
                  out.failures);
    }
}

// A run of the factory with one limit set past what the card does: the rows
// that limit guards fail, each saying so, and every other row passes.
struct Broken {
    const char *name;
    // The value is text because it goes into the JSON unchanged.
    std::string key, value;
    // In the order the run prints them, since the lists are compared whole.
    std::vector<std::string> rows;  // the rows that fail
    std::string reason;             // in each failed row's notes
};
void PrintTo(const Broken &b, std::ostream *os) { *os << b.name; }

class BrokenLimitsExec : public ::testing::TestWithParam<Broken> {};

// "  3  FAIL  echo nsmic  ..." -> "echo nsmic".
std::vector<std::string> failed_rows(const AetRun &r) {
    std::vector<std::string> rows;
    // Columns are parted by two spaces and names hold single ones, so the shortest match up to the
    // next double space takes "echo nsmic" whole.
    const std::regex row(R"(^ ?\d+  FAIL  (.+?)  .*$)");
    for (const std::string &line : r.lines()) {
        std::smatch m;
        // m points into line, but push_back stores a string copy, so the rows outlive the line.
        if (std::regex_match(line, m, row)) rows.push_back(m[1]);
    }
    return rows;
}

TEST_P(BrokenLimitsExec, FailTheRowsTheyGuard) {
    const Broken &b = GetParam();
    TempDir dir;
    // The leading comment line also takes a commented file through the real command line.
    std::ofstream(dir.path() + "/limits.json") << "// broken on purpose\n" << json(b.key, b.value);
    const AetRun r = run_aet({"--speed", "0", "--limits", "limits.json", "factory"}, dir.path());
    EXPECT_EQ(1, r.status) << r.out << r.err;
    // Works both ways: a listed row that passes and an unlisted row that fails each break the
    // test.
    EXPECT_EQ(b.rows, failed_rows(r)) << r.out;
    // Each failed row's notes follow it, indented.
    for (const std::string &test : b.rows) {
        // The two spaces after the name keep "speaker" from matching "speaker response".
        const size_t at = r.out.find("  FAIL  " + test + "  ");
        ASSERT_NE(std::string::npos, at) << test;
        // The inner search finds the end of the row's own line and the outer one the end of the
        // line after it, so the reason must stand in the row or in its first note.
        const size_t next = r.out.find("\n", r.out.find("\n", at) + 1);
        EXPECT_NE(std::string::npos, r.out.substr(at, next - at).find(b.reason)) << test << "\n" << r.out;
    }
}

// A value has to lie past what the simulated card measures, yet break only the rows listed: an SNR
// of 56.1 dB fails a minimum of 60. Several reasons stop partway through a number, such as "THD+N
// -5" or "at -66.", so that the later digits are not pinned. A change to the card's signals or to
// the order of the rows has to be followed here.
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
        // A microphone's signal is held to its noise floor instead.
        Broken{"Snr", "snr.min_db", "60", {"receiver handset", "receiver headset", "speaker"},
               "playback 0: SNR 56.1 dB, below 60.0 dB"},
        Broken{"MicNoise", "mic.noise_max_dbfs", "-85", {"echo main", "echo sec", "echo nsmic"},
               "speaker: noise floor of "},
        // The seal rows' channels also carry the receiver's ultrasound.
        Broken{"MicLevel", "mic.level_tolerance_db", "0.01", {"echo sec", "echo nsmic", "mic seal dual", "mic seal three"},
               ": peak of "},
        Broken{"MicThd", "mic.thd_max_db", "-100",
               {"echo main", "echo sec", "echo nsmic", "echo hsmic", "echo hs_hp", "mic seal dual", "mic seal three"},
               "dB, above -100.0 dB"},
        Broken{"MicDc", "mic.dc_max", "0.00001", {"mic seal dual", "mic seal three"}, "ch1: DC offset of main mic"},
        Broken{"Seal", "seal.tolerance_db", "0.01", {"mic seal dual", "mic seal three"},
               "ch1: ultrasound of the receiver (21000 Hz) through the seal at -66."},
        Broken{"Crosstalk", "crosstalk.max_db", "-160", {"echo main", "echo sec", "echo nsmic"},
               "dB, above -160.0 dB"},
        // The phase as far from 0 as it takes to show it beyond the limit.
        Broken{"Phase", "phase.max_deg", "0", {"mic seal dual", "mic seal three"}, "deg, beyond ±0.0 deg"}),
    [](const ::testing::TestParamInfo<Broken> &info) { return std::string(info.param.name); });

}  // namespace
