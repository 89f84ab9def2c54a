#include "factory/limits.h"

#include <toml.hpp>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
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

// The largest limits file read. The project's own is about 2 KB, most of it
// comments; toml11 takes a few milliseconds per KiB of a debug build, so
// this bounds a parse to a fraction of a second.
constexpr size_t kMaxFileBytes = 64 * 1024;
// toml11 recurses once per level of arrays, inline tables and the parts of
// a dotted key, and takes time quadratic in the items of one array or
// inline table. The limits use two parts of a key ("frequency.tolerance")
// and at most one level of brackets ("[frequency]", or the table written
// inline); these bounds leave a margin above that.
constexpr int kMaxNesting = 4;
constexpr int kMaxItems = 64;

// What in `text` exceeds those bounds, as "line N: ..."; empty when
// nothing does. Strings and comments are skipped as TOML reads them.
std::string structure_problem(const std::string &text) {
    int line = 1;
    std::vector<int> items;  // of each array or inline table open
    int dots = 0;            // in the dotted run of words and strings at hand
    const auto at = [&](const std::string &what) { return "line " + std::to_string(line) + ": " + what; };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            // Basic strings take backslash escapes; literal ones do not. A
            // single-line string ends at its line's end at the latest.
            const bool multi = text.compare(i, 3, std::string(3, c)) == 0;
            i += multi ? 3 : 1;
            for (; i < text.size(); ++i) {
                if (text[i] == '\n') {
                    if (!multi) break;
                    ++line;
                } else if (c == '"' && text[i] == '\\') {
                    if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
                    ++i;
                } else if (text[i] == c && (!multi || text.compare(i, 3, std::string(3, c)) == 0)) {
                    // A multi-line string's last three quotes close it.
                    if (multi) {
                        i += 2;
                        while (i + 1 < text.size() && text[i + 1] == c) ++i;
                    }
                    break;
                }
            }
            if (i < text.size() && text[i] == '\n') --i;  // counted below
            continue;  // a string is a part of a dotted key
        } else if (c == '.') {
            // A number holds one dot; a key's parts are separated by them.
            if (++dots > kMaxNesting)
                return at("a dotted key of more than " + std::to_string(kMaxNesting + 1) + " parts");
            continue;
        } else if (c == '[' || c == '{') {
            items.push_back(1);
            if (static_cast<int>(items.size()) > kMaxNesting)
                return at("arrays or inline tables nested more than " + std::to_string(kMaxNesting) + " deep");
        } else if ((c == ']' || c == '}') && !items.empty()) {
            items.pop_back();
        } else if (c == ',' && !items.empty()) {
            if (++items.back() > kMaxItems)
                return at("more than " + std::to_string(kMaxItems) + " items in an array or inline table");
        } else if (c == '\n') {
            ++line;
        }
        // Spaces may stand around a key's dots; anything else but a word ends the run.
        if (c != ' ' && c != '\t' && !std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' &&
            c != '+')
            dots = 0;
    }
    return "";
}

// Applies the file's values over `out`.
bool apply(const std::string &text, const std::string &name, Limits *out, std::string *error) {
    if (const std::string problem = structure_problem(text); !problem.empty()) {
        *error = name + ": " + problem;
        return false;
    }
    std::istringstream in(text);
    toml::value file;
    try {
        file = toml::parse(in, name);
    } catch (const std::exception &e) {
        *error = e.what();
        return false;
    }
    Limits got = *out;
    for (const auto &table : file.as_table()) {
        if (!known_table(table.first) || !table.second.is_table()) {
            *error = name + ": no table [" + table.first + "] in the limits";
            return false;
        }
        for (const auto &entry : table.second.as_table()) {
            const std::string where = name + ": " + table.first + "." + entry.first;
            const Key *k = find_key(table.first, entry.first);
            if (!k) {
                *error = where + ": no such limit";
                return false;
            }
            const toml::value &v = entry.second;
            if (!v.is_floating() && !v.is_integer()) {
                *error = where + ": not a number";
                return false;
            }
            const double d = v.is_floating() ? v.as_floating() : static_cast<double>(v.as_integer());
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
        if (!apply(kDefaultLimitsToml, "limits.toml", &l, &error)) l = Limits{};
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
