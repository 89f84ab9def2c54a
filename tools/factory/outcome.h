// What became of one row of the factory run: the station returns it, the
// checks fill in its cells and verdict, the report prints it.
#pragma once

#include <string>
#include <vector>

namespace factory {

struct Outcome {
    std::vector<std::string> sent;  // the value strings sent, in order
    std::string routes;
    std::string streams;
    std::string measured;
    bool unrouted = false;  // the test case has no route in the table
    bool pass = true;
    bool measure_failed = false;  // a measurement failed: its cell is shown as FAIL
    std::vector<std::string> notes;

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
