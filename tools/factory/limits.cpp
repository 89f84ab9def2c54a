#include "factory/limits.h"

#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "factory/limits_default.h"
#include "kit/wav.h"

namespace factory {
namespace {

// Every key of the file: its table, its name, where it goes, its range.
struct Key {
    const char *table;
    const char *name;
    double Limits::*field;
    double low, high;
};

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
};

const Key *find_key(const std::string &table, const std::string &name) {
    for (const Key &k : kKeys)
        if (table == k.table && name == k.name) return &k;
    return nullptr;
}

bool known_table(const std::string &table) {
    for (const Key &k : kKeys)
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
            ++i;
        } else if (c == '"') {
            // A string ends at its closing quote; a line break in it is an
            // error the parser reports.
            for (++i; i < text.size() && text[i] != '"' && text[i] != '\n'; ++i)
                if (text[i] == '\\') ++i;
            if (i < text.size() && text[i] == '\n') --i;  // counted above
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting)
                return at("arrays or objects nested more than " + std::to_string(kMaxNesting) + " deep");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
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
        if (c == '[') return line.find(']') != std::string::npos && line.find('"') == std::string::npos;
        const size_t equals = line.find('=');
        return equals != std::string::npos && line.find_first_of("\":{", first) > equals;
    }
    return false;
}

// Applies the file's values over `out`. Every value's type is checked before
// it is read: jsoncpp's accessors fail hard on a wrong one.
bool apply(const std::string &text, const std::string &name, Limits *out, std::string *error) {
    if (looks_like_toml(text)) {
        *error = name + ": a TOML file; limits files are JSON with comments (aet's own: factory/limits.json)";
        return false;
    }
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
    Limits got = *out;
    for (const std::string &table : file.getMemberNames()) {
        const Json::Value &group = file[table];
        if (!known_table(table) || !group.isObject()) {
            *error = name + ": no object \"" + table + "\" in the limits";
            return false;
        }
        for (const std::string &entry : group.getMemberNames()) {
            const std::string where = name + ": " + table + "." + entry;
            const Key *k = find_key(table, entry);
            if (!k) {
                *error = where + ": no such limit";
                return false;
            }
            const Json::Value &v = group[entry];
            if (!v.isNumeric()) {
                *error = where + ": not a number";
                return false;
            }
            const double d = v.asDouble();
            if (!std::isfinite(d) || d < k->low || d > k->high) {
                std::ostringstream range;
                range << where << ": " << d << " is outside " << k->low << " .. " << k->high;
                *error = range.str();
                return false;
            }
            got.*(k->field) = d;
        }
    }
    if (got.response_low_hz >= got.response_high_hz) {
        *error = name + ": response.low_hz is not below response.high_hz";
        return false;
    }
    *out = got;
    return true;
}

Limits g_limits = default_limits();

}  // namespace

const Limits &default_limits() {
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
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = path + ": cannot be read: " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        text.append(block, static_cast<size_t>(n));
        if (text.size() > kMaxFileBytes) {
            *error = path + ": larger than the " + std::to_string(kMaxFileBytes / 1024) +
                     " KiB a limits file may hold";
            return false;
        }
    }
    return parse_limits(text, path, out, error);
}

const Limits &limits() { return g_limits; }
void use_limits(const Limits &limits) { g_limits = limits; }

}  // namespace factory
