// The station's files of a factory run, each made from the whole run once
// it has ended: report.json, junit.xml, report.csv and index.html.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "factory/outcome.h"
#include "factory/report.h"
#include "factory/row.h"

namespace factory {

struct RowRecord {
    int number = 0;  // from 1, in the plan's order
    Row row;
    Outcome outcome;
};

struct RunRecord {
    RunInfo run;
    std::vector<RowRecord> rows;
};

// Why a row failed, one text for every format: its failures joined by "; ".
std::string failure_reason(const Outcome &outcome);
// `text` with each byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD: what the library wrote on standard error may hold any.
std::string valid_utf8(const std::string &text);
// Text and attribute values of junit.xml and index.html: the five markup
// characters as references, and the control characters XML 1.0 cannot
// hold (all but tab and line feed) as '?'.
std::string markup(const std::string &text);

// The file's contents. report.json follows tools/factory/report.schema.json.
std::string report_json(const RunRecord &record);
std::string report_junit(const RunRecord &record);
std::string report_csv(const RunRecord &record);
// report_page.cpp
std::string report_page(const RunRecord &record);
// The signal's spectrum as (Hz, dBFS) points on a log frequency axis from
// `low_hz` to `high_hz`, `columns` wide: per column the highest bin it
// covers, so that a tone narrower than a column still shows at its level.
std::vector<std::pair<double, double>> spectrum_curve(const Signal &signal, double low_hz, double high_hz,
                                                      int columns);

}  // namespace factory
