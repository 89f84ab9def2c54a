// The factory station: drives the simulated card and the library through
// the plan's rows, one at a time, and hands each row's observations to the
// checks and its outcome to the report.
#include <android/log.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "activity.h"
#include "audio_engineer_test.h"
#include "card.h"
#include "card_faults.h"
#include "commands.h"
#include "console.h"
#include "factory/checks.h"
#include "factory/factory.h"
#include "factory/report.h"
#include "factory/row.h"
#include "library.h"
#include "measure.h"
#include "signals.h"
#include "stderr_capture.h"
#include "wav.h"

namespace factory {
namespace {

// How long (simulated time) an echo test runs before it is stopped, and how
// long the outputs are listened to after a stop.
constexpr double kEchoSeconds = 0.25;
constexpr double kQuietSeconds = 0.1;
// Buffers a worker moves before a test is stopped.
constexpr unsigned kPlaybackBuffers = 12;
constexpr unsigned kCaptureBuffers = 8;
// Slack on top of the simulated duration of every wait.
constexpr int kWaitSlackMs = 5000;

using Marks = std::array<size_t, kOutputs>;

// "echo main" -> "echo_main".
std::string file_word(std::string text) {
    std::replace(text.begin(), text.end(), ' ', '_');
    return text;
}

class Station {
public:
    Station(const Library &library, const FactoryOptions &options) : library_(library), o_(options) {}

    int run();

private:
    bool setup(const std::vector<Row> &plan, std::string *error);
    // One row, from its start to the card idle after its stop.
    Outcome run_row(const Row &row, size_t index);
    void send(const Row &row, const std::string &value, Outcome *out);
    // After the start; the outputs are listened to from then on.
    void apply_breaks(const Row &row, Marks *marks, Outcome *out);
    void progress(const std::string &text);
    void pass_time(double simulated_seconds);
    int timeout_ms(double simulated_seconds) const;

    // Stops the row with its stop value, then checks its routes and streams;
    // returns the card's index of each planned stream found.
    std::vector<size_t> stop(const Row &row, size_t started, Outcome *out);
    const test_example *find_case(const std::string &name, uint32_t feature) const;
    std::vector<Setting> expand(const widget *widgets, uint32_t count) const;
    std::vector<card::CtlWrite> writes(size_t from, size_t to) const;
    unsigned count_ops(unsigned device, bool capture) const;
    uint64_t capture_frames() const;
    static Marks mark_outputs();
    static Recordings recorded(const Marks &marks);
    // Listens to the outputs for a while after the stop.
    bool quiet_after_stop(Outcome *out);
    void save_heard(const Row &row, const Recordings &recordings, const Hearing &heard, Outcome *out);
    void save_played(size_t stream, const std::string &name, Outcome *out);

    void echo(const Row &row, Outcome *out);
    void mic_level(const Row &row, Outcome *out);
    void tone(const Row &row, Outcome *out);
    void wav_play(const Row &row, Outcome *out);
    void recording(const Row &row, Outcome *out);

    const Library &library_;
    FactoryOptions o_;
    const test_example *table_ = nullptr;
    size_t journal_mark_ = 0;
    size_t stream_mark_ = 0;
    uint64_t broken_frames_ = 0;  // capture 0 frames recorded before a break
    GainValues gains_;            // the gains the row ran with, read before its stop
    FILE *tty_ = nullptr;         // the terminal, when progress can be shown there
    int number_ = 0;
    int total_ = 0;
    std::vector<std::string> files_;
};

bool Station::setup(const std::vector<Row> &plan, std::string *error) {
    table_ = static_cast<const test_example *>(library_.symbol("all_test", error));
    if (!table_) return false;
    card::reset(o_.speed);
    std::string option;
    if (!apply_card_faults(o_.faults, error, &option)) return false;
    if (!play_mic_signals(error)) return false;
    card::scan_controls();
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
        const bool number = b.value.find_first_not_of("0123456789") == std::string::npos;
        const bool item = std::find(c->items.begin(), c->items.end(), b.value) != c->items.end();
        if (c->enumerated ? !item : !number) {
            *error = "--break: \"" + b.control + "\" cannot be set to \"" + b.value + "\"";
            return false;
        }
    }
    if (!prepare_storage(o_.storage, true, error) || !make_dirs(o_.out, error)) return false;
    files_.push_back(o_.storage + "/spk.wav");
    show_factory_log(o_.log_priority);
    if (isatty(2)) {
        const int fd = dup(2);
        tty_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    }
    return true;
}

int Station::timeout_ms(double simulated_seconds) const {
    const double real = o_.speed > 0 ? simulated_seconds / o_.speed : 0;
    return static_cast<int>(real * 1000) + kWaitSlackMs;
}

void Station::pass_time(double simulated_seconds) {
    // Paced, the card's clock follows real time; instant, only this moves it.
    if (o_.speed > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(simulated_seconds / o_.speed));
    else
        card::advance(static_cast<unsigned>(simulated_seconds * card::kOutputRate));
}

void Station::progress(const std::string &text) {
    if (!tty_) return;
    std::fprintf(tty_, "\r\033[K[%2d/%d] %s", number_, total_, text.c_str());
    std::fflush(tty_);
}

void Station::send(const Row &row, const std::string &value, Outcome *out) {
    const std::string line = value.empty() ? row.function : row.function + " \"" + value + "\"";
    progress(row.test + ": " + line);
    Command c;
    std::string error;
    long long result = 0;
    if (!parse_command(line, &c, &error) || !bind_command(&c, library_, &error) ||
        !call_function(c, &result, &error)) {
        out->fail(error);
        return;
    }
    if (!value.empty()) out->sent.push_back(value);
}

uint64_t Station::capture_frames() const {
    uint64_t frames = 0;
    card::Stream s;
    for (size_t i = stream_mark_; i < card::stream_count(); ++i)
        if (card::stream_get(i, &s) && s.device == 0 && s.capture) frames += stream_frames(s);
    return frames;
}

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

Outcome Station::run_row(const Row &row, size_t index) {
    Outcome out;
    ++number_;
    journal_mark_ = card::journal_size();
    stream_mark_ = card::stream_count();
    broken_frames_ = 0;
    console::take_captured();
    std::string errors;
    {
        const StderrCapture captured;
        progress(row.test + " ...");
        switch (row.kind) {
            case Kind::echo: echo(row, &out); break;
            case Kind::mic_level: mic_level(row, &out); break;
            case Kind::tone: tone(row, &out); break;
            case Kind::wav_play: wav_play(row, &out); break;
            case Kind::recording: recording(row, &out); break;
        }
        if (row.kind == Kind::recording) {
            // The library's file, listed once after the last row that writes it.
            const std::vector<Row> &rows = plan();
            const auto same = [&](const Row &r) { return r.recording == row.recording; };
            if (std::none_of(rows.begin() + static_cast<std::ptrdiff_t>(index) + 1, rows.end(), same))
                files_.push_back(o_.storage + "/" + row.recording);
        }
        if (!card::wait_idle(kWaitSlackMs)) out.fail("a stream was left open after the stop");
        errors = captured.text();
    }
    console::take_captured();
    if (out.pass) return out;
    // What the library wrote on standard error, each text once with its count.
    std::vector<std::pair<std::string, int>> texts;
    for (size_t start = 0; start < errors.size();) {
        size_t nl = errors.find('\n', start);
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

const test_example *Station::find_case(const std::string &name, uint32_t feature) const {
    // The lookup route switching makes: name and feature, then (features
    // with bit 0x1 or 0x4) the name alone.
    for (int i = 0; i < AET_TEST_COUNT; ++i)
        if (table_[i].feature == feature && name == table_[i].name) return &table_[i];
    if (feature & (FEATURE_ECHO_TEST | FEATURE_ECHO_TEST_I2S))
        for (int i = 0; i < AET_TEST_COUNT; ++i)
            if (name == table_[i].name) return &table_[i];
    return nullptr;
}

std::vector<Setting> Station::expand(const widget *widgets, uint32_t count) const {
    std::vector<Setting> out;
    for (uint32_t k = 0; k < count; ++k) {
        const widget &w = widgets[k];
        const bool by_number = w.control[0] >= '0' && w.control[0] <= '9';
        const card::Control *c = by_number ? card::control_at(0, static_cast<unsigned>(std::atoi(w.control)))
                                           : card::control(0, w.control);
        const std::string name = c ? c->name : w.control;
        const std::string shown = "\"" + name + "\" = " + w.value;
        if (w.value[0] >= '0' && w.value[0] <= '9') {
            // A number goes to every value of the control.
            const unsigned n = c ? c->num_values : 1;
            for (unsigned i = 0; i < n; ++i) out.push_back({name, i, std::atoi(w.value), shown});
        } else {
            int item = -1;
            if (c)
                for (size_t i = 0; i < c->items.size(); ++i)
                    if (c->items[i] == w.value) item = static_cast<int>(i);
            out.push_back({name, 0, item, shown});
        }
    }
    return out;
}

std::vector<card::CtlWrite> Station::writes(size_t from, size_t to) const {
    std::vector<card::CtlWrite> got;
    card::CtlWrite w;
    for (size_t i = from; i < to && card::journal_get(i, &w); ++i) got.push_back(w);
    return got;
}

std::vector<size_t> Station::stop(const Row &row, size_t started, Outcome *out) {
    gains_ = read_gains();
    const size_t stopping = card::journal_size();
    send(row, row.values[1], out);
    RouteWrites routes;
    routes.entry = find_case(row.route, row.feature);
    if (routes.entry) {
        routes.start = expand(routes.entry->enable_widgets, routes.entry->enable_count);
        routes.end = expand(routes.entry->disable_widgets, routes.entry->disable_count);
        routes.started = writes(journal_mark_, started);
        routes.ended = writes(stopping, card::journal_size());
    }
    check_routes(row.route, routes, out);
    std::vector<card::Stream> opened;
    card::Stream s;
    for (size_t i = stream_mark_; i < card::stream_count(); ++i)
        if (card::stream_get(i, &s)) opened.push_back(s);
    std::vector<size_t> matched = check_streams(row.streams, opened, out);
    for (size_t &m : matched) m += stream_mark_;
    return matched;
}

unsigned Station::count_ops(unsigned device, bool capture) const {
    unsigned total = 0;
    card::Stream s;
    for (size_t i = 0; i < card::stream_count(); ++i)
        if (card::stream_get(i, &s) && s.device == device && s.capture == capture)
            total += capture ? s.reads : s.writes;
    return total;
}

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

bool Station::quiet_after_stop(Outcome *out) {
    const Marks marks = mark_outputs();
    pass_time(kQuietSeconds);
    return check_quiet(listen_all(recorded(marks)), out);
}

void Station::save_played(size_t stream, const std::string &name, Outcome *out) {
    card::Stream s;
    std::string error;
    const std::string path = o_.out + "/" + name + ".wav";
    if (!card::stream_get(stream, &s) || !save_stream_wav(stream, s, path, &error)) {
        out->fail("cannot save what was played: " + error);
        return;
    }
    files_.push_back(path);
}

// What each output heard of the loopback, as a WAV file (no stream holds it).
void Station::save_heard(const Row &row, const Recordings &recordings, const Hearing &heard, Outcome *out) {
    for (int o = 0; o < kOutputs; ++o) {
        if (heard[o].silent()) continue;
        std::string error;
        const std::string path =
            o_.out + "/" + file_word(row.test) + "-" + file_word(card::output_name(o)) + ".wav";
        if (!wav_write(path, {1, card::kOutputRate, 16}, recordings[o].data(),
                       recordings[o].size() * sizeof(int16_t), &error)) {
            out->fail("cannot save what " + card::output_name(o) + " heard: " + error);
            continue;
        }
        files_.push_back(path);
    }
}

void Station::echo(const Row &row, Outcome *out) {
    Marks marks = mark_outputs();
    send(row, row.values[0], out);
    const size_t started = card::journal_size();
    const size_t opened = card::stream_count();
    apply_breaks(row, &marks, out);
    pass_time(kEchoSeconds);
    const Recordings recordings = recorded(marks);
    // Both streams must still run at the end.
    bool running = opened - stream_mark_ == row.streams.size();
    card::Stream s;
    for (size_t i = stream_mark_; i < opened; ++i)
        running = running && card::stream_get(i, &s) && s.ready && s.started && !s.closed;
    stop(row, started, out);
    bool closed = true;
    for (size_t i = stream_mark_; i < opened; ++i) closed = closed && card::stream_get(i, &s) && s.closed;
    const Hearing heard = listen_all(recordings);
    out->measured = check_outputs(row, heard, nullptr, gains_, out) + out->no_route();
    if (quiet_after_stop(out)) out->measured += ", nothing once stopped";
    if (!running)
        out->fail_measured("the loopback was not running");
    else if (!closed)
        out->fail_measured("the loopback was not closed on stop");
    save_heard(row, recordings, heard, out);
}

void Station::mic_level(const Row &row, Outcome *out) {
    Command poll;
    std::string error;
    long long peak = 0;
    const bool can_poll =
        parse_command("getMaxAmplitude", &poll, &error) && bind_command(&poll, library_, &error);
    Marks marks = mark_outputs();
    send(row, row.values[0], out);
    const size_t started = card::journal_size();
    apply_breaks(row, &marks, out);
    const unsigned after = count_ops(0, true);
    const double buffer_s = 4096.0 / row.streams[0].rate;
    // The worker folds each buffer into the peak before it reads the next:
    // once a buffer read after this point is counted, every earlier one is
    // measured, and the poll starts a measurement period of the routes as
    // they are now. The same holds for the buffers after the poll.
    bool read = card::wait_reads(0, after + 1, timeout_ms(buffer_s));
    if (can_poll) call_function(poll, &peak, &error);
    const unsigned polled = count_ops(0, true);
    read = read && card::wait_reads(0, polled + 1 + kCaptureBuffers, timeout_ms(kCaptureBuffers * buffer_s));
    peak = 0;
    if (can_poll) call_function(poll, &peak, &error);
    const Hearing heard = listen_all(recorded(marks));
    stop(row, started, out);
    const std::string problem = check_peak(row, peak, gains_, out);
    const std::string elsewhere = check_outputs(row, heard, nullptr, gains_, out);
    if (elsewhere != "nothing heard") out->measured += "; " + elsewhere;
    quiet_after_stop(out);
    if (!can_poll)
        out->fail_measured(error);
    else if (!read)
        out->fail_measured("capture 0 was not read " + std::to_string(kCaptureBuffers) + " times");
    else if (!problem.empty())
        out->fail_measured(problem);
}

void Station::tone(const Row &row, Outcome *out) {
    const unsigned before = count_ops(0, false);
    Marks marks = mark_outputs();
    send(row, row.values[0], out);
    const size_t started = card::journal_size();
    apply_breaks(row, &marks, out);
    const unsigned rate = row.streams[0].rate;
    const bool wrote =
        card::wait_writes(0, before + kPlaybackBuffers, timeout_ms(kPlaybackBuffers * 4096.0 / rate));
    const Recordings recordings = recorded(marks);
    const std::vector<size_t> streams = stop(row, started, out);
    if (!wrote || streams.empty()) {
        out->measured = "FAIL no tone played";
        out->fail("playback 0 was not written " + std::to_string(kPlaybackBuffers) + " times");
        return;
    }
    const Heard played = check_tone(samples_s16(card::stream_data(streams[0])), rate, out);
    out->measured +=
        ", " + check_outputs(row, listen_all(recordings), &played, gains_, out) + out->no_route();
    quiet_after_stop(out);
    save_played(streams[0], row.saved, out);
}

void Station::wav_play(const Row &row, Outcome *out) {
    std::string error;
    WavFile file;
    if (!wav_read(o_.storage + "/spk.wav", &file, &error)) out->fail(error);
    Marks marks = mark_outputs();
    send(row, row.values[0], out);
    const size_t started = card::journal_size();
    apply_breaks(row, &marks, out);
    const double duration = static_cast<double>(kSpkFrames) / kSpkRate;
    // The service plays the file to its end and closes its stream.
    bool played = card::wait_streams(stream_mark_ + 1, kWaitSlackMs);
    size_t index = stream_mark_;
    card::Stream s;
    while (played && index < card::stream_count() && card::stream_get(index, &s) &&
           (s.device != 0 || s.capture))
        ++index;
    played = played && index < card::stream_count() && card::wait_closed(index, timeout_ms(duration));
    const Recordings recordings = recorded(marks);
    const std::vector<size_t> streams = stop(row, started, out);
    if (!played || streams.empty()) {
        out->measured = "FAIL spk.wav was not played to its end";
        out->fail(out->measured.substr(5));
        return;
    }
    const Heard heard = check_wav_played(card::stream_data(streams[0]), file, out);
    out->measured += ", " + check_outputs(row, listen_all(recordings), &heard, gains_, out) + out->no_route();
    quiet_after_stop(out);
    save_played(streams[0], row.saved, out);
}

void Station::recording(const Row &row, Outcome *out) {
    const ExpectedStream &e = row.streams[0];
    const unsigned before = count_ops(0, true);
    Marks marks = mark_outputs();
    send(row, row.values[0], out);
    const size_t started = card::journal_size();
    apply_breaks(row, &marks, out);
    const bool read =
        card::wait_reads(0, before + kCaptureBuffers, timeout_ms(kCaptureBuffers * 4096.0 / e.rate));
    const Hearing heard = listen_all(recorded(marks));
    const std::vector<size_t> streams = stop(row, started, out);
    if (!read || streams.empty()) {
        out->measured = "FAIL nothing recorded";
        out->fail("capture 0 was not read " + std::to_string(kCaptureBuffers) + " times");
        return;
    }
    std::string error;
    WavFile file;
    if (!wav_read(o_.storage + "/" + row.recording, &file, &error)) {
        out->measured = "FAIL " + error.substr(error.rfind(": ") + 2);
        out->fail(error);
    } else {
        card::Stream s;
        const uint64_t recorded = card::stream_get(streams[0], &s) ? stream_frames(s) : 0;
        check_recording(row, file, recorded, broken_frames_, gains_, out);
        // The library writes one path per test: keep each recording.
        const std::string copy = o_.out + "/" + row.saved + ".wav";
        if (wav_write(copy, file.format, file.data.data(), file.data.size(), &error)) files_.push_back(copy);
    }
    const std::string elsewhere = check_outputs(row, heard, nullptr, gains_, out);
    if (elsewhere != "nothing heard") out->measured += "; " + elsewhere;
    quiet_after_stop(out);
}

int Station::run() {
    const std::vector<Row> &rows = plan();
    std::string error;
    if (!setup(rows, &error)) {
        std::fprintf(stderr, "aet: factory: %s\n", error.c_str());
        return 1;
    }
    total_ = static_cast<int>(rows.size());
    const std::unique_ptr<Report> report = text_report();
    report->begin({library_.path(), o_.speed, mic_signal_list()}, rows);
    bool passed = true;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Outcome outcome = run_row(rows[i], i);
        if (tty_) {
            std::fputs("\r\033[K", tty_);
            std::fflush(tty_);
        }
        report->row(number_, rows[i], outcome);
        passed = passed && outcome.pass;
    }
    report->end(files_);
    return passed ? 0 : 1;
}

}  // namespace
}  // namespace factory

int run_factory(const Library &library, const FactoryOptions &options) {
    factory::Station station(library, options);
    return station.run();
}
