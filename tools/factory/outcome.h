// What became of one row of the factory run: the station returns it, the
// checks fill in its cells and verdict, the report prints it.
#pragma once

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

struct Outcome {
    std::vector<std::string> sent;  // the value strings sent, in order
    std::string routes;
    std::string streams;
    std::string measured;
    bool unrouted = false;  // the test case has no route in the table
    bool pass = true;
    bool measure_failed = false;  // a measurement failed: its cell is shown as FAIL
    std::vector<std::string> notes;
    std::vector<Measurement> measurements;

    void fail(const std::string &why) {
        pass = false;
        notes.push_back(why);
    }
    void fail_measured(const std::string &why) {
        measure_failed = true;
        fail(why);
    }
    std::string no_route() const { return unrouted ? " (no route in the table)" : ""; }
};

}  // namespace factory
