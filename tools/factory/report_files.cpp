/*
 * Gathers the run in one RunRecord and turns it into four files once it has ended. begin() stores
 * the run, row() appends each row with its outcome, and end() hands the finished record to one
 * function per format, which returns the file's whole text. The formats share the tally, the
 * failure reason and the UTF-8 repair, so that they agree with each other; each then applies its
 * own escaping. Nothing is written before end(), so a run that stops early leaves no report from
 * here.
 */
#include "factory/report_files.h"

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "factory/checks.h"
#include "kit/wav.h"

namespace factory {
namespace {

using Json::Value;

// Texts the library wrote on standard error may hold any bytes: what is not
// UTF-8 is written as U+FFFD.
Value text(const std::string &t) { return Value(valid_utf8(t)); }

// A string field that may be unset.
Value text_or_null(const std::string &t) { return t.empty() ? Value() : text(t); }

// An empty list becomes [] and not null, because the value starts as an array; a reader can loop
// over it without a check.
Value texts(const std::vector<std::string> &list) {
    Value array(Json::arrayValue);
    for (const std::string &t : list) array.append(text(t));
    return array;
}

// Bounds that do not apply, and values with no finite figure (the level of
// silence, -inf dBFS), are null: jsoncpp would write an infinity as a number
// no JSON reader holds.
Value number_or_null(double value) { return std::isfinite(value) ? Value(value) : Value(); }

// An object of `members`, given in the order a reader of the code expects;
// jsoncpp keeps an object's members in name order.
Value object(std::initializer_list<std::pair<const char *, Value>> members) {
    // Starting from objectValue makes an empty member list come out as {} instead of null. A name
    // given twice keeps its last value.
    Value o(Json::objectValue);
    for (const auto &[name, value] : members) o[name] = value;
    return o;
}

Value stream_json(const ExpectedStream &e) {
    return object({{"device", e.device},           {"capture", e.capture},
                   {"channels", e.channels},       {"rate", e.rate},
                   {"period_size", e.period_size}, {"period_count", e.period_count}});
}

// The verdict is taken from the measurement itself, before its figures are reduced to null. A
// value of -inf is therefore written as null and still carries a real pass or fail.
Value measurement_json(const Measurement &m) {
    return object({{"id", text(m.id)},
                   {"name", text(m.name)},
                   {"where", text(m.where)},
                   {"value", number_or_null(m.value)},
                   {"unit", text(m.unit)},
                   {"low", number_or_null(m.low)},
                   {"high", number_or_null(m.high)},
                   {"verdict", verdict(m.pass())}});
}

Value row_json(const RowRecord &r) {
    const Outcome &o = r.outcome;
    Value streams(Json::arrayValue);
    for (const ExpectedStream &e : r.row.streams) streams.append(stream_json(e));
    Value measurements(Json::arrayValue);
    for (const Measurement &m : o.measurements) measurements.append(measurement_json(m));
    // "sent" and the two route lists come from the outcome, what really happened, while "case",
    // "feature" and "expected" come from the planned row. Keep the two sources apart when adding a
    // member.
    Value row = object({{"number", r.number},
                        {"test", text(r.row.test)},
                        {"function", text(r.row.function)},
                        {"sent", texts(o.sent)},
                        {"routes", object({{"case", text(r.row.route)},
                                           {"feature", r.row.feature},
                                           {"start", texts(o.switched_on)},
                                           {"end", texts(o.switched_off)},
                                           {"checked", text(o.routes)}})},
                        {"streams", object({{"expected", streams}, {"checked", text(o.streams)}})},
                        {"measured", text(o.measured)},
                        {"measurements", measurements},
                        {"verdict", verdict(o.verdict())},
                        {"notes", texts(o.notes)},
                        {"files", texts(o.files)},
                        {"seconds", number_or_null(o.seconds)}});
    // "reason" exists only in rows that failed. A reader has to test for the member and not for an
    // empty text.
    if (o.failed()) row["reason"] = text(failure_reason(o));
    return row;
}

// Counted afresh from the rows on each call, so the totals in a file cannot drift from the rows
// listed in it.
Tally tally(const RunRecord &record) {
    Tally t;
    for (const RowRecord &r : record.rows) t.count(r.outcome.verdict());
    return t;
}

// The sum of the rows' own times; time spent between rows is not in it.
double total_seconds(const RunRecord &record) {
    double seconds = 0;
    for (const RowRecord &r : record.rows) seconds += r.outcome.seconds;
    return seconds;
}

// RFC 4180: a field with a comma, a quote or a line break is quoted.
std::string csv(const std::string &text) {
    // The repair comes first, so the search for special characters and the quoting work on the
    // text that is really written.
    const std::string field = valid_utf8(text);
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string out = "\"";
    // A quote inside a quoted field is doubled: the field a "b", c is written as "a ""b"", c".
    for (const char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// A missing value is an empty field and infinite bounds are spelled out, unlike in the JSON, where
// both are null. Finite values keep six significant digits, so 1234567 is written as 1.23457e+06.
// report_junit() prints its figures through this too.
std::string csv_number(double value) {
    if (std::isnan(value)) return "";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

std::string valid_utf8(const std::string &text) {
    std::string out;
    // Past the end this gives 0, which is no valid continuation byte. A sequence cut off by the
    // end of the text therefore fails the range test below and needs no length check of its own.
    const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    for (size_t i = 0; i < text.size();) {
        const unsigned c = byte(i);
        // The sequence's length, and the range its second byte must fall in
        // (no overlong forms, no surrogates, nothing past U+10FFFF).
        size_t n = 0;
        // Only the second byte has a range that depends on the first. With 0xe0 it must be at
        // least 0xa0, so e0 80 80, an overlong form, is refused; with 0xed it must be at most
        // 0x9f, which keeps surrogates out.
        unsigned lo = 0x80, hi = 0xbf;
        if (c < 0x80) n = 1;
        else if (c >= 0xc2 && c <= 0xdf) n = 2;
        else if (c >= 0xe0 && c <= 0xef) n = 3, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        else if (c >= 0xf0 && c <= 0xf4) n = 4, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        // n is still 0 for a byte that cannot start a sequence: a stray continuation byte, 0xc0,
        // 0xc1, or 0xf5 and above.
        bool ok = n > 0;
        for (size_t k = 1; ok && k < n; ++k) {
            const unsigned b = byte(i + k);
            ok = k == 1 ? b >= lo && b <= hi : b >= 0x80 && b <= 0xbf;
        }
        if (ok) {
            out.append(text, i, n);
            i += n;
        } else {
            out += "\xef\xbf\xbd";
            // Only one byte is skipped, so a good character right after a broken sequence is kept.
            // For e2 82 41 the first byte fails because 41 is no continuation, 82 fails as a lead
            // byte, and 41 is copied: two U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

// Working byte by byte is enough: in valid UTF-8 each byte of a multi-byte character is 0x80 or
// above and cannot match one of the cases.
std::string markup(const std::string &text) {
    std::string out;
    for (const char c : valid_utf8(text)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // HTML 4 has no &apos;.
            case '\'': out += "&#39;"; break;
            default:
                // The cast matters where char is signed: without it the bytes from 0x80 up would
                // be negative, count as below 0x20 and turn every non-ASCII character into
                // question marks. A carriage return is replaced as well.
                out += static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' ? '?' : c;
        }
    }
    return out;
}

// An outcome without failures gives an empty string, which report_csv() relies on for the rows
// that passed.
std::string failure_reason(const Outcome &outcome) {
    std::string reason;
    for (const std::string &f : outcome.failures) reason += (reason.empty() ? "" : "; ") + f;
    return reason;
}

std::string report_json(const RunRecord &record) {
    const RunInfo &run = record.run;
    Value rows(Json::arrayValue);
    for (const RowRecord &r : record.rows) rows.append(row_json(r));
    // The run's verdict asks only for no failed row; untested rows do not count against it.
    const Tally t = tally(record);
    const Value report = object(
        {{"run", object({{"id", text(run.id)},
                         {"serial", text_or_null(run.serial)},
                         {"station", text_or_null(run.station)},
                         {"time", text(run.time)},
                         {"library", object({{"path", text(run.library)},
                                             {"version", text_or_null(run.library_version)},
                                             {"build_id", text_or_null(run.library_build_id)}})},
                         {"card", text(run.card)},
                         {"tinyalsa", text_or_null(run.tinyalsa)},
                         {"speed", number_or_null(run.speed)},
                         {"microphones", texts(run.microphones)}})},
         {"rows", rows},
         {"summary", object({{"rows", t.rows},
                             {"passed", t.passed},
                             {"failed", t.failed},
                             {"untested", t.untested},
                             {"verdict", verdict(t.failed == 0)}})}});
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    writer["emitUTF8"] = true;  // the texts are valid UTF-8 already
    return Json::writeString(writer, report) + "\n";
}

std::string report_junit(const RunRecord &record) {
    const RunInfo &run = record.run;
    const Tally t = tally(record);
    // The same attributes serve both the outer element and the suite, since the file holds a
    // single suite. "errors" is fixed at 0: what goes wrong in a row is reported as a failure.
    const std::string counts = " tests=\"" + std::to_string(t.rows) + "\" failures=\"" + std::to_string(t.failed) +
                               "\" errors=\"0\" skipped=\"" + std::to_string(t.untested) + "\" time=\"" +
                               fixed(total_seconds(record), 3) + "\"";
    // JUnit's timestamp has no zone designator: the time is UTC.
    const std::string timestamp = run.time.substr(0, run.time.size() - (run.time.back() == 'Z' ? 1 : 0));
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"factory\"" + counts + ">\n";
    x += "  <testsuite name=\"factory\" id=\"0\" package=\"factory\"" + counts + " timestamp=\"" +
         markup(timestamp) + "\" hostname=\"" + markup(run.station.empty() ? "unknown" : run.station) + "\">\n";
    x += "    <properties>\n";
    const std::pair<const char *, std::string> properties[] = {
        {"run", run.id},           {"serial", run.serial},
        {"station", run.station},  {"library", run.library},
        {"library version", run.library_version}, {"library build id", run.library_build_id},
        {"card", run.card},        {"tinyalsa", run.tinyalsa}};
    for (const auto &p : properties)
        x += "      <property name=\"" + markup(p.first) + "\" value=\"" + markup(p.second) + "\"/>\n";
    x += "    </properties>\n";
    for (const RowRecord &r : record.rows) {
        const Outcome &o = r.outcome;
        x += "    <testcase name=\"" + markup(r.row.test) + "\" classname=\"factory\" time=\"" + fixed(o.seconds, 3) +
             "\">\n";
        // A testcase with neither this element nor a failure counts as passed in JUnit, so an
        // untested row has to be marked.
        if (o.verdict() == Verdict::untested) x += "      <skipped/>\n";
        if (o.failed()) {
            std::string details;
            for (const std::string &n : o.notes) details += n + "\n";
            // The short reason goes into the attribute and the notes, one per line, into the
            // element's body, where line breaks survive; an XML parser would turn them into spaces
            // inside an attribute.
            x += "      <failure message=\"" + markup(failure_reason(o)) + "\" type=\"FAIL\">" + markup(details) +
                 "</failure>\n";
        }
        std::string out = o.measured + "\n";
        for (const Measurement &m : o.measurements)
            out += m.where + " " + m.name + " " + csv_number(m.value) + " " + m.unit + " [" + csv_number(m.low) +
                   ", " + csv_number(m.high) + "] " + verdict(m.pass()) + "\n";
        x += "      <system-out>" + markup(out) + "</system-out>\n";
        x += "    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

std::string report_csv(const RunRecord &record) {
    const RunInfo &run = record.run;
    std::string text = "run,serial,station,time,row,test,measurement,where,value,unit,low,high,verdict,"
                       "row verdict,reason\n";
    for (const RowRecord &r : record.rows) {
        const Outcome &o = r.outcome;
        // Six fields, ending in a comma. With the seven of a measurement and the two of the tail,
        // each line has the fifteen columns of the header; a new column has to be added in the
        // header, here or in the tail, and in the line without measurements.
        const std::string head = csv(run.id) + "," + csv(run.serial) + "," + csv(run.station) + "," +
                                 csv(run.time) + "," + std::to_string(r.number) + "," + csv(r.row.test) + ",";
        const std::string tail = "," + std::string(verdict(o.verdict())) + "," + csv(failure_reason(o)) + "\n";
        // A row without measurements (it failed before any) still has its line.
        if (o.measurements.empty()) text += head + ",,,,,," + tail;
        // One line per measurement, each repeating the run and row fields, so a line can be read
        // or filtered without its neighbours.
        for (const Measurement &m : o.measurements)
            text += head + csv(m.name) + "," + csv(m.where) + "," + csv_number(m.value) + "," + csv(m.unit) + "," +
                    csv_number(m.low) + "," + csv_number(m.high) + "," + verdict(m.pass()) + tail;
    }
    return text;
}

namespace {

// `error` must not be null: on failure it is read for the cause and gets a prefix that says what
// was being done.
bool write_file(const std::string &path, const std::string &text, std::string *error) {
    if (replace_file(path, {text}, error)) return true;
    *error = "cannot write " + *error;
    return false;
}

class FileReport : public Report {
public:
    void begin(const RunInfo &run, const std::vector<Row> &) override { record_.run = run; }

    void row(int number, const Row &row, const Outcome &outcome) override {
        // The record keeps its own copy of row and outcome, signals included, until the run ends,
        // because the page draws its figures from them.
        record_.rows.push_back({number, row, outcome});
    }

    bool end(const std::vector<std::string> &) override {
        const std::string &dir = record_.run.folder;
        const std::pair<const char *, std::string (*)(const RunRecord &)> files[] = {
            {"report.json", report_json},
            {"junit.xml", report_junit},
            {"report.csv", report_csv},
            {"index.html", report_page}};
        bool written = true;
        for (const auto &f : files) {
            std::string error;
            // A file that fails is reported and the loop goes on, so that one bad file does not
            // cost the station the other three; the result is false if any failed.
            if (!write_file(dir + "/" + f.first, f.second(record_), &error)) {
                // Brings out what is still buffered for standard output first, so that the message
                // lands after it when both streams go to the same place.
                std::fflush(stdout);
                std::fprintf(stderr, "aet: factory: %s\n", error.c_str());
                written = false;
            }
        }
        std::printf("report: %s\n", dir.c_str());
        std::fflush(stdout);
        return written;
    }

private:
    RunRecord record_;
};

}  // namespace

std::unique_ptr<Report> file_report() { return std::make_unique<FileReport>(); }

}  // namespace factory
