// Reports of the factory run. A report is told the run as it goes: its
// head before the first row, each row with its outcome as it ends, and the
// totals at the end. Each format is one implementation of Report.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "factory/outcome.h"
#include "factory/row.h"

namespace factory {

// The run as a whole.
struct RunInfo {
    std::string library;  // the library's path
    double speed = 0;     // paced streams, times real time; 0 instant
    std::vector<std::string> microphones;  // the station's signals, as mic_signal_list() says them
};

class Report {
public:
    virtual ~Report() = default;
    virtual void begin(const RunInfo &run, const std::vector<Row> &plan) = 0;
    // `number` counts from 1 in the plan's order.
    virtual void row(int number, const Row &row, const Outcome &outcome) = 0;
    // `files`: every file the run wrote, in order.
    virtual void end(const std::vector<std::string> &files) = 0;
};

// The table on standard output, for a factory engineer to read at a glance.
std::unique_ptr<Report> text_report();

}  // namespace factory
