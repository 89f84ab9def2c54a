/*
 * Runs a fixed list of audio tests against the simulated card, prints a PASS or FAIL row for each,
 * and returns 0 when all pass. plan() pairs every Row, which carries what should happen, with a
 * body that makes it happen; run() calls setup() and then begin(), the body, end() and print_row()
 * for each row in turn. A body marks the outputs, sends the start command, applies any deliberate
 * breaks, lets the card run, sends the stop, and compares control writes, streams and sound with
 * the plan. Positions taken in begin() separate one row's activity from the previous one's. A
 * failed check adds a note to its row and the run goes on, while a failed setup ends it.
 */
#include "factory.h"

#include <android/log.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "activity.h"
#include "audio_engineer_test.h"
#include "card.h"
#include "commands.h"
#include "console.h"
#include "library.h"
#include "measure.h"
#include "signals.h"
#include "wav.h"

namespace {

// tinyalsa's PCM_FORMAT_S16_LE.
constexpr int kS16Le = 0;
// Measurements are accepted within these of the expected value.
constexpr double kLevelToleranceDb = 0.2;
// The tone generator's fixed-point coefficient (cos·32768, truncated) puts
// its 1000 Hz a little above 1000 Hz: frequencies are accepted within 0.5%.
constexpr double kFrequencyTolerance = 0.005;
// How long (simulated time) an echo test runs before it is stopped, and how
// long the outputs are listened to after a stop.
constexpr double kEchoSeconds = 0.25;
constexpr double kQuietSeconds = 0.1;
// Buffers a worker moves before a test is stopped.
constexpr unsigned kPlaybackBuffers = 12;
constexpr unsigned kCaptureBuffers = 8;
// Slack on top of the simulated duration of every wait.
constexpr int kWaitSlackMs = 5000;

// The playback worker's tone: 1000 Hz at volume 0.2 (20·log10(0.2) dBFS).
constexpr double kToneFrequency = 1000;
const double kToneLevelDb = 20.0 * std::log10(0.2);
// A sine's RMS lies 20·log10(√2) below its peak.
const double kSineCrestDb = 20.0 * std::log10(std::sqrt(2.0));

constexpr int kOutputs = card::kOutputCount;
using Marks = std::array<size_t, kOutputs>;
using Hearing = std::array<Heard, kOutputs>;

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string seconds(double s) { return fixed(s, 2) + " s"; }

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string> &items) {
    std::string text;
    // The first item has no separator, the last one gets " and ", those between get ", ". With two
    // items the second is already the last, so no comma appears.
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

// "echo main" -> "echo_main".
std::string file_word(std::string text) {
    std::replace(text.begin(), text.end(), ' ', '_');
    return text;
}

// What check_streams compares field by field with the stream the card saw. The sample format is
// not a field, because every stream is held to kS16Le.
struct ExpectedStream {
    unsigned device;
    bool capture;
    unsigned channels;
    unsigned rate;
    unsigned period_size;
    unsigned period_count;
};

std::string short_name(const ExpectedStream &e) {
    return std::string(e.capture ? "capture " : "playback ") + std::to_string(e.device);
}

// One expected control write.
struct Setting {
    // A widget can expand to several of these, one per value index. The value is the raw number,
    // or the item's index for a name, which is the form the card's journal records.
    std::string control;
    unsigned index;
    int value;
    std::string shown;  // "\"TX DMIC MUX0\" = DMIC1"
};

// What one output or one capture channel should carry.
struct Want {
    // Nothing is the default, so an output or channel the plan does not mention has to be silent.
    // Played compares with the row's own playback stream, not with a fixed tone.
    enum class Kind { nothing, mic, played };
    Kind kind = Kind::nothing;
    int mic = -1;      // Kind mic: this microphone ...
    unsigned dec = 0;  // ... through this decimator
};

Want mic_via(int mic, unsigned dec) { return {Want::Kind::mic, mic, dec}; }
const Want kPlayed{Want::Kind::played, -1, 0};

// plan() fills the first half and the bodies read it; the second half gathers while the test runs
// and is what print_row shows.
struct Row {
    // The plan: known before the test runs.
    std::string test;
    std::string function;
    std::vector<std::string> values;  // the value strings it sends, in order
    std::vector<ExpectedStream> expect;
    std::array<Want, kOutputs> outputs{};  // what each output should hear
    std::vector<Want> capture;             // what each channel of capture 0 should hold
    // The outcome.
    std::vector<std::string> sent;
    std::string routes;
    std::string streams;
    std::string measured;
    bool unrouted = false;        // the test case has no route in the table
    uint64_t broken_frames = 0;   // capture 0 frames recorded before a break
    bool pass = true;
    std::vector<std::string> notes;

    // Nothing sets pass back to true, and notes add up, so a row can list several independent
    // failures.
    void fail(const std::string &why) {
        pass = false;
        notes.push_back(why);
    }
    // A failed measurement: the measured cell is shown as FAIL.
    bool measure_failed = false;
    void fail_measured(const std::string &why) {
        measure_failed = true;
        fail(why);
    }
    std::string no_route() const { return unrouted ? " (no route in the table)" : ""; }
};

// Standard error of the library (the control writer's messages), kept per
// test instead of breaking into the report.
class StderrCapture {
public:
    // Swaps descriptor 2 itself, so writes that bypass this program's stdio are caught too. The
    // flush sends earlier text to the old target first. When the temporary file or the duplicate
    // cannot be made, standard error stays where it was.
    void start() {
        std::fflush(stderr);
        file_.reset(std::tmpfile());
        saved_ = dup(2);
        if (file_ && saved_ >= 0) dup2(fileno(file_.get()), 2);
    }
    std::string stop() {
        std::string text;
        // Flushed while descriptor 2 still points at the file; otherwise buffered text would come
        // out on the terminal after the switch back.
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            // The duplicate is closed on every stop, or each test would use up one more
            // descriptor.
            close(saved_);
            saved_ = -1;
        }
        if (file_) {
            // The duplicated descriptor shares its offset with this file, so after the writes it
            // stands at the end and reading would give nothing.
            std::rewind(file_.get());
            char chunk[4096];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, file_.get())) > 0) text.append(chunk, n);
            file_.reset();
        }
        return text;
    }

private:
    std::unique_ptr<FILE, int (*)(FILE *)> file_{nullptr, std::fclose};
    int saved_ = -1;
};

class Station {
public:
    Station(const Library &library, const FactoryOptions &options)
        : library_(library), o_(options) {}

    int run();

private:
    // The body is handed its row when it runs and does not capture it, because the row is copied
    // and moved while the plan is built.
    struct Planned {
        Row row;
        std::function<void(Row &)> body;
    };
    std::vector<Planned> plan();
    bool setup(const std::vector<Planned> &plan, std::string *error);
    void begin(Row &row);
    void end(Row &row);
    long long send(Row &row, const std::string &value);
    // After the start; the outputs are listened to from then on.
    void apply_breaks(Row &row, Marks *marks);
    void progress(const std::string &text);
    void pass_time(double simulated_seconds);
    int timeout_ms(double simulated_seconds) const;

    const test_example *find_row(const char *name, uint32_t feature) const;
    std::vector<Setting> expand(const widget *widgets, uint32_t count) const;
    bool check_writes(Row &row, size_t from, size_t to, const std::vector<Setting> &want,
                      const char *what, std::string *summary);
    void check_routes(Row &row, const char *name, uint32_t feature, size_t start_from,
                      size_t start_to, size_t end_from);
    std::vector<size_t> check_streams(Row &row, const std::vector<ExpectedStream> &want);
    unsigned count_ops(unsigned device, bool capture) const;
    uint64_t capture_frames() const;

    static Marks mark_outputs();
    static std::array<std::vector<int16_t>, kOutputs> recorded(const Marks &marks);
    static Hearing listen_all(const std::array<std::vector<int16_t>, kOutputs> &recordings);
    // The level `want` should arrive at; `how` gets "-20.0 dBFS at +18.0 dB",
    // `controls` the gain controls' values.
    double expected_db(const Want &want, std::string *how, std::string *controls = nullptr) const;
    // The gains the row ran with, read before its stop.
    void keep_gains() { gains_ = read_gains(); }
    void check_heard(Row &row, const std::string &where, const Heard &heard, const Want &want,
                     const Heard *played);
    std::string check_outputs(Row &row, const Hearing &heard, const Heard *played);
    bool quiet_after_stop(Row &row);
    void save_heard(Row &row, const std::array<std::vector<int16_t>, kOutputs> &recordings,
                    const Hearing &heard);
    void check_recording(Row &row, const std::string &path, const std::string &copy_name,
                         unsigned channels, unsigned rate, size_t stream);
    void save_played(Row &row, size_t stream, const std::string &name);

    void echo(Row &row);
    void mic_level(Row &row);
    void tone(Row &row, uint32_t feature);
    void ultra_receiver(Row &row);
    void recording(Row &row, const char *row_name, uint32_t feature, const std::string &path,
                   const std::string &copy_name);

    static std::string sent_text(const Row &row, const std::vector<std::string> &values);
    static std::string streams_text(const std::vector<ExpectedStream> &streams);
    void print_header();
    void print_row(const Row &row);

    const Library &library_;
    FactoryOptions o_;
    const test_example *table_ = nullptr;
    // Taken in begin(): journal entries and streams from these positions on belong to the current
    // row.
    size_t journal_mark_ = 0;
    size_t stream_mark_ = 0;
    StderrCapture stderr_;
    FILE *tty_ = nullptr;  // the terminal, when progress can be shown there
    int number_ = 0;
    int total_ = 0;
    int failed_ = 0;
    std::vector<std::string> files_;
    std::vector<int> widths_;  // test, sent, routes, streams
    GainValues gains_;
};

bool Station::setup(const std::vector<Planned> &plan, std::string *error) {
    // find_row indexes the table without a null check, so nothing may run before this has
    // succeeded.
    table_ = static_cast<const test_example *>(library_.symbol("all_test", error));
    if (!table_) return false;
    card::reset(o_.speed);
    for (const unsigned device : o_.absent_devices) {
        // A device may exist in one direction only. The option is refused when neither direction
        // could be removed.
        const int playback = card::set_device_present(device, false, false);
        const int capture = card::set_device_present(device, true, false);
        if (playback != 0 && capture != 0) {
            *error = "the card has no device " + std::to_string(device);
            return false;
        }
    }
    for (const std::string &name : o_.missing_controls) {
        if (card::remove_control(name) != 0) {
            *error = "the card has no control \"" + name + "\"";
            return false;
        }
    }
    if (!play_mic_signals(error)) return false;
    card::scan_controls();
    for (const RouteBreak &b : o_.breaks) {
        // Breaks are checked before the first test, so a mistyped test name, control or value ends
        // the run at once and does not sit there unused. The name must equal the row's whole
        // title, such as "echo main".
        const auto named = [&](const Planned &p) { return p.row.test == b.test; };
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
        // An enumerated control takes one of its item names exactly. Any other control takes
        // digits only, so "-1" is refused.
        if (c->enumerated ? std::find(c->items.begin(), c->items.end(), b.value) == c->items.end()
                          : !number) {
            *error = "--break: \"" + b.control + "\" cannot be set to \"" + b.value + "\"";
            return false;
        }
    }
    if (!prepare_storage(o_.storage, true, error) || !make_dirs(o_.out, error)) return false;
    files_.push_back(o_.storage + "/spk.wav");
    // Removes whatever hook was set, so that nothing it prints can break into the table.
    console::set_before_line(nullptr);
    // With a priority given, log lines print between the rows as they come. Without one, every
    // line is let through the threshold and captured, and begin() and end() throw the captured
    // lines away.
    if (o_.log_priority >= 0) {
        console::set_min_priority(o_.log_priority);
    } else {
        console::set_min_priority(ANDROID_LOG_VERBOSE);
        console::set_capture(true);
    }
    if (isatty(2)) {
        // Duplicated before begin() redirects descriptor 2, so progress still reaches the terminal
        // while the library's messages are being caught. If this fails, tty_ stays null and
        // progress() does nothing.
        const int fd = dup(2);
        tty_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    }
    return true;
}

int Station::timeout_ms(double simulated_seconds) const {
    // 12 buffers of 4096 frames at 48000 Hz are 1.024 s: at speed 2 that allows 512 ms plus the
    // 5000 ms of slack. Instant streams get the slack alone.
    const double real = o_.speed > 0 ? simulated_seconds / o_.speed : 0;
    return static_cast<int>(real * 1000) + kWaitSlackMs;
}

// A quarter of a second is a 50 ms sleep at speed 5. At speed 0 it becomes a number of output
// frames, with any fraction dropped.
void Station::pass_time(double simulated_seconds) {
    // Paced, the card's clock follows real time; instant, only this moves it.
    if (o_.speed > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(simulated_seconds / o_.speed));
    else
        card::advance(static_cast<unsigned>(simulated_seconds * card::kOutputRate));
}

void Station::progress(const std::string &text) {
    if (!tty_) return;
    // Returns to the start of the line and clears it, and writes no newline, so the next message
    // replaces this one and print_row can erase it.
    std::fprintf(tty_, "\r\033[K[%2d/%d] %s", number_, total_, text.c_str());
    std::fflush(tty_);
}

void Station::begin(Row &row) {
    ++number_;
    // Taken before the body sends anything, so no write or stream of the start command can fall
    // outside the row.
    journal_mark_ = card::journal_size();
    stream_mark_ = card::stream_count();
    console::take_captured();
    stderr_.start();
    progress(row.test + " ...");
}

long long Station::send(Row &row, const std::string &value) {
    // Builds the line a user would type, such as echoTest "main", so a test goes through the same
    // parsing and binding as a command.
    const std::string line = value.empty() ? row.function : row.function + " \"" + value + "\"";
    progress(row.test + ": " + line);
    Command c;
    std::string error;
    long long result = 0;
    // The three steps run in order and stop at the first failure, whose reason becomes the row's
    // note.
    if (!parse_command(line, &c, &error) || !bind_command(&c, library_, &error) ||
        !call_function(c, &result, &error)) {
        row.fail(error);
        return 0;
    }
    // Recorded after the call has succeeded, so the table's column of sent strings shows what
    // really went out.
    if (!value.empty()) row.sent.push_back(value);
    return result;
}

uint64_t Station::capture_frames() const {
    uint64_t frames = 0;
    card::Stream s;
    for (size_t i = stream_mark_; i < card::stream_count(); ++i)
        if (card::stream_get(i, &s) && s.device == 0 && s.capture) frames += stream_frames(s);
    return frames;
}

void Station::apply_breaks(Row &row, Marks *marks) {
    for (const RouteBreak &b : o_.breaks) {
        // Several breaks may name one test. Each moves the output marks and the count of broken
        // frames forward, so what is judged begins after the last of them.
        if (b.test != row.test) continue;
        // The journal's length before the write is the index its entry will have. If no entry
        // turns up there, the control was not changed and the row fails.
        const size_t at = card::journal_size();
        const int rc = card::set_control(b.control, b.value);
        card::CtlWrite w;
        if (rc != 0 || !card::journal_get(at, &w))
            row.fail("could not break \"" + b.control + "\" (" + std::to_string(rc) + ")");
        else
            row.notes.push_back("broken on purpose after the start: " + describe_write(w));
        // Capture 0 recorded this much under the row's own routes.
        row.broken_frames = capture_frames();
        *marks = mark_outputs();
    }
}

void Station::end(Row &row) {
    // Waits before standard error is restored, so messages written while the streams close still
    // land in this row's capture.
    if (!card::wait_idle(kWaitSlackMs)) row.fail("a stream was left open after the stop");
    const std::string errors = stderr_.stop();
    console::take_captured();
    // A passing row drops the library's messages.
    if (row.pass) return;
    // What the library wrote on standard error, each text once with its count.
    std::vector<std::pair<std::string, int>> texts;
    // Splits by line and keeps first-seen order: "x\nx\ny\n" gives "stderr: x (2 times)" and then
    // "stderr: y". A last line without a newline counts as well.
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
        row.notes.push_back("stderr: " + t.first + (t.second > 1 ? " (" + std::to_string(t.second) + " times)" : ""));
}

const test_example *Station::find_row(const char *name, uint32_t feature) const {
    // The lookup route switching makes: name and feature, then (features
    // with bit 0x1 or 0x4) the name alone.
    for (int i = 0; i < AET_TEST_COUNT; ++i)
        if (table_[i].feature == feature && std::strcmp(table_[i].name, name) == 0) return &table_[i];
    // For other features a matching name under a different feature is not accepted, and
    // check_routes reports the test case as absent.
    if (feature & (FEATURE_ECHO_TEST | FEATURE_ECHO_TEST_I2S))
        for (int i = 0; i < AET_TEST_COUNT; ++i)
            if (std::strcmp(table_[i].name, name) == 0) return &table_[i];
    return nullptr;
}

std::vector<Setting> Station::expand(const widget *widgets, uint32_t count) const {
    std::vector<Setting> out;
    for (uint32_t k = 0; k < count; ++k) {
        const widget &w = widgets[k];
        // A leading digit makes this the control's position in the card's list, otherwise it is a
        // name. Values follow the same rule below.
        const bool by_number = w.control[0] >= '0' && w.control[0] <= '9';
        const card::Control *c = by_number ? card::control_at(0, static_cast<unsigned>(std::atoi(w.control)))
                                           : card::control(0, w.control);
        // An unknown control keeps the widget's own text as its name, so the failure message can
        // still say what was meant.
        const std::string name = c ? c->name : w.control;
        const std::string shown = "\"" + name + "\" = " + w.value;
        if (w.value[0] >= '0' && w.value[0] <= '9') {
            // A number goes to every value of the control.
            const unsigned n = c ? c->num_values : 1;
            // The value "84" on a control with two values gives two settings, index 0 and index 1,
            // both 84, and the journal must hold both writes.
            for (unsigned i = 0; i < n; ++i) out.push_back({name, i, std::atoi(w.value), shown});
        } else {
            // Stays -1 when the control or the item is unknown, which is no position in an item
            // list.
            int item = -1;
            if (c)
                for (size_t i = 0; i < c->items.size(); ++i)
                    if (c->items[i] == w.value) item = static_cast<int>(i);
            // An item name sets the first value only, whatever the number of values.
            out.push_back({name, 0, item, shown});
        }
    }
    return out;
}

bool Station::check_writes(Row &row, size_t from, size_t to, const std::vector<Setting> &want,
                           const char *what, std::string *summary) {
    std::vector<card::CtlWrite> got;
    card::CtlWrite w;
    // The range stops before to, and a position the journal cannot supply ends it early.
    for (size_t i = from; i < to && card::journal_get(i, &w); ++i) got.push_back(w);
    // Runs to the longer of the two lists, so a missing write and an extra one both show. Entries
    // are compared position by position, which makes the order of the writes part of the check.
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        std::string problem;
        bool written = false;
        // Looks ahead to tell a missing write from a misplaced one. Wanting A, B and getting B
        // reports A as not written; getting B, A reports that A was expected and B came. A hit
        // also proves that got has an entry at i, which the later branches read.
        for (size_t k = i; k < got.size() && i < want.size(); ++k)
            written = written || got[k].control == want[i].control;
        if (i < want.size() && !written) {
            problem = want[i].shown + " not written";
        } else if (i >= want.size()) {
            problem = "unexpected write " + describe_write(got[i]);
        } else if (got[i].control != want[i].control || got[i].index != want[i].index ||
                   got[i].new_value != want[i].value) {
            problem = "expected " + want[i].shown + ", card got " + describe_write(got[i]);
        } else if (got[i].result != 0) {
            problem = want[i].shown + " refused (" + std::to_string(got[i].result) + ")";
        }
        // Stops at the first problem, because one missing write shifts all later positions and
        // would make each look wrong.
        if (!problem.empty()) {
            *summary = std::string("FAIL ") + what;
            row.fail(std::string(what) + ": " + problem);
            return false;
        }
    }
    return true;
}

void Station::check_routes(Row &row, const char *name, uint32_t feature, size_t start_from,
                           size_t start_to, size_t end_from) {
    const test_example *t = find_row(name, feature);
    if (!t) {
        row.routes = "FAIL";
        row.fail(std::string("no test case \"") + name + "\" in all_test");
        return;
    }
    std::string summary;
    // The stop's writes are looked at only when the start's were right, so the summary names a
    // single phase.
    const bool on = check_writes(row, start_from, start_to, expand(t->enable_widgets, t->enable_count),
                                 "start", &summary);
    const bool off = on && check_writes(row, end_from, card::journal_size(),
                                        expand(t->disable_widgets, t->disable_count), "end", &summary);
    // A test case with both lists empty still has its ranges checked: any write would have been
    // reported above as unexpected. The flag later adds a remark to the measured text.
    row.unrouted = t->enable_count == 0 && t->disable_count == 0;
    if (!on || !off)
        row.routes = summary;
    else if (row.unrouted)
        row.routes = "none in the table";
    else
        row.routes = std::to_string(t->enable_count) + " on, " + std::to_string(t->disable_count) + " off";
}

std::vector<size_t> Station::check_streams(Row &row, const std::vector<ExpectedStream> &want) {
    // Indices of the streams found, in the order of want. A stream that was not opened adds
    // nothing, so callers must test for an empty result before they take the first.
    std::vector<size_t> matched;
    std::vector<bool> used(card::stream_count(), false);
    const std::string names = streams_text(want);
    bool ok = true;
    for (const ExpectedStream &e : want) {
        // Matched by device and direction alone, so a stream with the wrong rate is reported as
        // opened wrongly and not as one missing and one unexpected. The search ends on the match,
        // which leaves s holding that stream for the checks below.
        size_t found = SIZE_MAX;
        card::Stream s;
        for (size_t i = stream_mark_; i < used.size() && found == SIZE_MAX; ++i)
            if (!used[i] && card::stream_get(i, &s) && s.device == e.device && s.capture == e.capture)
                found = i;
        if (found == SIZE_MAX) {
            row.fail(short_name(e) + " was never opened");
            ok = false;
            continue;
        }
        used[found] = true;
        matched.push_back(found);
        if (!s.ready) {
            row.fail(short_name(e) + " could not be opened");
            ok = false;
        } else if (s.channels != e.channels || s.rate != e.rate || s.format != kS16Le ||
                   s.period_size != e.period_size || s.period_count != e.period_count) {
            row.fail(short_name(e) + " opened as " + describe_stream(s));
            ok = false;
        } else if (!s.started) {
            row.fail(short_name(e) + " never started");
            ok = false;
        }
    }
    card::Stream s;
    // Whatever no expectation claimed is an extra stream, and that fails the row even when all
    // expected ones are right.
    for (size_t i = stream_mark_; i < used.size(); ++i)
        if (!used[i] && card::stream_get(i, &s)) {
            row.fail("unexpected stream: " + describe_stream(s));
            ok = false;
        }
    row.streams = ok ? names : "FAIL " + names;
    return matched;
}

unsigned Station::count_ops(unsigned device, bool capture) const {
    unsigned total = 0;
    card::Stream s;
    // Counts from the first stream of the whole run, not from the row's mark. Callers therefore
    // take the count beforehand and wait for that count plus the buffers they need.
    for (size_t i = 0; i < card::stream_count(); ++i)
        if (card::stream_get(i, &s) && s.device == device && s.capture == capture)
            total += capture ? s.reads : s.writes;
    return total;
}


void Station::save_played(Row &row, size_t stream, const std::string &name) {
    card::Stream s;
    std::string error;
    const std::string path = o_.out + "/" + name + ".wav";
    if (!card::stream_get(stream, &s) || !save_stream_wav(stream, s, path, &error)) {
        row.fail("cannot save what was played: " + error);
        return;
    }
    files_.push_back(path);
}

Marks Station::mark_outputs() {
    Marks marks{};
    // A mark is the number of frames the output has received so far; recorded() later returns what
    // came after it.
    for (int o = 0; o < kOutputs; ++o) marks[o] = card::output_frames(o);
    return marks;
}

std::array<std::vector<int16_t>, kOutputs> Station::recorded(const Marks &marks) {
    std::array<std::vector<int16_t>, kOutputs> recordings;
    for (int o = 0; o < kOutputs; ++o) recordings[o] = card::output_data(o, marks[o]);
    return recordings;
}

Hearing Station::listen_all(const std::array<std::vector<int16_t>, kOutputs> &recordings) {
    Hearing heard;
    for (int o = 0; o < kOutputs; ++o)
        heard[o] = listen(recordings[o], card::kOutputRate, kFrequencyTolerance);
    return heard;
}

double Station::expected_db(const Want &want, std::string *how, std::string *controls) const {
    // want.mic must name a real microphone, since the signal is used unchecked, and keep_gains()
    // must have run for this row. A signal at -20 dBFS with +18 dB of gain should arrive at -2
    // dBFS.
    const MicSignal *signal = mic_signal(want.mic);
    std::string values;
    const double gain = capture_gain_db(want.mic, want.dec, gains_, &values);
    *how = dbfs_text(signal->level_dbfs) + " at " + gain_text(gain);
    if (controls) *controls = values;
    return signal->level_dbfs + gain;
}

// Whether `heard` is what `want` asks for; `played` is what the row's
// stream carried (Want::Kind::played).
void Station::check_heard(Row &row, const std::string &where, const Heard &heard,
                          const Want &want, const Heard *played) {
    const std::string got = heard_label(heard) + " " + dbfs_text(heard.level.peak_dbfs);
    switch (want.kind) {
        case Want::Kind::nothing:
            if (!heard.silent()) row.fail_measured(where + " heard " + got + ", expected nothing");
            return;
        case Want::Kind::mic: {
            const std::string wanted = mic_label(want.mic);
            // Silence, the wrong microphone and the wrong level are separate failures, tested in
            // that order, so a level is judged only once the source is right.
            if (heard.silent()) {
                row.fail_measured(where + " heard nothing, expected " + wanted);
            } else if (heard.mic != want.mic) {
                row.fail_measured(where + " heard " + got + ", expected " + wanted);
            } else {
                std::string how, controls;
                const double db = expected_db(want, &how, &controls);
                // Written as a negated "within", so that a level that is not a number fails; a
                // plain "greater than" would let it pass.
                if (!(std::fabs(heard.level.peak_dbfs - db) <= kLevelToleranceDb))
                    row.fail_measured(wanted + " on " + where + " at " +
                                      dbfs_text(heard.level.peak_dbfs) + ", expected " +
                                      dbfs_text(db) + ": " + how + " (" + controls + ")");
            }
            return;
        }
        case Want::Kind::played: {
            // Bodies without a playback stream to compare with pass null here.
            if (!played) {
                row.fail_measured(where + ": nothing was played to compare with");
                return;
            }
            const std::string wanted = "the played " + heard_label(*played);
            // The frequency tolerance is relative: for a played 1000 Hz, 995 to 1005 Hz is
            // accepted. The level has to lie within 0.2 dB of the played peak.
            if (heard.silent())
                row.fail_measured(where + " heard nothing, expected " + wanted);
            else if (!(std::fabs(heard.frequency_hz - played->frequency_hz) <=
                       kFrequencyTolerance * played->frequency_hz) ||
                     !(std::fabs(heard.level.peak_dbfs - played->level.peak_dbfs) <=
                       kLevelToleranceDb))
                row.fail_measured(where + " heard " + got + ", expected " + wanted + " " +
                                  dbfs_text(played->level.peak_dbfs));
            return;
        }
    }
}

// Checks every output against the row's plan; says what was heard where:
// "main mic (700 Hz) heard on top speaker, -42.0 dBFS", or without the
// signal's name ("heard on receiver") when `played` names it already.
std::string Station::check_outputs(Row &row, const Hearing &heard, const Heard *played) {
    // Outputs that heard the same thing share one phrase, and the text serves as the key.
    struct Group {
        std::string what;
        std::vector<std::string> where;
    };
    std::vector<Group> groups;
    for (int o = 0; o < kOutputs; ++o) {
        // Comes before the silence test, because silence is itself a failure on an output that
        // should have heard something.
        check_heard(row, card::output_name(o), heard[o], row.outputs[o], played);
        if (heard[o].silent()) continue;
        const bool named = !played || row.outputs[o].kind != Want::Kind::played;
        // The percent sign holds the place of the output names. They must stay out of the text
        // while it is compared, or no two outputs would ever fall into one group.
        const std::string what = named ? heard_label(heard[o]) + " heard on %, " +
                                             dbfs_text(heard[o].level.peak_dbfs)
                                       : "heard on %";
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group &x) { return x.what == what; });
        if (g == groups.end()) g = groups.insert(groups.end(), {what, {}});
        g->where.push_back(card::output_name(o));
    }
    std::string text;
    for (const Group &g : groups) {
        std::string part = g.what;
        // One output gives "heard on a", two give "heard on a and b".
        part.replace(part.find('%'), 1, joined(g.where));
        text += (text.empty() ? "" : "; ") + part;
    }
    return text.empty() ? "nothing heard" : text;
}

// After a stop no output may hear anything more.
bool Station::quiet_after_stop(Row &row) {
    // Fresh marks, so what was heard before the stop does not count. The stop command must already
    // have been sent.
    const Marks marks = mark_outputs();
    pass_time(kQuietSeconds);
    const Hearing heard = listen_all(recorded(marks));
    bool quiet = true;
    for (int o = 0; o < kOutputs; ++o) {
        if (heard[o].silent()) continue;
        quiet = false;
        // Applies to every output, including those that were meant to hear the test while it ran.
        row.fail_measured(card::output_name(o) + " heard " + heard_label(heard[o]) + " " +
                          dbfs_text(heard[o].level.peak_dbfs) + " after the stop");
    }
    return quiet;
}

// What each output heard of the loopback, as a WAV file (no stream holds it).
void Station::save_heard(Row &row, const std::array<std::vector<int16_t>, kOutputs> &recordings,
                         const Hearing &heard) {
    for (int o = 0; o < kOutputs; ++o) {
        if (heard[o].silent()) continue;
        std::string error;
        const std::string path = o_.out + "/" + file_word(row.test) + "-" +
                                 file_word(card::output_name(o)) + ".wav";
        if (!wav_write(path, {1, card::kOutputRate, 16}, recordings[o].data(),
                       recordings[o].size() * sizeof(int16_t), &error)) {
            row.fail("cannot save what " + card::output_name(o) + " heard: " + error);
            continue;
        }
        files_.push_back(path);
    }
}

void Station::echo(Row &row) {
    // Marked before the start, so the first frames of the loopback are included. A break replaces
    // these marks.
    Marks marks = mark_outputs();
    send(row, row.values[0]);
    // Ends the range of the start's writes; the range of the stop's writes begins at stopping. A
    // deliberate break falls between the two, so check_routes counts it in neither.
    const size_t started = card::journal_size();
    const size_t opened = card::stream_count();
    apply_breaks(row, &marks);
    pass_time(kEchoSeconds);
    // Taken before the stop is sent, so the change of routes on stopping is not mixed into what
    // gets measured.
    const std::array<std::vector<int16_t>, kOutputs> recordings = recorded(marks);
    // Both streams must still run at the end.
    bool running = opened - stream_mark_ == row.expect.size();
    card::Stream s;
    // Checked before the stop, because afterwards a loopback that had died early would look the
    // same as one that was stopped properly.
    for (size_t i = stream_mark_; i < opened; ++i)
        running = running && card::stream_get(i, &s) && s.ready && s.started && !s.closed;
    // The stop may rewrite the gain controls, and the expected levels are worked out after it, so
    // the gains are saved now.
    keep_gains();
    const size_t stopping = card::journal_size();
    send(row, row.values[1]);
    check_routes(row, row.values[0].c_str(), FEATURE_ECHO_TEST, journal_mark_, started, stopping);
    check_streams(row, row.expect);
    bool closed = true;
    for (size_t i = stream_mark_; i < opened; ++i) closed = closed && card::stream_get(i, &s) && s.closed;
    const Hearing heard = listen_all(recordings);
    row.measured = check_outputs(row, heard, nullptr) + row.no_route();
    const bool quiet = quiet_after_stop(row);
    if (quiet) row.measured += ", nothing once stopped";
    if (!running)
        row.fail_measured("the loopback was not running");
    else if (!closed)
        row.fail_measured("the loopback was not closed on stop");
    save_heard(row, recordings, heard);
}

void Station::mic_level(Row &row) {
    Command poll;
    std::string error;
    long long peak = 0;
    // Prepared before the test starts, so that binding takes no time out of the measurement. A
    // failure here is kept in error and reported at the end.
    const bool can_poll = parse_command("getMaxAmplitude", &poll, &error) &&
                          bind_command(&poll, library_, &error);
    Marks marks = mark_outputs();
    send(row, row.values[0]);
    const size_t started = card::journal_size();
    apply_breaks(row, &marks);
    const unsigned after = count_ops(0, true);
    // 4096 frames, four periods of 1024, last about 93 ms at 44100 Hz.
    const double buffer_s = 4096.0 / 44100;
    // The worker folds each buffer into the peak before it reads the next:
    // once a buffer read after this point is counted, every earlier one is
    // measured, and the poll starts a measurement period of the routes as
    // they are now. The same holds for the buffers after the poll.
    bool read = card::wait_reads(0, after + 1, timeout_ms(buffer_s));
    // This first peak is thrown away: it may still hold sound from before the breaks.
    if (can_poll) call_function(poll, &peak, &error);
    const unsigned polled = count_ops(0, true);
    // The one extra read is the buffer that may have been under way at the poll; the eight after
    // it make up the measurement.
    read = read && card::wait_reads(0, polled + 1 + kCaptureBuffers, timeout_ms(kCaptureBuffers * buffer_s));
    // Cleared so that a second poll that cannot run leaves 0 and not the discarded peak.
    peak = 0;
    if (can_poll) call_function(poll, &peak, &error);
    const Hearing heard = listen_all(recorded(marks));
    keep_gains();
    const size_t stopping = card::journal_size();
    send(row, row.values[1]);
    check_routes(row, row.values[0].c_str(), FEATURE_SINGLE_MIC_TEST, journal_mark_, started, stopping);
    check_streams(row, row.expect);
    // The peak names the microphone: each plays its own level.
    const Want &want = row.capture[0];
    const double got_db = dbfs(static_cast<double>(peak));
    int who = -1;
    std::string who_how;
    // Works backwards from the peak: the first microphone whose expected level through this
    // decimator lies within 0.2 dB is taken as the source. Levels less than 0.4 dB apart could
    // both match, and the lower index would win.
    for (int m = 0; m < card::kMicCount && who < 0; ++m) {
        std::string how;
        if (std::fabs(expected_db(mic_via(m, want.dec), &how) - got_db) <= kLevelToleranceDb) {
            who = m;
            who_how = how;
        }
    }
    std::string how, controls;
    const double want_db = expected_db(want, &how, &controls);
    const std::string wanted = mic_label(want.mic) + " at " + dbfs_text(want_db) + ": " + how + " (" +
                               controls + ")";
    row.measured = "getMaxAmplitude " + std::to_string(peak) + " (" + dbfs_text(got_db) + ")";
    if (who >= 0) row.measured += ": " + mic_label(who) + " captured, " + who_how;
    const std::string elsewhere = check_outputs(row, heard, nullptr);
    // Compares with the exact text check_outputs returns for silence, so the two must be changed
    // together. recording() relies on it as well.
    if (elsewhere != "nothing heard") row.measured += "; " + elsewhere;
    quiet_after_stop(row);
    // One cause is reported, the most basic first: a poll that could not be bound or a capture
    // that did not run would explain a wrong peak.
    if (!can_poll)
        row.fail_measured(error);
    else if (!read)
        row.fail_measured("capture 0 was not read " + std::to_string(kCaptureBuffers) + " times");
    else if (who != want.mic)
        row.fail_measured(peak == 0 ? "getMaxAmplitude 0: nothing captured, expected " + wanted
                                    : "getMaxAmplitude " + dbfs_text(got_db) +
                                          (who >= 0 ? " is the level of " + mic_label(who)
                                                    : std::string(" matches no microphone")) +
                                          ", expected " + wanted);
}

void Station::tone(Row &row, uint32_t feature) {
    // Earlier tests wrote to this device too, so the wait below aims at this count plus twelve.
    const unsigned before = count_ops(0, false);
    Marks marks = mark_outputs();
    send(row, row.values[0]);
    const size_t started = card::journal_size();
    apply_breaks(row, &marks);
    const double buffer_s = 4096.0 / 48000;
    const bool wrote = card::wait_writes(0, before + kPlaybackBuffers, timeout_ms(kPlaybackBuffers * buffer_s));
    const std::array<std::vector<int16_t>, kOutputs> recordings = recorded(marks);
    keep_gains();
    const size_t stopping = card::journal_size();
    send(row, row.values[1]);
    check_routes(row, row.values[0].c_str(), feature, journal_mark_, started, stopping);
    const std::vector<size_t> streams = check_streams(row, row.expect);
    // Nothing can be measured, so the body ends here. The cell gets its FAIL directly, and
    // print_row does not add a second one.
    if (!wrote || streams.empty()) {
        row.measured = "FAIL no tone played";
        row.fail("playback 0 was not written " + std::to_string(kPlaybackBuffers) + " times");
        return;
    }
    // The tone is measured on the samples the library wrote, before any routing. What the outputs
    // heard is compared with this result further down.
    const std::vector<int16_t> samples = samples_s16(card::stream_data(streams[0]));
    const Level level = measure_level(samples);
    const double hz = measure_frequency(samples, 48000);
    row.measured = fixed(hz, 1) + " Hz, peak " + dbfs_text(level.peak_dbfs) + ", RMS " +
                   dbfs_text(level.rms_dbfs) + ", " + seconds(samples.size() / 48000.0);
    // Frequency, peak and RMS are tested in turn and the first miss is reported. The RMS shows a
    // distorted wave that has the right peak: a square wave's RMS equals its peak, about 3 dB
    // above a sine's.
    std::string problem;
    if (!(std::fabs(hz - kToneFrequency) <= kFrequencyTolerance * kToneFrequency))
        problem = "tone at " + fixed(hz, 1) + " Hz, expected " + fixed(kToneFrequency, 0) + " Hz";
    else if (!(std::fabs(level.peak_dbfs - kToneLevelDb) <= kLevelToleranceDb))
        problem = "peak " + dbfs_text(level.peak_dbfs) + ", expected " + dbfs_text(kToneLevelDb) +
                  " (volume 0.2)";
    else if (!(std::fabs(level.rms_dbfs - (kToneLevelDb - kSineCrestDb)) <= kLevelToleranceDb))
        problem = "RMS " + dbfs_text(level.rms_dbfs) + ", expected " +
                  dbfs_text(kToneLevelDb - kSineCrestDb);
    if (!problem.empty()) row.fail_measured(problem);
    const Heard played = listen(samples, 48000, kFrequencyTolerance);
    // The outputs must carry what was actually played. A tone that is wrong at the source fails
    // once above and is not blamed on the routes again here.
    row.measured += ", " + check_outputs(row, listen_all(recordings), &played) + row.no_route();
    quiet_after_stop(row);
    save_played(row, streams[0], row.values[0]);
}

void Station::ultra_receiver(Row &row) {
    std::string error;
    WavFile file;
    // An unreadable file fails the row, but the test goes on, so its streams and routes are still
    // checked.
    if (!wav_read(o_.storage + "/spk.wav", &file, &error)) row.fail(error);
    Marks marks = mark_outputs();
    send(row, row.values[0]);
    const size_t started = card::journal_size();
    apply_breaks(row, &marks);
    const double duration = static_cast<double>(kSpkFrames) / kSpkRate;
    // The service plays the file to its end and closes its stream.
    bool played = card::wait_streams(stream_mark_ + 1, kWaitSlackMs);
    // At least one stream is open by now. The search steps over captures and other devices until
    // it meets playback on device 0.
    size_t index = stream_mark_;
    card::Stream s;
    while (played && index < card::stream_count() && card::stream_get(index, &s) &&
           (s.device != 0 || s.capture))
        ++index;
    // Closing marks the end of the file, so the recordings taken next cover the whole playback.
    played = played && index < card::stream_count() && card::wait_closed(index, timeout_ms(duration));
    const std::array<std::vector<int16_t>, kOutputs> recordings = recorded(marks);
    keep_gains();
    const size_t stopping = card::journal_size();
    send(row, row.values[1]);
    // The table names this case differently from the value string sent. In the echo test, by
    // contrast, the value is also the table's name.
    check_routes(row, "ultra_receiver", 9, journal_mark_, started, stopping);
    const std::vector<size_t> streams = check_streams(row, row.expect);
    if (!played || streams.empty()) {
        row.measured = "FAIL spk.wav was not played to its end";
        // Cuts off the five characters of "FAIL ", leaving the bare reason for the note.
        row.fail(row.measured.substr(5));
        return;
    }
    const std::vector<uint8_t> data = card::stream_data(streams[0]);
    const std::vector<int16_t> samples = samples_s16(data);
    const Heard heard = listen(samples, kSpkRate, kFrequencyTolerance);
    // Bytes per frame: two for each 16-bit sample, times the channels.
    const size_t frame = 2 * kSpkChannels;
    row.measured = "played " + std::to_string(data.size() / frame) + " of " +
                   std::to_string(file.data.size() / frame) + " frames of spk.wav, " +
                   fixed(heard.frequency_hz, 0) + " Hz " + dbfs_text(heard.level.peak_dbfs);
    // Compared byte for byte, which covers the length too, so a playback cut short fails here.
    // Once the bytes are equal, the frequency test is really a test of the file's own content.
    if (data != file.data)
        row.fail_measured("what was played differs from spk.wav's samples");
    else if (!(std::fabs(heard.frequency_hz - kSpkFrequency) <= kFrequencyTolerance * kSpkFrequency))
        row.fail_measured("tone at " + fixed(heard.frequency_hz, 1) + " Hz, spk.wav holds " +
                          fixed(kSpkFrequency, 0) + " Hz");
    row.measured += ", " + check_outputs(row, listen_all(recordings), &heard) + row.no_route();
    quiet_after_stop(row);
    save_played(row, streams[0], "ultra_receiver");
}

void Station::recording(Row &row, const char *row_name, uint32_t feature, const std::string &path,
                        const std::string &copy_name) {
    const ExpectedStream &e = row.expect[0];
    const unsigned before = count_ops(0, true);
    Marks marks = mark_outputs();
    send(row, row.values[0]);
    const size_t started = card::journal_size();
    apply_breaks(row, &marks);
    // Eight buffers of 4096 frames are about 0.34 s at 96000 Hz and 0.68 s at 48000 Hz, which is
    // why the timeout uses the row's own rate.
    const bool read = card::wait_reads(0, before + kCaptureBuffers,
                                       timeout_ms(kCaptureBuffers * 4096.0 / e.rate));
    const Hearing heard = listen_all(recorded(marks));
    keep_gains();
    const size_t stopping = card::journal_size();
    send(row, row.values[1]);
    check_routes(row, row_name, feature, journal_mark_, started, stopping);
    const std::vector<size_t> streams = check_streams(row, row.expect);
    if (!read || streams.empty()) {
        row.measured = "FAIL nothing recorded";
        row.fail("capture 0 was not read " + std::to_string(kCaptureBuffers) + " times");
        return;
    }
    // The file is read after the stop has been sent, when its frame count can be compared with the
    // capture stream's.
    check_recording(row, path, copy_name, e.channels, e.rate, streams[0]);
    const std::string elsewhere = check_outputs(row, heard, nullptr);
    if (elsewhere != "nothing heard") row.measured += "; " + elsewhere;
    quiet_after_stop(row);
}

void Station::check_recording(Row &row, const std::string &path, const std::string &copy_name,
                              unsigned channels, unsigned rate, size_t stream) {
    std::string error;
    WavFile file;
    if (!wav_read(path, &file, &error)) {
        row.measured = "FAIL " + error.substr(error.rfind(": ") + 2);
        row.fail(error);
        return;
    }
    const std::string problem = wav_check(file);
    // A header may claim an alignment of 0; dividing by 1 then avoids a division by zero.
    const uint64_t frames = file.data_size / (file.block_align ? file.block_align : 1);
    card::Stream s;
    // The card's own count, independent of the file. The file must hold exactly as many frames as
    // the card delivered, so a lost or repeated buffer shows.
    const uint64_t recorded = card::stream_get(stream, &s) ? stream_frames(s) : 0;
    row.measured = std::to_string(file.format.channels) + " ch " + std::to_string(file.format.rate) +
                   " Hz " + std::to_string(file.format.bits) + "-bit, " + std::to_string(frames) +
                   " frames, header " + (problem.empty() ? "valid" : "INVALID");
    std::string fault;
    // A bad header is named before a wrong format or frame count, since both of those are read
    // from the header.
    if (!problem.empty())
        fault = "header: " + problem;
    else if (file.format.channels != channels || file.format.rate != rate || file.format.bits != 16)
        fault = "expected " + std::to_string(channels) + " ch " + std::to_string(rate) + " Hz 16-bit";
    else if (frames == 0 || frames != recorded)
        fault = std::to_string(frames) + " frames in the file, " + std::to_string(recorded) +
                " recorded";
    if (!fault.empty()) {
        row.fail_measured(fault);
    } else {
        // What each channel holds, from the first frame recorded under the
        // routes being checked.
        std::vector<int16_t> samples = samples_s16(file.data);
        // Frames become samples by the number of channels: 1000 broken frames of a stereo
        // recording remove 2000 samples. The minimum keeps the cut inside the data, and without a
        // break nothing is removed.
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(
                                                              row.broken_frames * channels, samples.size())));
        std::vector<std::string> held;
        for (unsigned c = 0; c < channels; ++c) {
            const Heard h = listen(channel_of(samples, channels, c), rate, kFrequencyTolerance);
            const std::string where = channels > 1 ? "ch" + std::to_string(c + 1) : "";
            held.push_back((where.empty() ? "" : where + " ") +
                           (h.silent() ? "silence" : heard_label(h) + " " + dbfs_text(h.level.peak_dbfs)));
            // A channel the plan does not describe gets an empty Want and must therefore be
            // silent.
            check_heard(row, where.empty() ? "the recording" : where, h,
                        c < row.capture.size() ? row.capture[c] : Want{}, nullptr);
        }
        std::string channels_text;
        for (const std::string &h : held) channels_text += ", " + h;
        row.measured += channels_text + row.no_route();
    }
    // The library writes one path per test: keep each recording.
    const std::string copy = o_.out + "/" + copy_name + ".wav";
    // The copy is made even when the checks above failed, so the recording can still be listened
    // to.
    if (wav_write(copy, file.format, file.data.data(), file.data.size(), &error))
        files_.push_back(copy);
}

// Takes the values apart from the row, because run() measures the planned strings for the column
// width while print_row shows the ones that were sent.
std::string Station::sent_text(const Row &row, const std::vector<std::string> &values) {
    std::string text = row.function;
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : " ") + values[i];
    return text;
}

std::string Station::streams_text(const std::vector<ExpectedStream> &streams) {
    std::string text;
    for (const ExpectedStream &e : streams) text += (text.empty() ? "" : ", ") + short_name(e);
    return text;
}

void Station::print_header() {
    // The widths are passed as arguments here and in print_row, and both must use the same columns
    // in the same order to line up.
    std::printf("%2s  %-4s  %-*s  %-*s  %-*s  %-*s  %s\n", "#", "", widths_[0], "test", widths_[1],
                "value strings sent", widths_[2], "routes", widths_[3], "streams", "measured");
}

void Station::print_row(const Row &row) {
    if (tty_) {
        std::fputs("\r\033[K", tty_);
        std::fflush(tty_);
    }
    // Some bodies put the mark in the cell themselves, and the comparison keeps it from appearing
    // twice.
    const bool fail_mark = row.measure_failed && row.measured.compare(0, 5, "FAIL ") != 0;
    const std::string measured = (fail_mark ? "FAIL " : "") + row.measured;
    std::printf("%2d  %-4s  %-*s  %-*s  %-*s  %-*s  %s\n", number_, row.pass ? "PASS" : "FAIL",
                widths_[0], row.test.c_str(), widths_[1], sent_text(row, row.sent).c_str(), widths_[2],
                row.routes.c_str(), widths_[3], row.streams.c_str(), measured.c_str());
    for (const std::string &note : row.notes) std::printf("%10s%s\n", "", note.c_str());
    std::fflush(stdout);
    // The failures are counted here, so each row has to be printed exactly once.
    if (!row.pass) ++failed_;
}

std::vector<Station::Planned> Station::plan() {
    // Fills what every row has; expected outputs and capture channels are added afterwards, and
    // those left alone stay silent.
    const auto plan_row = [](const std::string &test, const char *function,
                             std::vector<std::string> values, std::vector<ExpectedStream> expect) {
        Row row;
        row.test = test;
        row.function = function;
        row.values = std::move(values);
        row.expect = std::move(expect);
        return row;
    };
    // In field order: device 31, capture, one channel, 48000 Hz, two periods of 1024 frames.
    const ExpectedStream loop_capture{31, true, 1, 48000, 1024, 2};
    const auto loop_playback = [](unsigned device) { return ExpectedStream{device, false, 1, 48000, 1024, 2}; };
    const ExpectedStream mic{0, true, 2, 44100, 1024, 4};
    const ExpectedStream tone_out{0, false, 1, 48000, 1024, 4};
    const std::string seal_path = o_.storage + "/qelo_log/MMI_test/micsealtest.wav";
    std::vector<Planned> plan;
    // Echo on each microphone, and the headset microphone on the
    // headphones: who should be heard where (every other output hears
    // nothing). All of them reach the card through decimator 0.
    const struct {
        const char *value;
        std::vector<std::pair<card::Output, int>> heard;
    } echoes[] = {
        {"main", {{card::kTopSpeaker, card::kDmic1}}},
        {"sec", {{card::kBottomSpeaker, card::kDmic2}}},
        {"nsmic", {{card::kBottomSpeaker, card::kDmic3}}},
        {"hsmic", {{card::kTopSpeaker, card::kHeadsetMic}}},
        {"hsmic_spk", {}},
        {"main_spk", {}},
        {"hs_hp", {{card::kHeadphoneLeft, card::kHeadsetMic}, {card::kHeadphoneRight, card::kHeadsetMic}}},
    };
    for (const auto &e : echoes) {
        // The headphone case plays through device 30, the others through 40.
        const unsigned out = std::strcmp(e.value, "hs_hp") == 0 ? 30 : 40;
        Row row = plan_row(std::string("echo ") + e.value, "echoTest", {e.value, "false"},
                           {loop_capture, loop_playback(out)});
        // The two cases with an empty list set nothing here, so they pass only when every output
        // stays silent.
        for (const auto &h : e.heard) row.outputs[h.first] = mic_via(h.second, 0);
        // The row is copied into the plan, and the body keeps a pointer to this Station, so the
        // plan must not outlive it.
        plan.push_back({row, [this](Row &r) { echo(r); }});
    }
    // Single microphone levels: each case captures its own microphone.
    const std::pair<const char *, int> mics[] = {
        {"main", card::kDmic1}, {"sec", card::kDmic2}, {"nsmic", card::kDmic3}};
    for (const auto &m : mics) {
        Row row = plan_row(std::string("mic level ") + m.first, "micTest", {m.first, "false"}, {mic});
        // The stream has two channels, but getMaxAmplitude gives a single peak, so one entry
        // describes the row.
        row.capture = {mic_via(m.second, 0)};
        plan.push_back({row, [this](Row &r) { mic_level(r); }});
    }
    // The tone: the receiver cases switch no route, which leaves playback
    // device 0 on the receiver; the speaker case drives both amplifiers.
    for (const char *value : {"receiver_test_handset", "receiver_test_headset"}) {
        Row row = plan_row(std::string("receiver ") + (std::strstr(value, "handset") ? "handset" : "headset"),
                           "receiverTest", {value, "false"}, {tone_out});
        row.outputs[card::kReceiver] = kPlayed;
        plan.push_back({row, [this](Row &r) { tone(r, 5); }});
    }
    Row speaker = plan_row("speaker", "speakerTest", {"speaker_test", "false"}, {tone_out});
    // Both speakers must hear the tone; one silent amplifier fails the row.
    speaker.outputs[card::kTopSpeaker] = speaker.outputs[card::kBottomSpeaker] = kPlayed;
    plan.push_back({speaker, [this](Row &r) { tone(r, 6); }});
    Row ultra = plan_row("ultrasound receiver", "receiverTest",
                         {"ultraReceiverplaybackTest=true", "ultraReceiverplaybackTest=false"},
                         {{0, false, kSpkChannels, kSpkRate, 2048, 2}});
    ultra.outputs[card::kReceiver] = kPlayed;
    plan.push_back({ultra, [this](Row &r) { ultra_receiver(r); }});
    // Recordings, channel by channel (the ultrasound case routes nothing:
    // silence).
    Row ultra_mic = plan_row("ultrasound mic", "micTest", {"ultraMicRecordTest=true", "ultraMicRecordTest=false"},
                             {{0, true, 1, 96000, 1024, 4}});
    // One described channel that must be silent, so any signal in the recording fails the row.
    ultra_mic.capture = {Want{}};
    plan.push_back({ultra_mic, [this](Row &r) {
                        const std::string path = o_.storage + "/mmiultrasoundrecord.wav";
                        recording(r, "ultra_mic", 8, path, "ultra_mic");
                        files_.push_back(path);
                    }});
    Row dual = plan_row("mic seal dual", "micTest", {"MicSealTest=DualMic", "MicSealTest=false"},
                        {{0, true, 2, 48000, 1024, 4}});
    // In channel order: the first channel through decimator 1, the second through decimator 2. The
    // decimator matters because the expected level includes its gain.
    dual.capture = {mic_via(card::kDmic1, 1), mic_via(card::kDmic3, 2)};
    plan.push_back({dual, [this, seal_path](Row &r) {
                        recording(r, "dual_mic", 7, seal_path, "micsealtest_dual_mic");
                    }});
    Row three = plan_row("mic seal three", "micTest", {"MicSealTest=ThreeMic", "MicSealTest=false"},
                         {{0, true, 3, 48000, 1024, 4}});
    three.capture = {mic_via(card::kDmic1, 1), mic_via(card::kDmic2, 2), mic_via(card::kDmic3, 3)};
    plan.push_back({three, [this, seal_path](Row &r) {
                        recording(r, "three_mic", 7, seal_path, "micsealtest_three_mic");
                        // Both seal tests write to this path, so it is listed once, after the
                        // second of them has run.
                        files_.push_back(seal_path);
                    }});
    return plan;
}

int Station::run() {
    // Planned before the setup, which checks the names given to --break against these rows.
    std::vector<Planned> rows = plan();
    std::string error;
    if (!setup(rows, &error)) {
        std::fprintf(stderr, "aet: factory: %s\n", error.c_str());
        return 1;
    }
    total_ = static_cast<int>(rows.size());
    widths_ = {4, 18, 17, 7};  // the headers, and the longest route cell
    for (const Planned &p : rows) {
        widths_[0] = std::max<int>(widths_[0], static_cast<int>(p.row.test.size()));
        // The planned strings give the width before anything has run, so the header and all the
        // rows can share it.
        widths_[1] = std::max<int>(widths_[1], static_cast<int>(sent_text(p.row, p.row.values).size()));
        // Room for a "FAIL " before the streams.
        widths_[3] = std::max<int>(widths_[3], 5 + static_cast<int>(streams_text(p.row.expect).size()));
    }
    // A whole speed prints without decimals, so 2 reads "2 x" and 2.5 reads "2.50 x".
    const std::string pace =
        o_.speed > 0 ? "streams at " + fixed(o_.speed, o_.speed == std::floor(o_.speed) ? 0 : 2) +
                           " x real time"
                     : "instant streams";
    std::printf("Factory run of %s\non the simulated \"kona-mtp-snd-card\", %s\n",
                library_.path().c_str(), pace.c_str());
    const std::vector<std::string> signals = mic_signal_list();
    // Five signals to a line. With seven, the first line ends in a comma without a trailing blank
    // and the second holds the last two.
    for (size_t i = 0; i < signals.size(); i += 5) {
        std::string line = i == 0 ? "microphones: " : "  ";
        for (size_t k = i; k < std::min(i + 5, signals.size()); ++k)
            line += signals[k] + (k + 1 == signals.size() ? "" : k + 1 == i + 5 ? "," : ", ");
        std::printf("%s\n", line.c_str());
    }
    std::printf("\n");
    print_header();
    for (Planned &p : rows) {
        begin(p.row);
        p.body(p.row);
        // Must run before the row is printed, since it can still fail the row and adds the
        // library's messages to its notes.
        end(p.row);
        print_row(p.row);
    }

    std::printf("\n%d tests: %d PASS, %d FAIL\n", total_, total_ - failed_, failed_);
    if (failed_ > 0) std::printf("(aet -v E factory shows the library's log lines as they come)\n");
    std::printf("files written:\n");
    for (const std::string &f : files_) std::printf("  %s\n", f.c_str());
    std::fflush(stdout);
    return failed_ == 0 ? 0 : 1;
}

}  // namespace

bool parse_route_break(const std::string &text, RouteBreak *out, std::string *error) {
    // The first colon and the last equals sign split the text, so the control may hold either:
    // "echo main:A=B=C" sets control "A=B" to "C". All three parts must be non-empty.
    const size_t colon = text.find(':');
    const size_t equals = text.rfind('=');
    if (colon == std::string::npos || equals == std::string::npos || equals < colon ||
        colon == 0 || equals == colon + 1 || equals + 1 == text.size()) {
        *error = "--break: expected TEST:CONTROL=VALUE, not \"" + text + "\"";
        return false;
    }
    out->test = text.substr(0, colon);
    out->control = text.substr(colon + 1, equals - colon - 1);
    out->value = text.substr(equals + 1);
    return true;
}

bool prepare_storage(const std::string &root, bool write_spk, std::string *error) {
    if (!make_dirs(root + "/qelo_log/MMI_test", error)) return false;
    const std::string spk = root + "/spk.wav";
    // An existing spk.wav is kept unless the caller asks for a new one. The factory run does ask,
    // because it compares the playback with a tone it knows.
    if (!write_spk && access(spk.c_str(), F_OK) == 0) return true;
    const std::vector<int16_t> samples =
        make_sine(kSpkRate, kSpkChannels, kSpkFrames, kSpkFrequency, kSpkAmplitude);
    std::vector<uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (const int16_t s : samples) {
        // WAV samples are little-endian, so the low byte goes first whatever the machine's own
        // order: 0x1234 becomes 34 12.
        bytes.push_back(static_cast<uint8_t>(s & 0xff));
        bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
    }
    return wav_write(spk, {kSpkChannels, kSpkRate, 16}, bytes.data(), bytes.size(), error);
}

int run_factory(const Library &library, const FactoryOptions &options) {
    Station station(library, options);
    return station.run();
}
