// The station's files of the factory run: report.json against its schema,
// junit.xml and report.csv as other programs read them, each run in a
// folder of its own, and a broken row failing with one reason in all.
#include "factory/report_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <set>

#include "report_check.h"
#include "factory_rows.h"
#include "run_aet.h"
#include "kit/wav.h"

namespace {

using nlohmann::json;
using factory::Measurement;
using factory::Outcome;
using factory::RowRecord;
using factory::RunRecord;

// Used as a limit, NaN means there is no limit on that side. The tests below expect it as null in
// report.json and as an empty cell in report.csv.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// With a minus sign this is the level of a silent output in dBFS. JSON has no number for it, so
// report.json holds null, while report.csv keeps the text -inf.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Three rows: one passing with a one-sided limit and a silent output, one
// failing for two reasons with texts that need quoting in every format, one
// with nothing to test (n/a).
RunRecord three_rows() {
    // The run's station is left unset here, and the JSON test counts on that: it expects null for
    // it.
    RunRecord record;
    record.run.id = "20261224T184501Z-SN42";
    record.run.serial = "SN42";
    record.run.time = "2026-12-24T18:45:01Z";
    record.run.library = "build/libaudio_engineer_test.so";
    record.run.card = "kona-mtp-snd-card";
    RowRecord pass;
    pass.number = 1;
    pass.row.test = "echo main";
    pass.row.function = "echoTest";
    pass.row.streams = {{40, false, 2, 48000, 240, 2}};
    pass.outcome.sent = {"main", "false"};
    pass.outcome.test = pass.row.test;
    // The arguments are name, place, value, unit, low limit and high limit. 700.1 lies between
    // 696.5 and 703.5, so this measurement passes.
    pass.outcome.add({"frequency", "top speaker", 700.1, "Hz", 696.5, 703.5});
    // Minus infinity is below the high limit of -96.3 and there is no low limit to miss, so
    // silence passes here. Row name, measurement name and place together give the id
    // echo_main.peak.bottom_speaker.
    pass.outcome.add({"peak", "bottom speaker", -kInf, "dBFS", kNaN, -96.3});
    RowRecord fail;
    // This row has no measurements and its outcome.test stays unset; the files must still name it,
    // from row.test.
    fail.number = 2;
    fail.row.test = "mic \"seal\", <three>";
    fail.row.function = "micTest";
    // Two calls of fail() on one outcome must end as one reason, joined in call order with "; ".
    fail.outcome.fail("ch2 heard DMIC5, expected sec mic & more");
    // The bytes ff and fe are not UTF-8, so each must come out as U+FFFD. The JSON test looks for
    // this note at index 1 of the row's notes, so mind that index when changing the order of these
    // calls.
    fail.outcome.notes.push_back("stderr: \xff\xfe bytes");
    fail.outcome.fail("a stream was left open");
    RowRecord untested;
    untested.number = 3;
    untested.row.test = "echo main_spk";
    untested.row.function = "echoTest";
    untested.outcome.test = untested.row.test;
    untested.outcome.untested = "no route in the table";
    // An n/a row may still carry a measurement. -120 is below -70, so the measurement passes by
    // itself while the row stays n/a, and the CSV test checks that the two verdicts are kept
    // apart.
    untested.outcome.add({"peak", "top speaker", -120, "dBFS", kNaN, -70});
    // The tests address rows by position (0 passes, 1 fails, 2 is n/a), so a new row belongs at
    // the end, and the expected counts change with it.
    record.rows = {pass, fail, untested};
    return record;
}

std::string write_temp(const TempDir &dir, const std::string &name, const std::string &text) {
    const std::string path = dir.file(name);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so do
    // not compile in a function that returns a string.
    EXPECT_TRUE(write_file(path, std::vector<uint8_t>(text.begin(), text.end())));
    return path;
}

TEST(StationFiles, ReportJsonFollowsTheSchemaWithNullsForWhatIsNotANumber) {
    if (!have_jsonschema()) GTEST_SKIP() << "python3-jsonschema is not installed";
    TempDir dir;
    const std::string text = factory::report_json(three_rows());
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // schema's errors.
    EXPECT_EQ(std::vector<std::string>{}, schema_errors(write_temp(dir, "report.json", text)));
    const json report = json::parse(text);
    // The silent output of the passing row: its value is minus infinity and its low limit NaN, so
    // both must be null, while the finite high limit stays a number.
    const json &silent = report["rows"][0]["measurements"][1];
    EXPECT_TRUE(silent["value"].is_null());
    EXPECT_TRUE(silent["low"].is_null());
    EXPECT_EQ(-96.3, silent["high"]);
    // The key has to be absent, not null, for a row that did not fail.
    EXPECT_FALSE(report["rows"][0].contains("reason"));
    EXPECT_EQ("ch2 heard DMIC5, expected sec mic & more; a stream was left open", report["rows"][1]["reason"]);
    EXPECT_EQ("echo_main.peak.bottom_speaker", silent["id"]);
    EXPECT_EQ("n/a", report["rows"][2]["verdict"]);
    EXPECT_FALSE(report["rows"][2].contains("reason"));
    EXPECT_TRUE(report["run"]["station"].is_null());
    // One row of each kind: 1 + 1 + 1 = 3, and a single failed row is enough to make the whole run
    // fail.
    EXPECT_EQ((json{{"rows", 3}, {"passed", 1}, {"failed", 1}, {"untested", 1}, {"verdict", "fail"}}),
              report["summary"]);
}

// No figure of any field is written as a number no JSON reader holds (an
// infinity as 1e+9999): what is not finite is null wherever it stands.
TEST(StationFiles, ReportJsonWritesNoNonFiniteNumber) {
    RunRecord record = three_rows();
    // Plus infinity, minus infinity and NaN are spread over the run, the rows and a measurement,
    // so that a writer which handles one field or one kind of value does not pass.
    record.run.speed = kInf;
    record.rows[0].outcome.seconds = -kInf;
    record.rows[1].outcome.seconds = kNaN;
    record.rows[0].outcome.measurements[0].value = kInf;
    const std::string text = factory::report_json(record);
    EXPECT_EQ(std::string::npos, text.find("e+9999")) << text;
    // With exceptions turned off, a text that is not JSON gives a discarded value, which the next
    // line reports together with the text itself.
    const json report = json::parse(text, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << text;
    EXPECT_TRUE(report["run"]["speed"].is_null());
    EXPECT_TRUE(report["rows"][0]["seconds"].is_null());
    EXPECT_TRUE(report["rows"][1]["seconds"].is_null());
    EXPECT_TRUE(report["rows"][0]["measurements"][0]["value"].is_null());
    // What the library wrote on standard error, not UTF-8, is U+FFFD.
    EXPECT_EQ("stderr: \xef\xbf\xbd\xef\xbf\xbd bytes", report["rows"][1]["notes"][1]);
}

// The schema is a check, not a description only: it refuses what the
// station must not write.
TEST(StationFiles, SchemaRefusesAReportMissingWhatAStationNeeds) {
    if (!have_jsonschema()) GTEST_SKIP() << "python3-jsonschema is not installed";
    TempDir dir;
    // The unchanged report is the base of the cases below; each one breaks a single rule in a copy
    // of it.
    const json good = json::parse(factory::report_json(three_rows()));
    // The lambdas capture nothing, so they convert to the plain function pointer in apply. A case
    // that needs a captured variable would require std::function here.
    const struct {
        const char *change;
        std::string where;  // the error's path
        void (*apply)(json *);
    } cases[] = {
        {"a failed row without its reason", "rows/1", [](json *r) { (*r)["rows"][1].erase("reason"); }},
        {"a verdict of its own", "rows/0/verdict", [](json *r) { (*r)["rows"][0]["verdict"] = "ok"; }},
        {"a measurement without a unit", "rows/0/measurements/0",
         [](json *r) { (*r)["rows"][0]["measurements"][0].erase("unit"); }},
        {"an id with a blank", "rows/0/measurements/0/id",
         [](json *r) { (*r)["rows"][0]["measurements"][0]["id"] = "echo main.frequency"; }},
        {"an n/a row with a reason", "rows/2", [](json *r) { (*r)["rows"][2]["reason"] = "no route"; }},
        {"a summary of n/a", "summary/verdict", [](json *r) { (*r)["summary"]["verdict"] = "n/a"; }},
        {"a time with a zone other than UTC", "run/time",
         [](json *r) { (*r)["run"]["time"] = "2026-12-24T19:45:01+01:00"; }},
    };
    for (const auto &c : cases) {
        // A fresh copy for each case, otherwise the changes would add up and later cases would
        // report more than one error.
        json bad = good;
        c.apply(&bad);
        const std::vector<std::string> errors = schema_errors(write_temp(dir, "bad.json", bad.dump()));
        // Exactly one error shows that the change broke the intended rule and nothing else. It
        // must be an ASSERT, as errors[0] is read next.
        ASSERT_EQ(1u, errors.size()) << c.change;
        // Position 0 means the error starts with the path. The added ": " ends the path, so an
        // error at rows/1/reason does not pass for one at rows/1.
        EXPECT_EQ(0u, errors[0].find(c.where + ": ")) << c.change << ": " << errors[0];
    }
}

TEST(StationFiles, CsvHasOneLinePerMeasurementAndOneForARowWithout) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    const CheckRun r = report_check({"csv", write_temp(dir, "report.csv", factory::report_csv(three_rows()))});
    ASSERT_EQ(0, r.status) << r.out;
    // Two lines for the passing row's measurements, one for the failed row that has none, and one
    // for the n/a row's single measurement: 2 + 1 + 1 = 4.
    ASSERT_EQ(4u, r.result.size()) << r.out;
    // The cells are read as strings, so numbers are compared as they are written in the file:
    // 700.1 must not turn into 700.10 or 700.1000001.
    const auto line = [&](size_t i, const char *field) { return r.result[i][field].get<std::string>(); };
    EXPECT_EQ("frequency", line(0, "measurement"));
    EXPECT_EQ("700.1", line(0, "value"));
    EXPECT_EQ("696.5", line(0, "low"));
    EXPECT_EQ("-inf", line(1, "value"));
    EXPECT_EQ("", line(1, "low"));
    EXPECT_EQ("pass", line(1, "row verdict"));
    EXPECT_EQ("mic \"seal\", <three>", line(2, "test"));
    EXPECT_EQ("", line(2, "measurement"));
    EXPECT_EQ("fail", line(2, "row verdict"));
    EXPECT_EQ("ch2 heard DMIC5, expected sec mic & more; a stream was left open", line(2, "reason"));
    // "verdict" belongs to the measurement and "row verdict" to its row; this line has pass for
    // the one and n/a for the other.
    EXPECT_EQ("pass", line(3, "verdict"));
    EXPECT_EQ("n/a", line(3, "row verdict"));
    EXPECT_EQ("", line(3, "reason"));
}

TEST(StationFiles, JunitHasATestcasePerRowAndTheFailuresWithTheirReason) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    const CheckRun r =
        report_check({"junit", write_temp(dir, "junit.xml", factory::report_junit(three_rows()))});
    ASSERT_EQ(0, r.status) << r.out;
    // The counts are XML attributes and are compared as text, hence "3" and not 3.
    EXPECT_EQ("3", r.result["tests"]);
    EXPECT_EQ("1", r.result["failures"]);
    EXPECT_EQ("1", r.result["skipped"]);
    ASSERT_EQ(3u, r.result["cases"].size());
    EXPECT_EQ("echo main", r.result["cases"][0]["name"]);
    EXPECT_TRUE(r.result["cases"][0]["failure"].is_null());
    EXPECT_EQ("mic \"seal\", <three>", r.result["cases"][1]["name"]);
    EXPECT_EQ("ch2 heard DMIC5, expected sec mic & more; a stream was left open", r.result["cases"][1]["failure"]);
    // The n/a row is skipped, neither passed nor failed.
    const std::vector<bool> skipped = {false, false, true};
    for (size_t i = 0; i < skipped.size(); ++i) EXPECT_EQ(skipped[i], r.result["cases"][i]["skipped"]) << i;
    EXPECT_TRUE(r.result["cases"][2]["failure"].is_null());
}

TEST(StationFiles, TextsBecomeWellFormedUtf8) {
    const std::string kReplacement = "\xef\xbf\xbd";
    // Each byte that is not part of a well-formed sequence becomes one U+FFFD: the three bytes of
    // the surrogate give three, the two bytes left of a cut-off euro sign give two. The literal
    // "a\xff" "b" is in two pieces because b is a hex digit and would otherwise be read as part of
    // the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
        {"a\xff" "b", "a" + kReplacement + "b"},
        {"\xc0\x80", kReplacement + kReplacement},              // overlong NUL
        {"\xed\xa0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
        {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // past U+10FFFF
        {"cut \xe2\x82", "cut " + kReplacement + kReplacement},
    };
    for (const auto &c : cases) EXPECT_EQ(c.second, factory::valid_utf8(c.first)) << c.first;
}

// One escaper for junit.xml and index.html: what both can hold.
TEST(StationFiles, MarkupEscapesTheSameForXmlAndHtml) {
    // Tab and newline stay, but other control characters become "?", since XML 1.0 cannot hold a
    // bell or an escape even as a character reference. The apostrophe is written as a number
    // because &apos; is not an entity of HTML 4. Bytes that are not UTF-8 become U+FFFD here too.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a<b>&c", "a&lt;b&gt;&amp;c"},
        {"\"it's\"", "&quot;it&#39;s&quot;"},
        {"tab\tline\n", "tab\tline\n"},
        {"bell\a escape\x1b cr\r", "bell? escape? cr?"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xef\xbf\xbd"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.second, factory::markup(c.first)) << c.first;
}

// A text that does not parse gives a discarded value instead of an exception; is_object() is false
// for it.
json read_json(const std::string &path) { return json::parse(slurp(path), nullptr, false); }

std::string last_line(const std::string &out) {
    // One newline at the end closes the last line and does not start an empty one. For "a\nb\n"
    // end is 3, the newline before it is at 1, and the result is the one character at 2, "b".
    const size_t end = out.size() && out.back() == '\n' ? out.size() - 1 : out.size();
    const size_t nl = out.rfind('\n', end - 1);
    return out.substr(nl == std::string::npos ? 0 : nl + 1, end - (nl == std::string::npos ? 0 : nl + 1));
}

TEST(FactoryReportExec, EachRunWritesItsFilesIntoAFolderNamedAfterItsTimeAndSerial) {
    TempDir dir;
    std::vector<std::string> folders;
    for (int run = 0; run < 2; ++run) {
        // The serial holds a blank and a slash on purpose. Both must become "_" in the folder's
        // name, where a slash would start a subfolder, yet stay as given in the report.
        const AetRun r = run_aet({"--speed", "0", "--serial", "SN 7/x", "--station", "line 3", "factory"}, dir.path());
        ASSERT_EQ(0, r.status) << r.out << r.err;
        const std::string last = last_line(r.out);
        std::smatch m;
        // The match keeps iterators into the string it searched, so the last line needs a variable
        // that lives as long as m. The group (-2)? allows for a second run within the same second.
        ASSERT_TRUE(std::regex_match(last, m, std::regex(R"(report: out/(\d{8}T\d{6}Z-SN_7_x(-2)?))"))) << last;
        folders.push_back(m[1]);
    }
    // Two runs in the same second do not share a folder.
    EXPECT_NE(folders[0], folders[1]);
    for (const std::string &folder : folders) {
        const std::string base = dir.path() + "/out/" + folder + "/";
        for (const char *file : {"report.json", "junit.xml", "report.csv", "index.html"})
            EXPECT_EQ(0, access((base + file).c_str(), R_OK)) << folder << "/" << file;
        const json report = read_json(base + "report.json");
        ASSERT_TRUE(report.is_object()) << folder;
        const json &run = report["run"];
        // 16 characters are the time alone: 8 digits of date, T, 6 digits of time, Z. The serial
        // and a possible -2 are left out of the comparison.
        EXPECT_EQ(folder.substr(0, 16), run["id"].get<std::string>().substr(0, 16));
        EXPECT_EQ("SN 7/x", run["serial"]);
        EXPECT_EQ("line 3", run["station"]);
        // The id's time is the run's time.
        const std::string t = run["time"];
        // Takes the punctuation out of the ISO time: from 2026-12-24T18:45:01Z come 2026, 12,
        // 24T18, 45 and 01, which with the Z make 20261224T184501Z.
        EXPECT_EQ(folder.substr(0, 16), t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 5) + t.substr(14, 2) +
                                            t.substr(17, 2) + "Z");
        EXPECT_EQ(AET_PROJECT_VERSION, run["library"]["version"]);
        EXPECT_TRUE(std::regex_match(run["library"]["build_id"].get<std::string>(), std::regex("[0-9a-f]{16,}")))
            << run["library"]["build_id"];
        EXPECT_EQ("kona-mtp-snd-card", run["card"]);
        const std::string tinyalsa = run["tinyalsa"];
        // libsimcard, or the tinyalsa built from source that the library links.
        const std::string linked =
            std::string(AET_TINYALSA_KIND) == "source" ? "/libtinyalsa.so" : "/libsimcard.so";
        // The folder depends on the machine, so the file name alone is compared, from the last
        // slash on. A path without a slash would make substr throw, which fails the test as well.
        EXPECT_EQ(linked, tinyalsa.substr(tinyalsa.rfind('/'))) << tinyalsa;
        std::vector<std::string> tests;
        std::set<std::string> ids;
        size_t measurements = 0;
        for (const json &row : report["rows"]) {
            tests.push_back(row["test"]);
            const bool untested = std::find(kUntested.begin(), kUntested.end(), row["test"]) != kUntested.end();
            EXPECT_EQ(untested ? "n/a" : "pass", row["verdict"]) << row["test"];
            for (const json &m : row["measurements"]) ids.insert(m["id"].get<std::string>());
            measurements += row["measurements"].size();
            EXPECT_FALSE(row["measurements"].empty()) << row["test"];
            // The run's WAV files lie beside its report.
            for (const json &f : row["files"])
                EXPECT_EQ(0, access((base + f.get<std::string>()).c_str(), R_OK)) << f;
        }
        EXPECT_EQ(kTests, tests);
        // The set drops duplicates, so its size equals the number of measurements when no id
        // occurs twice in the run.
        EXPECT_EQ(measurements, ids.size()) << "each measurement's id is its own";
        EXPECT_EQ(1u, ids.count("echo_main.level.top_speaker"));
        // The 18 rows are those of kTests and the 6 untested ones those of kUntested. A row added
        // to the plan changes these numbers and the summary lines expected further down.
        EXPECT_EQ((json{{"rows", 18}, {"passed", 12}, {"failed", 0}, {"untested", 6}, {"verdict", "pass"}}),
                  report["summary"]);
        // The routes as the card took them: echo main's start selects the
        // main microphone, its end sets the decimator's gain back.
        const json &routes = report["rows"][0]["routes"];
        EXPECT_EQ("main", routes["case"]);
        // Looks for the whole text of a write, control, old value and new value, and not for a
        // part of it.
        const auto has = [](const json &list, const std::string &write) {
            return std::find(list.begin(), list.end(), write) != list.end();
        };
        EXPECT_TRUE(has(routes["start"], "\"TX DMIC MUX0\" ZERO -> DMIC1")) << routes;
        EXPECT_TRUE(has(routes["end"], "\"TX_DEC0 Volume\"[0] 62 -> 102")) << routes;
        EXPECT_EQ(0, access((base + "speaker_test.wav").c_str(), R_OK));
        // The schema check is an extra here: without the Python package the rest of the test still
        // runs, where the schema tests above skip altogether.
        if (have_jsonschema()) {
            EXPECT_EQ(std::vector<std::string>{}, schema_errors(base + "report.json"));
        }
    }
}

TEST(FactoryReportExec, AReportThatCannotBeWrittenFailsTheRun) {
    TempDir dir;
    // A folder where report.json should go.
    std::string error;
    // A directory in the file's place makes the write fail with EISDIR for any user; taking away
    // write permission would not stop root.
    ASSERT_TRUE(make_dirs(dir.path() + "/station/report.json", &error)) << error;
    const AetRun r = run_aet({"--speed", "0", "--report", "station", "factory"}, dir.path());
    // No row failed, as the next line checks, so the status of 1 comes from the report that could
    // not be written.
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n18 tests: 12 PASS, 0 FAIL, 6 n/a\n)"))) << r.out;
    // The whole of standard error is compared, so a second message, about another file for
    // example, would fail the test too.
    EXPECT_EQ("aet: factory: cannot write station/report.json: " + std::string(std::strerror(EISDIR)) + "\n", r.err);
    // The other files are written all the same, and nothing else is left.
    for (const char *file : {"junit.xml", "report.csv", "index.html"})
        EXPECT_EQ(0, access((dir.path() + "/station/" + file).c_str(), R_OK)) << file;
    // A name with a leading dot would be a temporary file left behind by the write that failed.
    for (const std::string &name : folder_names(dir.path() + "/station")) EXPECT_NE('.', name[0]) << name;
}

// Links planted in an existing --report folder, the library's recording
// among them, and at the storage root's spk.wav: each file is written in
// the link's place, and what the links point to stays as it was.
TEST(FactoryReportExec, LinksPlantedWhereItWritesAreReplacedNotFollowed) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_dirs(dir.path() + "/station", &error)) << error;
    const std::string victim = dir.path() + "/victim";
    ASSERT_TRUE(write_file(victim, {'k', 'e', 'e', 'p'}));
    // This path is outside the test's own folder, so its directory may be missing and a file from
    // an earlier run may be in the way; both are dealt with before the links are made.
    std::vector<std::string> links = {AET_STORAGE_ROOT "/spk.wav"};
    for (const char *name : {"report.json", "junit.xml", "report.csv", "index.html", "echo_main-top_speaker.wav",
                             "speaker_response-played.wav", "speaker_response.wav"})
        links.push_back(dir.path() + "/station/" + name);
    ASSERT_TRUE(make_dirs(AET_STORAGE_ROOT, &error)) << error;
    for (const std::string &link : links) {
        // symlink() fails with EEXIST when the name is taken. The result of remove() is ignored
        // because usually there is nothing to remove.
        std::remove(link.c_str());
        ASSERT_EQ(0, symlink(victim.c_str(), link.c_str())) << link;
    }
    const AetRun r = run_aet({"--speed", "0", "--report", "station", "factory"}, dir.path());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // A write through any of the links would have changed these four bytes.
    EXPECT_EQ((std::vector<uint8_t>{'k', 'e', 'e', 'p'}), read_file(victim));
    for (const std::string &link : links) {
        struct stat st;
        // lstat looks at the name itself. stat would follow a link that is still there, find the
        // regular file behind it and let the test pass.
        EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << link;
    }
}

// "&amp;" and the like back to their characters, for the page's text.
std::string unescaped(std::string text) {
    // &amp; has to come last: "&amp;lt;" stands for the text "&lt;", and undoing &amp; first would
    // turn it into "<". Each replacement shortens the text, so the loop below ends.
    const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto &e : entities)
        for (size_t at; (at = text.find(e.first)) != std::string::npos;) text.replace(at, std::strlen(e.first), e.second);
    return text;
}

TEST(FactoryReportExec, ABrokenRowFailsInEveryFileWithTheSameReason) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    // The argument names the row before the colon and, after it, a control and the value it gets,
    // here another microphone's input for the row "mic level sec".
    const AetRun r = run_aet({"--speed", "0", "--report", "station", "--break", "mic level sec:TX DMIC MUX0=DMIC3",
                              "factory"},
                             dir.path());
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ("report: station", last_line(r.out));
    const std::string base = dir.path() + "/station/";
    // The expected level is worked out in the text itself: -23.0 dBFS raised by 18.0 dB is -5.0
    // dBFS. The files must carry this text word for word, so a change to its wording has to be
    // made here too.
    const std::string why = "getMaxAmplitude -8.0 dBFS is the level of nsmic (1900 Hz), expected sec mic (1300 Hz) "
                            "at -5.0 dBFS: -23.0 dBFS at +18.0 dB (TX_DEC0 Volume 102)";
    // The text table says it so.
    EXPECT_NE(std::string::npos, r.out.find("\n          " + why + "\n")) << r.out;

    const json report = read_json(base + "report.json");
    std::vector<std::string> failed;
    for (const json &row : report["rows"])
        if (row["verdict"] == "fail") failed.push_back(row["test"]);
    EXPECT_EQ(std::vector<std::string>{"mic level sec"}, failed);
    // Index 8, counted from 0, is "mic level sec" in kTests.
    EXPECT_EQ(why, report["rows"][8]["reason"]);
    EXPECT_EQ("fail", report["summary"]["verdict"]);
    if (have_jsonschema()) {
        EXPECT_EQ(std::vector<std::string>{}, schema_errors(base + "report.json"));
    }

    const CheckRun junit = report_check({"junit", base + "junit.xml"});
    ASSERT_EQ(0, junit.status) << junit.out;
    EXPECT_EQ("1", junit.result["failures"]);
    // Both branches are wrapped in json so that they have one type; a row that did not fail must
    // have a null failure.
    for (const json &c : junit.result["cases"])
        EXPECT_EQ(c["name"] == "mic level sec" ? json(why) : json(nullptr), c["failure"]) << c["name"];

    const CheckRun csv = report_check({"csv", base + "report.csv"});
    ASSERT_EQ(0, csv.status) << csv.out;
    // Without this flag the loop would also pass when no measurement line is marked as failed,
    // since the checks on the measurement run only for such a line.
    bool failed_measurement = false;
    for (const json &line : csv.result) {
        const bool broken = line["test"] == "mic level sec";
        const bool untested = std::find(kUntested.begin(), kUntested.end(), line["test"]) != kUntested.end();
        // The row's verdict is repeated on each of its lines, so a measurement of the broken row
        // that passed still shows "fail" here.
        EXPECT_EQ(broken ? "fail" : untested ? "n/a" : "pass", line["row verdict"]) << line["test"];
        EXPECT_EQ(broken ? why : "", line["reason"]) << line["test"];
        failed_measurement = failed_measurement || line["verdict"] == "fail";
        if (line["verdict"] == "fail") {
            EXPECT_EQ("getMaxAmplitude", line["measurement"]);
            // The reason shows the level rounded to -8.0, but the cell may hold more digits, so
            // its first two characters are compared.
            EXPECT_EQ("-8", line["value"].get<std::string>().substr(0, 2));
        }
    }
    EXPECT_TRUE(failed_measurement);

    const std::string page = slurp(base + "index.html");
    std::smatch m;
    // The text can be taken up to the next "<" because a "<" within the reason is written as &lt;
    // in the page.
    ASSERT_TRUE(std::regex_search(page, m, std::regex("<span class=\"reason\">([^<]*)</span>")));
    EXPECT_EQ(why, unescaped(m[1]));
}

}  // namespace

namespace {

// The rows whose test cases have no route test nothing: n/a in the table
// and in every file, counted neither as passed nor as failed, and the run
// passes.
TEST(FactoryReportExec, RowsWithNothingToTestAreNaInEveryFile) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    const AetRun r = run_aet({"--speed", "0", "--report", "station", "factory"}, dir.path());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const std::string base = dir.path() + "/station/";
    const auto untested = [](const std::string &test) {
        return std::find(kUntested.begin(), kUntested.end(), test) != kUntested.end();
    };
    std::vector<std::string> table;
    // The name is matched lazily up to the first pair of blanks, so the single blank in "echo
    // main_spk" stays part of it. The number may have a leading blank, as the rows run to 18.
    const std::regex cell(R"(^ ?\d+  n/a   (.+?)  .*$)");
    for (const std::string &line : r.lines()) {
        std::smatch m;
        if (std::regex_match(line, m, cell)) table.push_back(m[1]);
    }
    // The order counts as well: kUntested lists its rows in the order of the plan, so the table's
    // lines can be compared as they come.
    EXPECT_EQ(kUntested, table) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\n18 tests: 12 PASS, 0 FAIL, 6 n/a\n")) << r.out;

    const json report = read_json(base + "report.json");
    for (const json &row : report["rows"])
        EXPECT_EQ(std::string(untested(row["test"]) ? "n/a" : "pass"), row["verdict"]) << row["test"];

    const CheckRun junit = report_check({"junit", base + "junit.xml"});
    ASSERT_EQ(0, junit.status) << junit.out;
    EXPECT_EQ("0", junit.result["failures"]);
    EXPECT_EQ("6", junit.result["skipped"]);
    for (const json &c : junit.result["cases"]) EXPECT_EQ(untested(c["name"]), c["skipped"]) << c["name"];

    const CheckRun csv = report_check({"csv", base + "report.csv"});
    ASSERT_EQ(0, csv.status) << csv.out;
    for (const json &line : csv.result)
        EXPECT_EQ(std::string(untested(line["test"]) ? "n/a" : "pass"), line["row verdict"]) << line["test"];

    const std::string page = slurp(base + "index.html");
    std::vector<std::string> shown;
    // data-verdict must follow data-test directly, so changing the order of the page's attributes
    // breaks this search. The names need no unescaping, as none in kUntested has a character that
    // markup changes.
    const std::regex section("data-test=\"([^\"]*)\" data-verdict=\"n/a\"");
    // The iterator keeps references to the page's text and to the expression, so both are
    // variables that outlive the loop.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), section); it != std::sregex_iterator(); ++it)
        shown.push_back((*it)[1]);
    EXPECT_EQ(kUntested, shown);
    // The n/a rows are left out of the yield on both sides: 18 - 6 = 12 rows were tested and 12
    // passed, which makes 100.0 %.
    EXPECT_NE(std::string::npos, page.find("12 of 12 rows passed (100.0 %), 6 n/a")) << "the yield";
}

}  // namespace
