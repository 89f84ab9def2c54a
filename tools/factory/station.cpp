// The factory station: drives the simulated card and the library through
// the plan's rows, one at a time, and hands each row's observations to the
// checks and its outcome to the report.
#include <android/log.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "card/activity.h"
#include "audio_engineer_test.h"
#include "card/card.h"
#include "card/card_faults.h"
#include "aet/commands.h"
#include "aet/console.h"
#include "factory/checks.h"
#include "factory/factory.h"
#include "factory/limits.h"
#include "factory/report.h"
#include "factory/row.h"
#include "factory/run_info.h"
#include "aet/library.h"
#include "kit/measure.h"
#include "card/signals.h"
#include "kit/stderr_capture.h"
#include "kit/routes.h"
#include "kit/wav.h"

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
// On the virtual clock the station moves the card's clock a step at a time
// (a worker's buffer at the card rate: one wake-up per transfer), each step
// once the card has settled; a wait gives up after its simulated duration
// plus this much card time.
constexpr unsigned kClockStep = 4096;
constexpr double kClockSlackSeconds = 2.0;
// How often a wait on the virtual clock looks again while no stream waits
// on the clock (real time).
constexpr int kIdlePollMs = 10;

// Whether thread `tid` of this process sleeps (blocked, state S).
bool thread_sleeps(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE *f = std::fopen(path, "re");
    if (!f) return false;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char *name_end = std::strrchr(buf, ')');
    return name_end && name_end[1] == ' ' && name_end[2] == 'S';
}

using Marks = std::array<size_t, kOutputs>;

// What the outputs carried, for the report's figures: those the row should
// be heard on, and any other that heard something.
void keep_outputs(const Row &row, const Recordings &recordings, Outcome *out) {
    for (int o = 0; o < kOutputs; ++o) {
        const std::vector<int16_t> &r = recordings[o];
        const bool heard = std::any_of(r.begin(), r.end(), [](int16_t v) { return v != 0; });
        if (heard || row.outputs[o].kind != Want::Kind::nothing)
            out->signals.push_back({card::output_name(o), card::kOutputRate, r});
    }
}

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
    // `waits`: the call may wait for the card (see call_waiting).
    void send(const Row &row, const std::string &value, Outcome *out, bool waits = false);
    // After the start; the outputs are listened to from then on.
    void apply_breaks(const Row &row, Marks *marks, Outcome *out);
    void progress(const std::string &text);
    void pass_time(double simulated_seconds);
    int timeout_ms(double simulated_seconds) const;
    bool on_virtual_clock() const { return o_.speed <= 0; }
    // Until `done(timeout_ms)` is true: paced, waited for in real time (the
    // simulated duration plus slack); on the virtual clock, checked each
    // time the card has settled, the clock moving a step between checks.
    template <class Done>
    bool until(Done done, double simulated_seconds);
    // A call that waits for the card (a stop waits for the worker's buffer
    // in flight): on the virtual clock it runs on a thread of its own and
    // the clock moves only while that thread sleeps, so the worker ends
    // after the same transfer every run.
    bool call_waiting(const std::string &line, long long *result, Outcome *out);

    // Stops the row with its stop value, then checks its routes and streams;
    // returns the card's index of each planned stream found.
    std::vector<size_t> stop(const Row &row, size_t started, Outcome *out);
    // The routes and streams of a row whose start wrote the card's journal
    // up to `started` and whose stop wrote it from `stopping` on.
    std::vector<size_t> check_stopped(const Row &row, size_t started, size_t stopping, Outcome *out);
    // One command line to the library; false, the row failed, if it cannot be called.
    bool call(const std::string &line, long long *result, Outcome *out);
    // Writes a route table case's widgets to the card, as the library would.
    void set_widgets(const widget *widgets, uint32_t count);
    // Frames capture 0 has recorded since the row began, waiting (at most
    // `timeout_ms`) until there are `frames`.
    bool wait_captured(uint64_t frames, int timeout_ms);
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
    void sweep(const Row &row, Outcome *out);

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
    RunInfo run_;
};

bool Station::setup(const std::vector<Row> &plan, std::string *error) {
    table_ = static_cast<const test_example *>(library_.symbol("all_test", error));
    if (!table_) return false;
    Limits limits = default_limits();
    if (!o_.limits.empty() && !read_limits(o_.limits, &limits, error)) return false;
    use_limits(limits);
    card::reset(o_.speed);
    if (on_virtual_clock()) card::use_virtual_clock();
    std::string option;
    if (!apply_card_faults(o_.faults, error, &option)) return false;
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
    if (!prepare_storage(o_.storage, true, error)) return false;
    if (o_.report.empty() ? !make_run_folder(o_.out, run_.id, &run_.folder, error)
                          : !make_dirs(o_.report, error))
        return false;
    if (!o_.report.empty()) run_.folder = o_.report;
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
    const auto frames = static_cast<unsigned>(simulated_seconds * card::kOutputRate);
    // Paced, the card's clock follows real time: waited for in card frames,
    // so that the outputs hold as much whatever the host's timing.
    if (!on_virtual_clock()) {
        card::wait_clock(card::clock() + frames, timeout_ms(simulated_seconds));
        return;
    }
    card::wait_settled(0, kWaitSlackMs);
    card::advance(frames);
    card::wait_settled(0, kWaitSlackMs);
}

template <class Done>
bool Station::until(Done done, double simulated_seconds) {
    if (!on_virtual_clock()) return done(timeout_ms(simulated_seconds));
    const auto budget = static_cast<uint64_t>((simulated_seconds + kClockSlackSeconds) * card::kOutputRate);
    const auto idle_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitSlackMs);
    for (uint64_t moved = 0;;) {
        const int waiting = card::wait_settled(0, kWaitSlackMs);
        if (done(0)) return true;
        if (moved >= budget) return false;
        // The clock moves only for a stream that waits on it: a worker that
        // has not opened its stream yet starts at the same clock every run.
        if (waiting <= 0) {
            if (std::chrono::steady_clock::now() >= idle_until) return false;
            card::wait_settled(1, kIdlePollMs);
            continue;
        }
        card::advance(kClockStep);
        moved += kClockStep;
    }
}

bool Station::call_waiting(const std::string &line, long long *result, Outcome *out) {
    if (!on_virtual_clock()) return call(line, result, out);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread caller([&] {
        tid = gettid();
        ok = call(line, result, out);
        done = true;
    });
    const uint64_t budget = static_cast<uint64_t>(kClockSlackSeconds * 5 * card::kOutputRate);
    for (uint64_t moved = 0; !done && moved < budget;) {
        const int waiting = card::wait_settled(0, kWaitSlackMs);
        // Asleep while streams wait on the clock: the call waits for the
        // card (a worker's last transfer), its stop already requested.
        if (waiting > 0 && tid != 0 && !done && thread_sleeps(tid)) {
            card::advance(kClockStep);
            moved += kClockStep;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    caller.join();
    return ok;
}

void Station::progress(const std::string &text) {
    if (!tty_) return;
    std::fprintf(tty_, "\r\033[K[%2d/%d] %s", number_, total_, text.c_str());
    std::fflush(tty_);
}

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
    out.test = row.test;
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
            case Kind::sweep: sweep(row, &out); break;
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
    if (!out.failed()) return out;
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
            const unsigned n = c ? c->num_values : 1;
            for (unsigned i = 0; i < n; ++i) out.push_back({name, i, number, shown});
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
    send(row, row.values[1], out, true);
    return check_stopped(row, started, stopping, out);
}

std::vector<size_t> Station::check_stopped(const Row &row, size_t started, size_t stopping, Outcome *out) {
    RouteWrites routes;
    routes.entry = kit::find_route(table_, row.route, row.feature);
    routes.started = writes(journal_mark_, started);
    routes.ended = writes(stopping, card::journal_size());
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
    for (size_t &m : matched) m += stream_mark_;
    return matched;
}

unsigned Station::count_ops(unsigned device, bool capture) const {
    return static_cast<unsigned>(card::transfers(device, capture));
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
    const std::string path = run_.folder + "/" + name + ".wav";
    if (!card::stream_get(stream, &s) || !save_stream_wav(stream, s, path, &error)) {
        out->fail("cannot save what was played: " + error);
        return;
    }
    files_.push_back(path);
    out->files.push_back(name + ".wav");
}

// What each output heard of the loopback, as a WAV file (no stream holds it).
void Station::save_heard(const Row &row, const Recordings &recordings, const Hearing &heard, Outcome *out) {
    for (int o = 0; o < kOutputs; ++o) {
        if (heard[o].silent()) continue;
        std::string error;
        const std::string name = file_word(row.test) + "-" + file_word(card::output_name(o)) + ".wav";
        const std::string path = run_.folder + "/" + name;
        if (!wav_write_s16(path, 1, card::kOutputRate, recordings[o], &error)) {
            out->fail("cannot save what " + card::output_name(o) + " heard: " + error);
            continue;
        }
        files_.push_back(path);
        out->files.push_back(name);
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
    keep_outputs(row, recordings, out);
    out->measured = check_outputs(row, heard, nullptr, gains_, out) + out->no_route();
    check_signals(row, recordings, heard, false, out);
    check_latency(row, recordings, out);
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
    bool read = until([&](int ms) { return card::wait_reads(0, after + 1, ms); }, buffer_s);
    if (can_poll) call_function(poll, &peak, &error);
    const unsigned polled = count_ops(0, true);
    read = read && until([&](int ms) { return card::wait_reads(0, polled + 1 + kCaptureBuffers, ms); },
                         kCaptureBuffers * buffer_s);
    peak = 0;
    if (can_poll) call_function(poll, &peak, &error);
    const Recordings recordings = recorded(marks);
    const Hearing heard = listen_all(recordings);
    keep_outputs(row, recordings, out);
    stop(row, started, out);
    if (!can_poll)
        out->fail_measured(error);
    else if (!read)
        out->fail_measured("capture 0 was not read " + std::to_string(kCaptureBuffers) + " times");
    check_peak(row, peak, gains_, out);
    const std::string elsewhere = check_outputs(row, heard, nullptr, gains_, out);
    if (elsewhere != "nothing heard") out->measured += "; " + elsewhere;
    quiet_after_stop(out);
}

void Station::tone(const Row &row, Outcome *out) {
    const unsigned before = count_ops(0, false);
    Marks marks = mark_outputs();
    send(row, row.values[0], out);
    const size_t started = card::journal_size();
    apply_breaks(row, &marks, out);
    const unsigned rate = row.streams[0].rate;
    const bool wrote = until([&](int ms) { return card::wait_writes(0, before + kPlaybackBuffers, ms); },
                             kPlaybackBuffers * 4096.0 / rate);
    const Recordings recordings = recorded(marks);
    const std::vector<size_t> streams = stop(row, started, out);
    if (!wrote || streams.empty()) {
        out->measured = "FAIL no tone played";
        out->fail("playback 0 was not written " + std::to_string(kPlaybackBuffers) + " times");
        return;
    }
    std::vector<int16_t> samples = samples_s16(card::stream_data(streams[0]));
    const Heard played = check_tone(samples, rate, out);
    out->signals.push_back({"playback 0", rate, std::move(samples)});
    keep_outputs(row, recordings, out);
    const Hearing heard = listen_all(recordings);
    out->measured += ", " + check_outputs(row, heard, &played, gains_, out) + out->no_route();
    check_signals(row, recordings, heard, true, out);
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
    played = played && index < card::stream_count() &&
             until([&](int ms) { return card::wait_closed(index, ms); }, duration);
    const Recordings recordings = recorded(marks);
    const std::vector<size_t> streams = stop(row, started, out);
    if (!played || streams.empty()) {
        out->measured = "FAIL spk.wav was not played to its end";
        out->fail(out->measured.substr(5));
        return;
    }
    const std::vector<uint8_t> data = card::stream_data(streams[0]);
    const Heard heard = check_wav_played(data, file, out);
    out->signals.push_back({"playback 0", kSpkRate, samples_s16(data)});
    keep_outputs(row, recordings, out);
    const Hearing outputs = listen_all(recordings);
    out->measured += ", " + check_outputs(row, outputs, &heard, gains_, out) + out->no_route();
    check_signals(row, recordings, outputs, false, out);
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
    const bool read = until([&](int ms) { return card::wait_reads(0, before + kCaptureBuffers, ms); },
                            kCaptureBuffers * 4096.0 / e.rate);
    const Recordings recordings = recorded(marks);
    const Hearing heard = listen_all(recordings);
    keep_outputs(row, recordings, out);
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
        const std::string name = row.saved + ".wav";
        if (wav_write(run_.folder + "/" + name, file.format, file.data.data(), file.data.size(), &error)) {
            files_.push_back(run_.folder + "/" + name);
            out->files.push_back(name);
        }
    }
    const std::string elsewhere = check_outputs(row, heard, nullptr, gains_, out);
    if (elsewhere != "nothing heard") out->measured += "; " + elsewhere;
    quiet_after_stop(out);
}

void Station::set_widgets(const widget *widgets, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) {
        int number = 0;
        const card::Control *c = kit::widget_number(widgets[k].control, &number)
                                     ? card::control_at(0, static_cast<unsigned>(number))
                                     : nullptr;
        card::set_control(c ? c->name : widgets[k].control, widgets[k].value);
    }
}

bool Station::wait_captured(uint64_t frames, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (capture_frames() < frames) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        card::wait_reads(0, count_ops(0, true) + 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    return true;
}

// The speaker path's response: the sweep played through wave_playback_start
// on the speaker route; what the top speaker gave back goes round the loop
// into capture device 0 (as a microphone in front of it would hear it), where
// wave_capture_start records it.
void Station::sweep(const Row &row, Outcome *out) {
    const std::vector<SweepStep> steps = sweep_steps();
    const std::vector<int16_t> signal = make_sweep(steps);
    const double seconds = static_cast<double>(signal.size()) / kSweepRate;
    const std::string played = row.saved + "-played.wav", heard = row.saved + "-speaker.wav",
                      recorded_name = row.saved + ".wav";
    std::string error;
    if (!wav_write_s16(run_.folder + "/" + played, 1, kSweepRate, signal, &error)) {
        out->measured = "FAIL no sweep";
        out->fail(error);
        return;
    }
    files_.push_back(run_.folder + "/" + played);
    out->files.push_back(played);
    const test_example *route = kit::find_route(table_, row.route, row.feature);
    if (route) set_widgets(route->enable_widgets, route->enable_count);
    const size_t started = card::journal_size();
    Marks marks = mark_outputs();
    long long rc = 0;
    const std::string start = "wave_playback_start " + quote_word(run_.folder + "/" + played) + " 0 0 1024 4";
    progress(row.test + ": wave_playback_start");
    bool ok = call(start, &rc, out) && rc == 0;
    out->sent.push_back(played + " 0 0 1024 4");
    // The service plays the file to its end and closes its stream.
    ok = ok && card::wait_streams(stream_mark_ + 1, kWaitSlackMs) &&
         until([&](int ms) { return card::wait_closed(stream_mark_, ms); }, seconds);
    const Recordings recordings = recorded(marks);
    call_waiting("wave_playback_stop 0 0", &rc, out);
    const std::vector<int16_t> &speaker = recordings[card::kTopSpeaker];
    ok = ok && wav_write_s16(run_.folder + "/" + heard, 1, card::kOutputRate, speaker, &error) &&
         card::source_wav(0, run_.folder + "/" + heard, &error) == 0;
    if (ok) {
        files_.push_back(run_.folder + "/" + heard);
        out->files.push_back(heard);
        // The library opens the path it is given as it finds it, a link
        // followed: whatever is there (a link planted in a --report folder)
        // goes first.
        ::unlink((run_.folder + "/" + recorded_name).c_str());
        const std::string capture =
            "wave_capture_start " + quote_word(run_.folder + "/" + recorded_name) + " 0 0 48000 1 0";
        progress(row.test + ": wave_capture_start");
        ok = call(capture, &rc, out) && rc == 0;
        out->sent.push_back("wave_capture_start " + recorded_name + " 0 0 48000 1 0");
        ok = ok && until([&](int ms) { return wait_captured(signal.size(), ms); }, seconds);
        call_waiting("wave_capture_stop 0 0", &rc, out);
    }
    card::source_routed(0);
    gains_ = read_gains();
    const size_t stopping = card::journal_size();
    if (route) set_widgets(route->disable_widgets, route->disable_count);
    check_stopped(row, started, stopping, out);
    WavFile file;
    if (!ok || !wav_read(run_.folder + "/" + recorded_name, &file, &error)) {
        out->measured = "FAIL the sweep did not come back";
        out->fail_measured(error.empty() ? "the sweep was not played and recorded" : error);
        return;
    }
    files_.push_back(run_.folder + "/" + recorded_name);
    out->files.push_back(recorded_name);
    const std::vector<int16_t> back = samples_s16(file.data);
    out->signals.push_back({"capture 0", kSweepRate, back});
    check_response(steps, back, out);
    quiet_after_stop(out);
}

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
        const auto began = std::chrono::steady_clock::now();
        Outcome outcome = run_row(rows[i], i);
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (tty_) {
            std::fputs("\r\033[K", tty_);
            std::fflush(tty_);
        }
        for (const auto &report : reports) report->row(number_, rows[i], outcome);
        passed = passed && !outcome.failed();
    }
    // A report a station cannot store fails the run like a failed row.
    for (const auto &report : reports) passed = report->end(files_) && passed;
    return passed ? 0 : 1;
}

}  // namespace
}  // namespace factory

int run_factory(const Library &library, const FactoryOptions &options) {
    factory::Station station(library, options);
    return station.run();
}
