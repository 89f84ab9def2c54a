// The factory station's set-up and its run: the card made ready, each row
// of the plan driven (drivers.cpp) and its routes and streams checked, its
// outcome handed to the reports.
#include "factory/station.h"

#include <android/log.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "aet/commands.h"
#include "aet/console.h"
#include "aet/library.h"
#include "card/activity.h"
#include "card/card.h"
#include "card/card_faults.h"
#include "factory/drive.h"
#include "factory/limits.h"
#include "factory/run_info.h"
#include "kit/routes.h"
#include "kit/stderr_capture.h"

namespace factory {

// Checks the options and readies the card in a fixed order, stopping at the first failure with
// `error` set. The card is reset before its clock, faults, noise and speaker response are set. The
// run's folder is created only after the breaks have been checked, so a mistyped option leaves no
// empty folder behind.
bool Station::setup(const std::vector<Row> &plan, std::string *error) {
    table_ = static_cast<const test_example *>(library_.symbol("all_test", error));
    if (!table_) return false;
    Limits limits = default_limits();
    // The limits start as the defaults, and a limits file is read over them; with no file named,
    // the defaults stand.
    if (!o_.limits.empty() && !read_limits(o_.limits, &limits, error)) return false;
    use_limits(limits);
    card::reset(o_.speed);
    if (clock_.virtual_clock()) card::use_virtual_clock();
    std::string option;
    if (!apply_card_faults(o_.faults, error, &option)) return false;
    // Minus infinity stands for no noise asked for, so the card is left alone in that case.
    if (o_.mic_noise_dbfs > -HUGE_VAL && card::mic_noise(o_.mic_noise_dbfs) != 0) {
        *error = "--mic-noise: refused by the card";
        return false;
    }
    if (!o_.speaker_response.empty() && card::speaker_response(o_.speaker_response) != 0) {
        *error = "--speaker-response: refused by the card";
        return false;
    }
    if (!play_mic_signals(error)) return false;
    card::scan_controls();
    // Each break is checked against the plan and the card now, so a wrong test, control or value
    // fails before a row has run.
    for (const RouteBreak &b : o_.breaks) {
        const auto named = [&](const Row &row) { return row.test == b.test; };
        if (std::none_of(plan.begin(), plan.end(), named)) {
            *error = "--break: no test \"" + b.test + "\" in the factory run";
            return false;
        }
        const card::Control *c = card::control(0, b.control);
        if (!c) {
            *error = "--break: the card has no control \"" + b.control + "\"";
            return false;
        }
        // Only digits count as a number, so "12" is accepted for a plain control and "-1" is
        // refused. An enumerated control needs the exact name of one of its items.
        const bool number = b.value.find_first_not_of("0123456789") == std::string::npos;
        const bool item = std::find(c->items.begin(), c->items.end(), b.value) != c->items.end();
        if (c->enumerated ? !item : !number) {
            *error = "--break: \"" + b.control + "\" cannot be set to \"" + b.value + "\"";
            return false;
        }
    }
    if (!prepare_storage(o_.storage, true, error)) return false;
    // Without a report folder a new one named by the run's id is made; a given report folder is
    // used as it is, and may exist already.
    if (o_.report.empty() ? !make_run_folder(o_.out, run_.id, &run_.folder, error)
                          : !make_dirs(o_.report, error))
        return false;
    if (!o_.report.empty()) run_.folder = o_.report;
    files_.push_back(o_.storage + "/spk.wav");
    show_factory_log(o_.log_priority);
    // Progress goes to a duplicate of standard error, because each row captures descriptor 2 while
    // it runs. When standard error is no terminal, tty_ stays null and progress() does nothing.
    if (isatty(2)) {
        const int fd = dup(2);
        tty_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    }
    return true;
}

// The escape returns to the line's start and clears it, so each text replaces the last. With no
// newline written, the flush is what makes it appear.
void Station::progress(const std::string &text) {
    if (!tty_) return;
    std::fprintf(tty_, "\r\033[K[%2d/%d] %s", number_, total_, text.c_str());
    std::fflush(tty_);
}

// Sends the function name alone when the value is empty, otherwise the name and the quoted value.
// The value is listed in the outcome only if the call could be made; the library's own result is
// not looked at here.
void Station::send(const Row &row, const std::string &value, Outcome *out, bool waits) {
    const std::string line = value.empty() ? row.function : row.function + " " + quote_word(value);
    progress(row.test + ": " + line);
    long long result = 0;
    const bool called = waits ? call_waiting(line, &result, out) : call(line, &result, out);
    if (called && !value.empty()) out->sent.push_back(value);
}

bool Station::call(const std::string &line, long long *result, Outcome *out) {
    return call_line(library_, line, result, out);
}

bool Station::call_waiting(const std::string &line, long long *result, Outcome *out) {
    return clock_.call_waiting([&] { return call(line, result, out); });
}

// Adds up each capture stream on device 0 opened since the row began, so a stream closed and
// opened again within the row still counts in full.
uint64_t Station::capture_frames() const {
    uint64_t frames = 0;
    card::Stream s;
    for (size_t i = stream_mark_; i < card::stream_count(); ++i)
        if (card::stream_get(i, &s) && s.device == 0 && s.capture) frames += stream_frames(s);
    return frames;
}

// Sets the row's chosen controls to wrong values once its start has run. The journal's size is
// taken before the write, so the entry at that index is the break's own; if none appears there,
// the row fails.
void Station::apply_breaks(const Row &row, Marks *marks, Outcome *out) {
    for (const RouteBreak &b : o_.breaks) {
        if (b.test != row.test) continue;
        const size_t at = card::journal_size();
        const int rc = card::set_control(b.control, b.value);
        card::CtlWrite w;
        if (rc != 0 || !card::journal_get(at, &w))
            out->fail("could not break \"" + b.control + "\" (" + std::to_string(rc) + ")");
        else
            out->notes.push_back("broken on purpose after the start: " + describe_write(w));
        // Capture 0 recorded this much under the row's own routes.
        broken_frames_ = capture_frames();
        *marks = mark_outputs();
    }
}

// Runs one row between two sets of marks: the journal and stream counts taken here separate this
// row's writes and streams from those of earlier rows, so they must be taken before drive().
Outcome Station::run_row(const Row &row, size_t index) {
    Outcome out;
    out.test = row.test;
    ++number_;
    journal_mark_ = card::journal_size();
    stream_mark_ = card::stream_count();
    broken_frames_ = 0;
    // Drops console output left from before the row, so it is not taken for the row's own.
    console::take_captured();
    std::string errors;
    {
        // Standard error is captured for this block only, so its text has to be copied out before
        // the block ends.
        const StderrCapture captured;
        progress(row.test + " ...");
        drive(*this, row, &out);
        if (row.kind == Kind::recording) {
            // The library's file, listed once after the last row that writes it.
            const std::vector<Row> &rows = plan();
            // Looks only at later rows: if rows 3 and 5 write the same file, row 3 finds row 5 and
            // skips it, and row 5 lists it.
            const auto same = [&](const Row &r) { return r.recording == row.recording; };
            if (std::none_of(rows.begin() + static_cast<std::ptrdiff_t>(index) + 1, rows.end(), same))
                files_.push_back(o_.storage + "/" + row.recording);
        }
        if (!card::wait_idle(kWaitSlackMs)) out.fail("a stream was left open after the stop");
        errors = captured.text();
    }
    console::take_captured();
    // A row that passed returns here, so the library's standard error is noted for failed rows
    // only.
    if (!out.failed()) return out;
    // What the library wrote on standard error, each text once with its count.
    std::vector<std::pair<std::string, int>> texts;
    for (size_t start = 0; start < errors.size();) {
        size_t nl = errors.find('\n', start);
        // The last line may lack a newline; it then runs to the end of the text, and the next
        // start lies past it, which ends the loop.
        if (nl == std::string::npos) nl = errors.size();
        const std::string text = errors.substr(start, nl - start);
        start = nl + 1;
        auto it = std::find_if(texts.begin(), texts.end(), [&](const auto &t) { return t.first == text; });
        if (it == texts.end())
            texts.emplace_back(text, 1);
        else
            ++it->second;
    }
    for (const auto &t : texts)
        out.notes.push_back("stderr: " + t.first +
                            (t.second > 1 ? " (" + std::to_string(t.second) + " times)" : ""));
    return out;
}

// Turns a route's widgets into the settings the card should show, so that they can be compared
// with its journal. A widget may name its control by number or by name; a control the card lacks
// keeps the widget's own text as its name.
std::vector<Setting> Station::expand(const widget *widgets, uint32_t count) const {
    std::vector<Setting> out;
    for (uint32_t k = 0; k < count; ++k) {
        const widget &w = widgets[k];
        int number = 0;
        const card::Control *c = kit::widget_number(w.control, &number)
                                     ? card::control_at(0, static_cast<unsigned>(number))
                                     : card::control(0, w.control);
        const std::string name = c ? c->name : w.control;
        const std::string shown = "\"" + name + "\" = " + w.value;
        if (kit::widget_number(w.value, &number)) {
            // A number applies to each value of the control: 5 on a control with two values gives
            // two settings, index 0 and index 1, both 5. An unknown control gives one.
            const unsigned n = c ? c->num_values : 1;
            for (unsigned i = 0; i < n; ++i) out.push_back({name, i, number, shown});
        } else {
            // An item's name becomes its position in the control's list; -1 remains when the
            // control or the item is unknown.
            int item = -1;
            if (c)
                for (size_t i = 0; i < c->items.size(); ++i)
                    if (c->items[i] == w.value) item = static_cast<int>(i);
            out.push_back({name, 0, item, shown});
        }
    }
    return out;
}

// Reads the half-open range from `from` up to but not including `to`, and ends early if the
// journal has no such entry.
std::vector<card::CtlWrite> Station::writes(size_t from, size_t to) const {
    std::vector<card::CtlWrite> got;
    card::CtlWrite w;
    for (size_t i = from; i < to && card::journal_get(i, &w); ++i) got.push_back(w);
    return got;
}

// The gains and the journal's size are both read before the stop value is sent, since the stop's
// own writes must not count in either. The row needs two values, the second being its stop.
std::vector<size_t> Station::stop(const Row &row, size_t started, Outcome *out) {
    gains_ = read_gains();
    const size_t stopping = card::journal_size();
    send(row, row.values[1], out, true);
    return check_stopped(row, started, stopping, out);
}

// Compares what the journal recorded with the route table. With the row's mark at 10, `started`
// 14, `stopping` 15 and the journal ending at 19, entries 10 to 13 belong to the start and 15 to
// 18 to the stop; entry 14, such as a break, belongs to neither.
std::vector<size_t> Station::check_stopped(const Row &row, size_t started, size_t stopping, Outcome *out) {
    RouteWrites routes;
    routes.entry = kit::find_route(table_, row.route, row.feature);
    routes.started = writes(journal_mark_, started);
    routes.ended = writes(stopping, card::journal_size());
    // Without a table entry the expected settings stay empty, and check_routes is handed the null
    // entry.
    if (routes.entry) {
        routes.start = expand(routes.entry->enable_widgets, routes.entry->enable_count);
        routes.end = expand(routes.entry->disable_widgets, routes.entry->disable_count);
    }
    for (const card::CtlWrite &w : routes.started) out->switched_on.push_back(describe_write(w));
    for (const card::CtlWrite &w : routes.ended) out->switched_off.push_back(describe_write(w));
    check_routes(row.route, routes, out);
    std::vector<card::Stream> opened;
    card::Stream s;
    for (size_t i = stream_mark_; i < card::stream_count(); ++i)
        if (card::stream_get(i, &s)) opened.push_back(s);
    std::vector<size_t> matched = check_streams(row.streams, opened, out);
    // The matches are positions in `opened`, which begins at the row's first stream; with
    // stream_mark_ 6, position 1 becomes card index 7.
    for (size_t &m : matched) m += stream_mark_;
    return matched;
}

unsigned Station::count_ops(unsigned device, bool capture) const {
    return static_cast<unsigned>(card::transfers(device, capture));
}

// Notes how many frames each output has so far; recorded() later takes the data from that point
// on.
Marks Station::mark_outputs() {
    Marks marks{};
    for (int o = 0; o < kOutputs; ++o) marks[o] = card::output_frames(o);
    return marks;
}

Recordings Station::recorded(const Marks &marks) {
    Recordings recordings;
    for (int o = 0; o < kOutputs; ++o) recordings[o] = card::output_data(o, marks[o]);
    return recordings;
}

// Returns 0 only if each row passed and each report was stored. The id is set before setup(),
// which names the folder after it, and the reports begin only once the run's details are filled
// in.
int Station::run() {
    const std::vector<Row> &rows = plan();
    std::string error;
    const std::time_t start = std::time(nullptr);
    run_.time = iso_time(start);
    run_.id = run_id(start, o_.serial);
    run_.serial = o_.serial;
    run_.station = o_.station;
    if (!setup(rows, &error)) {
        std::fprintf(stderr, "aet: factory: %s\n", error.c_str());
        return 1;
    }
    total_ = static_cast<int>(rows.size());
    run_.library = library_.path();
    run_.speed = o_.speed;
    run_.microphones = mic_signal_list();
    describe_library(library_, &run_);
    const std::unique_ptr<Report> reports[] = {text_report(), file_report()};
    for (const auto &report : reports) report->begin(run_, rows);
    bool passed = true;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Measured on the steady clock in real time, so a change of the system's time does not
        // affect it.
        const auto began = std::chrono::steady_clock::now();
        Outcome outcome = run_row(rows[i], i);
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // Clears the progress line first, so that the report's text does not land on it.
        if (tty_) {
            std::fputs("\r\033[K", tty_);
            std::fflush(tty_);
        }
        for (const auto &report : reports) report->row(number_, rows[i], outcome);
        passed = passed && !outcome.failed();
    }
    // A report a station cannot store fails the run like a failed row.
    for (const auto &report : reports) passed = report->end(files_) && passed;
    // Each report's end() stood left of the &&, so both were finished even when a row or the first
    // report had failed.
    return passed ? 0 : 1;
}

}  // namespace factory

// The station keeps a reference to the library but its own copy of the options, so the library
// must stay open until run() returns.
int run_factory(const Library &library, const FactoryOptions &options) {
    factory::Station station(library, options);
    return station.run();
}
