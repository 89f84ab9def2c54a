/*
 * Turns a JSON text of limits into a checked Limits value and holds the one in use for the
 * process. A path goes through read_limits, which bounds the file's size, to parse_limits, which
 * lays the text over a copy of the defaults by way of apply. There the text is screened for TOML
 * and deep nesting before jsoncpp sees it, then each entry is matched to a table row that gives
 * its field and range. Failures come back as false with a one-line error and leave the caller's
 * Limits as it was. Loading does not put limits in force: g_limits changes when use_limits is
 * called.
 */
#include "factory/limits.h"

#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "factory/limits_default.h"
#include "kit/wav.h"

namespace factory {
namespace {

// Every key of the file: its table, its name, where it goes, its range.
struct Key {
    const char *table;
    const char *name;
    // A pointer to member, so that one loop in apply can store any number: a new plain limit needs
    // a row in kKeys and no code of its own.
    double Limits::*field;
    // Both ends are allowed values.
    double low, high;
};

// Rows are found by table and name together, since names such as tolerance_db recur across tables.
// The first match wins, so a pair must not appear twice.
const Key kKeys[] = {
    {"frequency", "tolerance", &Limits::frequency_tolerance, 0, 1},
    {"level", "tolerance_db", &Limits::level_tolerance_db, 0, 200},
    {"silence", "threshold_dbfs", &Limits::silence_dbfs, -200, 0},
    {"thd_n", "max_db", &Limits::thd_n_max_db, -200, 0},
    {"snr", "min_db", &Limits::snr_min_db, 0, 200},
    {"crosstalk", "max_db", &Limits::crosstalk_max_db, -200, 0},
    {"balance", "max_db", &Limits::balance_max_db, 0, 200},
    {"phase", "max_deg", &Limits::phase_max_deg, 0, 180},
    {"latency", "max_ms", &Limits::latency_max_ms, 0, 10000},
    {"response", "tolerance_db", &Limits::response_tolerance_db, 0, 200},
    {"response", "low_hz", &Limits::response_low_hz, 1, 48000},
    {"response", "high_hz", &Limits::response_high_hz, 1, 48000},
    {"mic", "level_tolerance_db", &Limits::mic_level_tolerance_db, 0, 200},
    {"mic", "noise_max_dbfs", &Limits::mic_noise_max_dbfs, -200, 0},
    {"mic", "thd_max_db", &Limits::mic_thd_max_db, -200, 0},
    {"mic", "dc_max", &Limits::mic_dc_max, 0, 1},
    {"mic", "clipped_max", &Limits::mic_clipped_max, 0, 1e9},
    {"mic", "gaps_max", &Limits::mic_gaps_max, 0, 1e9},
    {"seal", "path_db", &Limits::seal_path_db, -200, 0},
    {"seal", "tolerance_db", &Limits::seal_tolerance_db, 0, 200},
    {"acoustic", "speaker_db", &Limits::acoustic_speaker_db, -200, 0},
    {"acoustic", "receiver_db", &Limits::acoustic_receiver_db, -200, 0},
    {"acoustic", "tolerance_db", &Limits::acoustic_tolerance_db, 0, 200},
    {"sweep", "correlation_min", &Limits::sweep_correlation_min, -1, 1},
    {"sweep", "latency_max_ms", &Limits::sweep_latency_max_ms, 0, 10000},
    {"sweep", "thd_max_db", &Limits::sweep_thd_max_db, -200, 200},
    {"sweep", "rub_buzz_max_db", &Limits::rub_buzz_max_db, -200, 200},
    {"sweep", "rub_buzz_below_hz", &Limits::rub_buzz_below_hz, 0, 48000},
};

// The limits over frequency: arrays of [Hz, dB] points.
struct CurveKey {
    const char *table;
    const char *name;
    // Curves have their own row type because their values are arrays, checked by read_curve
    // instead of against a low and a high.
    Curve Limits::*field;
};
const CurveKey kCurves[] = {
    {"response", "lower_db", &Limits::response_lower},
    {"response", "upper_db", &Limits::response_upper},
};

// Null means "not a curve", not an error: apply then looks the same entry up with find_key.
const CurveKey *find_curve(const std::string &table, const std::string &name) {
    for (const CurveKey &k : kCurves)
        if (table == k.table && name == k.name) return &k;
    return nullptr;
}

// A curve's points, checked: each [Hz, dB], Hz rising within 1 .. 48000, dB
// within -200 .. 200. "" or what is wrong.
std::string read_curve(const Json::Value &v, Curve *out) {
    // An empty array is refused because Curve::at answers 0 for a curve without points, which
    // would quietly act as a limit of 0 dB.
    if (!v.isArray() || v.empty()) return "not an array of [Hz, dB] points";
    Curve c;
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        const Json::Value &p = v[i];
        const std::string at = "point " + std::to_string(i + 1) + ": ";
        if (!p.isArray() || p.size() != 2 || !p[0].isNumeric() || !p[1].isNumeric()) return at + "not [Hz, dB]";
        const double hz = p[0].asDouble(), db = p[1].asDouble();
        // Written as "not inside" so that a NaN, which fails every comparison, is refused too. The
        // lower bound of 1 Hz also keeps the logarithms in Curve::at finite.
        if (!(hz >= 1 && hz <= 48000) || !(db >= -200 && db <= 200)) return at + "outside 1 .. 48000 Hz, -200 .. 200 dB";
        // Frequencies must rise strictly: two equal ones would make Curve::at divide by log(1),
        // which is 0.
        if (!c.points.empty() && !(hz > c.points.back().first)) return at + "not above the frequency before it";
        c.points.emplace_back(hz, db);
    }
    *out = std::move(c);
    return "";
}

// Where the lower curve lies above the upper one, at either's points.
std::string crossing(const Curve &lower, const Curve &upper) {
    // Looking at both curves' points is enough. Between neighbouring points of the two sets each
    // curve is a straight line over log frequency, and beyond the ends it is flat, so the gap
    // between them is smallest at one of the points. Curves that touch are accepted.
    for (const Curve *c : {&lower, &upper})
        for (const auto &p : c->points)
            if (lower.at(p.first) > upper.at(p.first))
                return "response.lower_db is above response.upper_db at " + std::to_string(p.first) + " Hz";
    return "";
}

const Key *find_key(const std::string &table, const std::string &name) {
    for (const Key &k : kKeys)
        if (table == k.table && name == k.name) return &k;
    return nullptr;
}

// Lets apply tell an unknown table from an unknown entry in a known one, which get different
// messages.
bool known_table(const std::string &table) {
    for (const Key &k : kKeys)
        if (table == k.table) return true;
    for (const CurveKey &k : kCurves)
        if (table == k.table) return true;
    return false;
}

// The largest limits file read. The project's own is about 2.5 KB, most of it
// comments.
constexpr size_t kMaxFileBytes = 64 * 1024;
// The limits are objects in an object. jsoncpp recurses once per level of
// arrays and objects and, past its stack limit, throws (aborts where it is
// built without exceptions): deeper files are refused before it reads them.
constexpr int kMaxNesting = 4;

// What in `text` nests deeper than kMaxNesting, as "line N: ..."; empty when
// nothing does. Strings and comments are skipped as jsoncpp reads them.
std::string structure_problem(const std::string &text) {
    // Depth counts the root object as 1. The deepest valid file, {"response": {"lower_db": [[100,
    // -3]]}}, reaches exactly 4: root, table, curve, point.
    int line = 1, depth = 0;
    const auto at = [&](const std::string &what) { return "line " + std::to_string(line) + ": " + what; };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '\n') {
            ++line;
        } else if (c == '/' && next == '/') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '/' && next == '*') {
            for (i += 2; i < text.size() && text.compare(i, 2, "*/") != 0; ++i)
                if (text[i] == '\n') ++line;
            // Steps onto the closing slash; the outer loop's own step then leaves the comment. In
            // an unclosed comment i is already at or past the end, and the scan simply stops.
            ++i;
        } else if (c == '"') {
            // A string ends at its closing quote; a line break in it is an
            // error the parser reports.
            for (++i; i < text.size() && text[i] != '"' && text[i] != '\n'; ++i)
                if (text[i] == '\\') ++i;
            // Steps back so that the outer loop meets the line break and counts it once.
            if (i < text.size() && text[i] == '\n') --i;  // counted above
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting)
                return at("arrays or objects nested more than " + std::to_string(kMaxNesting) + " deep");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    // Unbalanced or mismatched brackets are not reported here; the parser does that.
    return "";
}

// True when `text` reads as the TOML form limits files had: its first line
// that is neither blank nor a // comment is a # comment, a [table] or a
// key = value.
bool looks_like_toml(const std::string &text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line.compare(first, 2, "//") == 0) continue;
        const char c = line[first];
        if (c == '#') return true;
        // "[response]" counts as a table heading, while a lone "[" or a line with a quote in it
        // does not.
        if (c == '[') return line.find(']') != std::string::npos && line.find('"') == std::string::npos;
        const size_t equals = line.find('=');
        // The equals sign must come before any quote, colon or brace. "tolerance = 0.1" passes; in
        // {"a": "x=1"} the brace comes first, so it does not. When none of the three occurs the
        // search gives npos, which is larger than any position.
        return equals != std::string::npos && line.find_first_of("\":{", first) > equals;
    }
    return false;
}

// Applies the file's values over `out`. Every value's type is checked before
// it is read: jsoncpp's accessors fail hard on a wrong one.
bool apply(const std::string &text, const std::string &name, Limits *out, std::string *error) {
    // Asked first, so that an old file gets this message and not a syntax error from the parser.
    if (looks_like_toml(text)) {
        *error = name + ": a TOML file; limits files are JSON with comments (aet's own: factory/limits.json)";
        return false;
    }
    // Must stay ahead of the parse: it is what bounds jsoncpp's recursion.
    if (const std::string problem = structure_problem(text); !problem.empty()) {
        *error = name + ": " + problem;
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["strictRoot"] = true;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["failIfExtra"] = true;
    // Without this a repeated key would silently replace the earlier value.
    builder["rejectDupKeys"] = true;
    builder["allowSpecialFloats"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value file;
    std::string why;
    if (!reader->parse(text.data(), text.data() + text.size(), &file, &why)) {
        // "* Line 3, Column 5\n  Syntax error: ...\n" as one line.
        std::string said;
        std::istringstream lines(why);
        for (std::string line; std::getline(lines, line);) {
            const size_t first = line.find_first_not_of(" *");
            if (first != std::string::npos) said += (said.empty() ? "" : ": ") + line.substr(first);
        }
        *error = name + ": " + said;
        return false;
    }
    if (!file.isObject()) {
        *error = name + ": not an object of limits";
        return false;
    }
    // Values gather in a copy that is assigned to *out after the last check, so a file refused
    // halfway changes nothing.
    Limits got = *out;
    // Remember which form of the response limits the file itself used; the values in got cannot
    // tell, as they may come from the starting limits.
    bool tolerance_given = false, curve_given = false;
    for (const std::string &table : file.getMemberNames()) {
        const Json::Value &group = file[table];
        if (!known_table(table) || !group.isObject()) {
            *error = name + ": no object \"" + table + "\" in the limits";
            return false;
        }
        for (const std::string &entry : group.getMemberNames()) {
            const std::string where = name + ": " + table + "." + entry;
            const Json::Value &v = group[entry];
            // Curves are tried first, since find_key does not know them and would lead to "no such
            // limit".
            if (const CurveKey *c = find_curve(table, entry)) {
                if (const std::string problem = read_curve(v, &(got.*(c->field))); !problem.empty()) {
                    *error = where + ": " + problem;
                    return false;
                }
                curve_given = true;
                continue;
            }
            const Key *k = find_key(table, entry);
            if (!k) {
                *error = where + ": no such limit";
                return false;
            }
            if (!v.isNumeric()) {
                *error = where + ": not a number";
                return false;
            }
            const double d = v.asDouble();
            // The finite test is needed for NaN, which would slip through both range comparisons.
            if (!std::isfinite(d) || d < k->low || d > k->high) {
                std::ostringstream range;
                range << where << ": " << d << " is outside " << k->low << " .. " << k->high;
                *error = range.str();
                return false;
            }
            got.*(k->field) = d;
            tolerance_given = tolerance_given || k->field == &Limits::response_tolerance_db;
        }
    }
    // The older form of the response's limits: flat at -/+ the tolerance.
    if (tolerance_given && curve_given) {
        *error = name + ": response.tolerance_db and the response's curves both given";
        return false;
    }
    // One point makes a flat curve, because Curve::at holds the end values outside the points; the
    // 1000 Hz is therefore arbitrary. A tolerance of 3 gives -3 dB and +3 dB at all frequencies.
    if (tolerance_given) {
        got.response_lower.points = {{1000.0, -got.response_tolerance_db}};
        got.response_upper.points = {{1000.0, got.response_tolerance_db}};
    }
    // Done after all entries are in, as a file may give one curve and leave the other at its
    // starting value; the pair must still fit together.
    if (const std::string problem = crossing(got.response_lower, got.response_upper); !problem.empty()) {
        *error = name + ": " + problem;
        return false;
    }
    // Likewise checked on the merged values: a file that gives low_hz alone is held against the
    // high_hz it started from. Equal bounds are refused.
    if (got.response_low_hz >= got.response_high_hz) {
        *error = name + ": response.low_hz is not below response.high_hz";
        return false;
    }
    *out = got;
    return true;
}

// Filled during static initialization, so limits() gives the defaults until use_limits is called.
Limits g_limits = default_limits();

}  // namespace

const Limits &default_limits() {
    // Built once, at the first call. The lambda starts from a plain Limits and apply must never
    // call default_limits, which would re-enter this initialization.
    static const Limits defaults = [] {
        Limits l;
        std::string error;
        // Defaults that do not parse leave zeros, which the tests catch.
        if (!apply(kDefaultLimitsJson, "limits.json", &l, &error)) l = Limits{};
        return l;
    }();
    return defaults;
}

bool parse_limits(const std::string &text, const std::string &name, Limits *out, std::string *error) {
    // Starts from the defaults, not from the limits in use, so a file need name just what it
    // changes and files loaded in turn do not add up.
    Limits l = default_limits();
    if (!apply(text, name, &l, error)) return false;
    *out = l;
    return true;
}

bool read_limits(const std::string &path, Limits *out, std::string *error) {
    std::string why;
    const Fd fd = open_regular(path, &why);
    if (!fd) {
        *error = path + ": " + why;
        return false;
    }
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        // A read interrupted by a signal is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = path + ": cannot be read: " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        text.append(block, static_cast<size_t>(n));
        // Tested after each block, so an oversized file is dropped at most one block past the
        // limit. Exactly 64 KiB is still accepted.
        if (text.size() > kMaxFileBytes) {
            *error = path + ": larger than the " + std::to_string(kMaxFileBytes / 1024) +
                     " KiB a limits file may hold";
            return false;
        }
    }
    return parse_limits(text, path, out, error);
}

// The curve's value in dB at hz: the first or last point's value outside the points, interpolated
// between them. Relies on the rising order read_curve enforces.
double Curve::at(double hz) const {
    if (points.empty()) return 0;
    if (hz <= points.front().first) return points.front().second;
    for (size_t i = 1; i < points.size(); ++i)
        if (hz <= points[i].first) {
            const auto &[f0, d0] = points[i - 1];
            const auto &[f1, d1] = points[i];
            // Linear in dB over log frequency. Between (100 Hz, 0 dB) and (10000 Hz, 20 dB), 1000
            // Hz lies at log(10) / log(100) = 0.5 of the way and gives 10 dB.
            return d0 + (d1 - d0) * std::log(hz / f0) / std::log(f1 / f0);
        }
    return points.back().second;
}

// The reference is to the shared object, so a holder sees later changes by use_limits.
const Limits &limits() { return g_limits; }
// Copies without a lock: call it while no other thread is reading the limits.
void use_limits(const Limits &limits) { g_limits = limits; }

}  // namespace factory
