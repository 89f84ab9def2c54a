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
    std::string id;       // the run's: its time and the unit's serial, "20261224T184501Z-SN42"
    std::string serial;   // the unit's; "" not given
    std::string station;  // "" not given
    std::string time;     // its start, ISO 8601 UTC: "2026-12-24T18:45:01Z"
    std::string library_version;   // from the shared object's file name, "1.0.0"; "" unknown
    std::string library_build_id;  // its GNU build id in hex; "" none
    std::string card;              // the card's name as tinyalsa's mixer gives it
    std::string tinyalsa;          // the file the library's tinyalsa functions come from
    std::string folder;            // where the run writes its report and WAV files
};

class Report {
public:
    virtual ~Report() = default;
    virtual void begin(const RunInfo &run, const std::vector<Row> &plan) = 0;
    // `number` counts from 1 in the plan's order.
    virtual void row(int number, const Row &row, const Outcome &outcome) = 0;
    // `files`: every file the run wrote, in order. False when the report
    // could not be written whole (said on standard error).
    virtual bool end(const std::vector<std::string> &files) = 0;
};

// A row's verdict in the text table: "PASS", "FAIL", "n/a".
const char *verdict_cell(Verdict v);

// The table on standard output, for a factory engineer to read at a glance.
std::unique_ptr<Report> text_report();
// The station's files in `run.folder`, written at the end: report.json,
// junit.xml, report.csv and index.html.
std::unique_ptr<Report> file_report();

}  // namespace factory
