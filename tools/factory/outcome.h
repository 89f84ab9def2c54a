// What became of one row of the factory run: the station returns it, the
// checks fill in its cells and verdict, the report prints it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace factory {

// One figure of a row checked against its limits, as a station stores it.
// A bound that does not apply is NaN (a one-sided limit).
struct Measurement {
    std::string name;   // "frequency", "thd+n", ...
    std::string where;  // the output or channel measured: "top speaker", "channel 1"
    double value = 0;
    std::string unit;  // "Hz", "dBFS", "dB", "%", "ms"
    double low = 0;
    double high = 0;
    bool pass = true;
};

// A signal of the row as the station observed it: what an output heard,
// what a stream played, a channel of a recording.
struct Signal {
    std::string where;
    unsigned rate = 0;
    std::vector<int16_t> samples;  // mono
};

struct Outcome {
    std::vector<std::string> sent;  // the value strings sent, in order
    std::string routes;
    // The control writes the start and the stop made, as the card took them:
    // "\"TX DMIC MUX0\" ZERO -> DMIC1".
    std::vector<std::string> switched_on, switched_off;
    std::string streams;
    std::string measured;
    bool unrouted = false;  // the test case has no route in the table
    bool pass = true;
    bool measure_failed = false;  // a measurement failed: its cell is shown as FAIL
    std::vector<std::string> notes;
    std::vector<std::string> failures;  // why the row failed: the notes fail() added
    std::vector<Measurement> measurements;
    std::vector<Signal> signals;
    std::vector<std::string> files;  // the files the row saved
    double seconds = 0;              // the row's wall time

    void fail(const std::string &why) {
        pass = false;
        notes.push_back(why);
        failures.push_back(why);
    }
    void fail_measured(const std::string &why) {
        measure_failed = true;
        fail(why);
    }
    std::string no_route() const { return unrouted ? " (no route in the table)" : ""; }
};

}  // namespace factory
