/*
 * Prints the run as a fixed-width table on standard output, one line per row as it ends. begin()
 * sizes the columns from the whole plan before the first line is out, so it has to come before
 * row(), which prints with those widths and counts the verdict. end() closes with the totals from
 * that count and the list of files.
 */
#include "factory/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "aet/console.h"
#include "factory/checks.h"

namespace factory {

const char *verdict_cell(Verdict v) {
    return v == Verdict::untested ? "n/a" : v == Verdict::pass ? "PASS" : "FAIL";
}

namespace {

// "echoTest main, false".
std::string sent_text(const Row &row, const std::vector<std::string> &values) {
    std::string text = row.function;
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : " ") + values[i];
    return text;
}

class TextReport : public Report {
public:
    void begin(const RunInfo &run, const std::vector<Row> &plan) override {
        // These are minimum widths. They are measured on the planned values while row() prints the
        // values sent, so a longer cell is printed whole and only pushes the rest of its line to
        // the right.
        widths_ = {4, 18, 17, 7};  // the headers, and the longest route cell
        for (const Row &row : plan) {
            widths_[0] = std::max<int>(widths_[0], static_cast<int>(row.test.size()));
            widths_[1] = std::max<int>(widths_[1], static_cast<int>(sent_text(row, row.values).size()));
            // Room for a "FAIL " before the streams.
            widths_[3] = std::max<int>(widths_[3], 5 + static_cast<int>(streams_text(row.streams).size()));
        }
        // A whole speed is shown without decimals and another one with two: 4 gives "4 x real
        // time", 1.5 gives "1.50 x real time".
        const std::string pace =
            run.speed > 0 ? "streams at " + fixed(run.speed, run.speed == std::floor(run.speed) ? 0 : 2) +
                                " x real time"
                          : "instant streams on the card's clock";
        std::printf("Factory run of %s\non the simulated \"kona-mtp-snd-card\", %s\n", console::shown_path(run.library).c_str(),
                    pace.c_str());
        const std::vector<std::string> &signals = run.microphones;
        // Five names to a line. Seven signals give a first line of five that ends in a comma, then
        // an indented line of two; an empty list prints nothing.
        for (size_t i = 0; i < signals.size(); i += 5) {
            std::string line = i == 0 ? "microphones: " : "  ";
            for (size_t k = i; k < std::min(i + 5, signals.size()); ++k)
                line += signals[k] + (k + 1 == signals.size() ? "" : k + 1 == i + 5 ? "," : ", ");
            std::printf("%s\n", line.c_str());
        }
        std::printf("\n");
        std::printf("%2s  %-4s  %-*s  %-*s  %-*s  %-*s  %s\n", "#", "", widths_[0], "test", widths_[1],
                    "value strings sent", widths_[2], "routes", widths_[3], "streams", "measured");
    }

    void row(int number, const Row &row, const Outcome &outcome) override {
        // The mark is added only when the text does not begin with it already, so "FAIL " is not
        // shown twice.
        const bool fail_mark = outcome.measure_failed && outcome.measured.compare(0, 5, "FAIL ") != 0;
        const std::string measured = (fail_mark ? "FAIL " : "") + outcome.measured;
        std::printf("%2d  %-4s  %-*s  %-*s  %-*s  %-*s  %s\n", number, verdict_cell(outcome.verdict()),
                    widths_[0], row.test.c_str(), widths_[1], sent_text(row, outcome.sent).c_str(),
                    widths_[2], outcome.routes.c_str(), widths_[3], outcome.streams.c_str(),
                    measured.c_str());
        for (const std::string &note : outcome.notes) std::printf("%10s%s\n", "", note.c_str());
        // Standard output is buffered in blocks when it is a pipe or a file; the flush lets each
        // row appear as it ends.
        std::fflush(stdout);
        tally_.count(outcome.verdict());
    }

    bool end(const std::vector<std::string> &files) override {
        std::printf("\n%s\n", tally_.text().c_str());
        if (tally_.failed > 0) std::printf("(aet '*:E' factory shows the library's log lines as they come)\n");
        std::printf("files written:\n");
        for (const std::string &f : files) std::printf("  %s\n", console::shown_path(f).c_str());
        std::fflush(stdout);
        return true;
    }

private:
    Tally tally_;
    std::vector<int> widths_;  // test, sent, routes, streams
};

}  // namespace

std::unique_ptr<Report> text_report() { return std::make_unique<TextReport>(); }

}  // namespace factory
