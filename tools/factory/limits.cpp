/*
 * Turns TOML text into a Limits, checking each table, key and value against kKeys, and holds the
 * limits in force. read_limits() loads a file and hands its text to parse_limits(), which copies
 * default_limits() and lets apply() lay the text's values over the copy. The built-in defaults
 * pass through the same apply(), so they meet the same checks. Reading a file changes nothing in
 * force: the caller hands the result to use_limits(), and limits() returns it from then on.
 */
#include "factory/limits.h"

#include <toml.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

#include "factory/limits_default.h"

namespace factory {
namespace {

// Every key of the file: its table, its name, where it goes, its range.
struct Key {
    const char *table;
    const char *name;
    double Limits::*field;
    double low, high;
};

// Both ends of a range are allowed values. Lookup and range check work from this table alone, so a
// new limit needs only its field in Limits and a line here.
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

// Applies the file's values over `out`.
bool apply(const std::string &text, const std::string &name, Limits *out, std::string *error) {
    std::istringstream in(text);
    toml::value file;
    try {
        file = toml::parse(in, name);
    } catch (const std::exception &e) {
        *error = e.what();
        return false;
    }
    // Values gather in a copy, so a failure halfway leaves *out as it was. Keys the text omits
    // keep the values *out came with.
    Limits got = *out;
    for (const auto &table : file.as_table()) {
        // A bare top-level key such as `snr = 60` ends here too, since its value is not a table.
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
            // TOML reads `max_ms = 50` as an integer and `max_ms = 50.0` as a float; both are
            // accepted.
            if (!v.is_floating() && !v.is_integer()) {
                *error = where + ": not a number";
                return false;
            }
            const double d = v.is_floating() ? v.as_floating() : static_cast<double>(v.as_integer());
            // TOML can spell nan, which compares false with both bounds, so only isfinite() stops
            // it.
            if (!std::isfinite(d) || d < k->low || d > k->high) {
                std::ostringstream range;
                range << where << ": " << d << " is outside " << k->low << " .. " << k->high;
                *error = range.str();
                return false;
            }
            got.*(k->field) = d;
        }
    }
    // Checked after all keys are in, because a text may set one end only: low_hz = 20000 alone is
    // compared with the high_hz that *out came with. Equal ends fail.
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
    // Starts from the defaults, not from limits(), so values of a file read earlier do not carry
    // over.
    Limits l = default_limits();
    if (!apply(text, name, &l, error)) return false;
    *out = l;
    return true;
}

bool read_limits(const std::string &path, Limits *out, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse_limits(text.str(), path, out, error);
}

const Limits &limits() { return g_limits; }
// Assigns in place, so a reference obtained earlier from limits() shows the new values.
void use_limits(const Limits &limits) { g_limits = limits; }

}  // namespace factory
