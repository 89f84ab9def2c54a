// What became of one row of the factory run: the station returns it, the
// checks fill in its cells and measurements, the report prints it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace factory {

// "%.*f".
std::string fixed(double value, int decimals);

// A bound that does not apply (a one-sided limit).
constexpr double kNoBound = std::numeric_limits<double>::quiet_NaN();

// One figure of a row checked against its limits. Its verdict is pass(),
// and nothing else: the row, and every report, take it from there.
struct Measurement {
    Measurement() = default;
    Measurement(std::string name_, std::string where_, double value_, std::string unit_, double low_, double high_)
        : name(std::move(name_)), where(std::move(where_)), value(value_), unit(std::move(unit_)), low(low_),
          high(high_) {}

    std::string name;   // "frequency", "thd+n", ...
    std::string where;  // the output or channel measured: "top speaker", "channel 1"
    double value = 0;
    std::string unit;  // "Hz", "dBFS", "dB", "%", "ms"
    double low = kNoBound;
    double high = kNoBound;
    // What a failure means when the check knows more than the figure
    // ("top speaker heard sec mic (1300 Hz) -45.0 dBFS, expected main mic
    // (700 Hz)"); "" says the figure against the bound it broke.
    std::string why;
    // Unique within the run, set when the row records it:
    // "echo_main.peak.top_speaker".
    std::string id;

    // Within its limits; a value that is not a number never is.
    bool pass() const { return !(value < low) && !(value > high) && !std::isnan(value); }
    // "" when it passes; else `why`, or "top speaker: SNR 35.2 dB, below
    // 40.0 dB".
    std::string reason() const;
    // The decimals a failure text shows it with: at least `at_least`, and
    // as many more as it takes to show the value beyond the bound it broke
    // (-45.004 below -45.000, never -45.0 below -45.0).
    int decimals(int at_least) const;
    // The value, and the bound it broke ("" when it passes), so shown.
    std::string shown(int at_least) const;
    std::string broken_bound(int at_least) const;
};

enum class Verdict { pass, fail, untested };
// "pass", "fail" or "n/a" (a row with nothing to test).
const char *verdict(Verdict v);
const char *verdict(bool pass);

// A signal of the row as the station observed it: what an output heard,
// what a stream played, a channel of a recording.
struct Signal {
    std::string where;
    unsigned rate = 0;
    std::vector<int16_t> samples;  // mono
};

struct Outcome {
    std::string test;               // the row's, which names its measurements' ids
    std::vector<std::string> sent;  // the value strings sent, in order
    std::string routes;
    // The control writes the start and the stop made, as the card took them:
    // "\"TX DMIC MUX0\" ZERO -> DMIC1".
    std::vector<std::string> switched_on, switched_off;
    std::string streams;
    std::string measured;
    // Why the row has nothing to test ("no route in the table"); "" when it
    // has. Such a row is n/a unless something failed.
    std::string untested;
    bool measure_failed = false;  // a measurement failed: its cell is shown as FAIL
    std::vector<std::string> notes;
    std::vector<std::string> failures;  // why the row failed, each text once, in order
    std::vector<Measurement> measurements;
    std::vector<Signal> signals;
    std::vector<std::string> files;  // the files the row saved
    double seconds = 0;              // the row's wall time

    // A fault of the row's structure: its routes, streams, files.
    void fail(const std::string &why) {
        notes.push_back(why);
        failures.push_back(why);
    }
    // A fault that shows in the measured cell.
    void fail_measured(const std::string &why) {
        measure_failed = true;
        fail(why);
    }
    // Records `m` with its id; a failed one adds its reason to the row's
    // failures unless the same text is there already (figures of one cause).
    void add(Measurement m);
    Verdict verdict() const {
        return !failures.empty() ? Verdict::fail : untested.empty() ? Verdict::pass : Verdict::untested;
    }
    bool failed() const { return !failures.empty(); }
    std::string no_route() const { return untested.empty() ? "" : " (" + untested + ")"; }
};

// The rows' verdicts counted: the yield is passed of passed + failed.
struct Tally {
    int rows = 0, passed = 0, failed = 0, untested = 0;
    void count(Verdict v) {
        ++rows;
        (v == Verdict::pass ? passed : v == Verdict::fail ? failed : untested) += 1;
    }
    // "18 tests: 12 PASS, 0 FAIL, 6 n/a"
    std::string text() const;
};

}  // namespace factory
