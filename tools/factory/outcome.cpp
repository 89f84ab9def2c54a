/*
 * Turns checked figures into the words and ids that reports carry. Outcome::add() is where it
 * comes together: it builds an id from the row's test, the figure's name and its place, asks
 * Measurement::reason() for the text when the figure fails, and stores the measurement. The
 * failure text gets its digits from decimals(), so the value and the bound are printed with the
 * same precision.
 */
#include "factory/outcome.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace factory {
namespace {

// The most decimals a failure text shows a figure with.
constexpr int kMostDecimals = 9;

// "top speaker" -> "top_speaker", "THD+N" -> "thd_n", "%" -> "percent".
std::string id_word(const std::string &text) {
    // Runs of other characters collapse into one underscore, and none is left at either end:
    // "THD+N (%)" gives "thd_n_percent". Text with no letter, digit or % gives "", which add()
    // relies on to skip a part.
    std::string word;
    for (const char c : text) {
        // The casts matter because isalnum() and tolower() are undefined for negative char values.
        if (std::isalnum(static_cast<unsigned char>(c)))
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (c == '%')
            word += word.empty() || word.back() == '_' ? "percent" : "_percent";
        else if (!word.empty() && word.back() != '_')
            word += '_';
    }
    while (!word.empty() && word.back() == '_') word.pop_back();
    return word;
}

}  // namespace

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

int Measurement::decimals(int at_least) const {
    if (pass()) return at_least;
    const double bound = value < low ? low : high;
    for (int d = at_least; d < kMostDecimals; ++d) {
        // Both figures are compared as the reader will see them, rounded: 1.04 over a bound of 1.0
        // ties at one decimal, so two are used.
        const double v = std::strtod(fixed(value, d).c_str(), nullptr);
        const double b = std::strtod(fixed(bound, d).c_str(), nullptr);
        if (value < low ? v < b : v > b) return d;
    }
    return kMostDecimals;
}

std::string Measurement::shown(int at_least) const { return fixed(value, decimals(at_least)); }

std::string Measurement::broken_bound(int at_least) const {
    if (pass() || std::isnan(value)) return "";
    return fixed(value < low ? low : high, decimals(at_least));
}

std::string Measurement::reason() const {
    if (pass()) return "";
    if (!why.empty()) return why;
    const std::string what = (where.empty() ? "" : where + ": ") + name;
    // Tested before the comparison below, since NaN is not less than low and would read as
    // "above".
    if (std::isnan(value)) return what + " not measured";
    const int at_least = unit == "frames" || unit.empty() ? 0 : 1;
    const std::string in = unit.empty() ? "" : " " + unit;
    return what + " " + shown(at_least) + in + (value < low ? ", below " : ", above ") + broken_bound(at_least) + in;
}

const char *verdict(Verdict v) {
    switch (v) {
        case Verdict::pass: return "pass";
        case Verdict::fail: return "fail";
        case Verdict::untested: return "n/a";
    }
    return "";
}

const char *verdict(bool pass) { return verdict(pass ? Verdict::pass : Verdict::fail); }

void Outcome::add(Measurement m) {
    std::string id = id_word(test);
    for (const std::string &part : {m.name, m.where})
        if (!id_word(part).empty()) id += (id.empty() ? "" : ".") + id_word(part);
    const auto taken = [&](const std::string &candidate) {
        return std::any_of(measurements.begin(), measurements.end(),
                           [&](const Measurement &other) { return other.id == candidate; });
    };
    // The same figure in another unit (THD in dB and in %), then a count.
    if (taken(id) && !id_word(m.unit).empty()) id += "." + id_word(m.unit);
    // A fourth figure with the same name and place in dB gets the suffix ".db.3", after the bare
    // id, ".db" and ".db.2".
    if (taken(id)) {
        int n = 2;
        while (taken(id + "." + std::to_string(n))) ++n;
        id += "." + std::to_string(n);
    }
    m.id = id;
    if (!m.pass()) {
        measure_failed = true;
        const std::string why = m.reason();
        if (std::find(failures.begin(), failures.end(), why) == failures.end()) fail(why);
    }
    measurements.push_back(std::move(m));
}

std::string Tally::text() const {
    return std::to_string(rows) + " tests: " + std::to_string(passed) + " PASS, " + std::to_string(failed) +
           " FAIL, " + std::to_string(untested) + " n/a";
}

}  // namespace factory
