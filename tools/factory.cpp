#include "factory.h"

#include <android/log.h>
#include <unistd.h>

#include <algorithm>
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
#include "wav.h"

namespace {

// tinyalsa's PCM_FORMAT_S16_LE.
constexpr int kS16Le = 0;
// Measurements are accepted within these of the expected value.
constexpr double kLevelToleranceDb = 0.2;
// The tone generator's fixed-point coefficient (cos·32768, truncated) puts
// its 1000 Hz a little above 1000 Hz: frequencies are accepted within 0.5%.
constexpr double kFrequencyTolerance = 0.005;
// Loopback streams move no sample: an echo test holds them this long
// (simulated time) before it stops them.
constexpr double kEchoHoldSeconds = 0.5;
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

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string seconds(double s) { return fixed(s, 2) + " s"; }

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
    std::string control;
    unsigned index;
    int value;
    std::string shown;  // "\"TX DMIC MUX0\" = DMIC1"
};

struct Row {
    // The plan: known before the test runs.
    std::string test;
    std::string function;
    std::vector<std::string> values;  // the value strings it sends, in order
    std::vector<ExpectedStream> expect;
    // The outcome.
    std::vector<std::string> sent;
    std::string routes;
    std::string streams;
    std::string measured;
    bool pass = true;
    std::vector<std::string> notes;

    void fail(const std::string &why) {
        pass = false;
        notes.push_back(why);
    }
};

// Standard error of the library (the control writer's messages), kept per
// test instead of breaking into the report.
class StderrCapture {
public:
    void start() {
        std::fflush(stderr);
        file_.reset(std::tmpfile());
        saved_ = dup(2);
        if (file_ && saved_ >= 0) dup2(fileno(file_.get()), 2);
    }
    std::string stop() {
        std::string text;
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        if (file_) {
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
    bool setup(std::string *error);
    void begin(Row &row);
    void end(Row &row);
    long long send(Row &row, const std::string &value);
    void progress(const std::string &text);
    void hold(double simulated_seconds);
    int timeout_ms(double simulated_seconds) const;

    const test_example *find_row(const char *name, uint32_t feature) const;
    std::vector<Setting> expand(const widget *widgets, uint32_t count) const;
    bool check_writes(Row &row, size_t from, size_t to, const std::vector<Setting> &want,
                      const char *what, std::string *summary);
    void check_routes(Row &row, const char *name, uint32_t feature, size_t start_from,
                      size_t start_to, size_t end_from);
    std::vector<size_t> check_streams(Row &row, const std::vector<ExpectedStream> &want);
    unsigned count_ops(unsigned device, bool capture) const;
    void check_recording(Row &row, const std::string &path, const std::string &copy_name,
                         unsigned channels, unsigned rate, size_t stream, double frequency,
                         double amplitude);
    void save_played(Row &row, size_t stream, const std::string &name);

    void echo(Row &row);
    void mic_level(Row &row, double amplitude);
    void tone(Row &row, uint32_t feature);
    void ultra_receiver(Row &row);
    void recording(Row &row, const char *row_name, uint32_t feature, const std::string &path,
                   const std::string &copy_name, double frequency);

    static std::string sent_text(const Row &row, const std::vector<std::string> &values);
    static std::string streams_text(const std::vector<ExpectedStream> &streams);
    void print_header();
    void print_row(const Row &row);

    const Library &library_;
    FactoryOptions o_;
    const test_example *table_ = nullptr;
    size_t journal_mark_ = 0;
    size_t stream_mark_ = 0;
    StderrCapture stderr_;
    FILE *tty_ = nullptr;  // the terminal, when progress can be shown there
    int number_ = 0;
    int total_ = 0;
    int failed_ = 0;
    std::vector<std::string> files_;
    std::vector<int> widths_;  // test, sent, routes, streams
};

bool Station::setup(std::string *error) {
    table_ = static_cast<const test_example *>(library_.symbol("all_test", error));
    if (!table_) return false;
    card::reset(o_.speed);
    for (const unsigned device : o_.absent_devices) {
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
    card::scan_controls();
    if (!prepare_storage(o_.storage, true, error) || !make_dirs(o_.out, error)) return false;
    files_.push_back(o_.storage + "/spk.wav");
    console::set_before_line(nullptr);
    if (o_.log_priority >= 0) {
        console::set_min_priority(o_.log_priority);
    } else {
        console::set_min_priority(ANDROID_LOG_VERBOSE);
        console::set_capture(true);
    }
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

void Station::hold(double simulated_seconds) {
    if (o_.speed > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(simulated_seconds / o_.speed));
}

void Station::progress(const std::string &text) {
    if (!tty_) return;
    std::fprintf(tty_, "\r\033[K[%2d/%d] %s", number_, total_, text.c_str());
    std::fflush(tty_);
}

void Station::begin(Row &row) {
    ++number_;
    journal_mark_ = card::journal_size();
    stream_mark_ = card::stream_count();
    console::take_captured();
    stderr_.start();
    progress(row.test + " ...");
}

long long Station::send(Row &row, const std::string &value) {
    const std::string line = value.empty() ? row.function : row.function + " \"" + value + "\"";
    progress(row.test + ": " + line);
    Command c;
    std::string error;
    long long result = 0;
    if (!parse_command(line, &c, &error) || !bind_command(&c, library_, &error) ||
        !call_function(c, &result, &error)) {
        row.fail(error);
        return 0;
    }
    if (!value.empty()) row.sent.push_back(value);
    return result;
}

void Station::end(Row &row) {
    if (!card::wait_idle(kWaitSlackMs)) row.fail("a stream was left open after the stop");
    const std::string errors = stderr_.stop();
    console::take_captured();
    if (row.pass) return;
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
        row.notes.push_back("stderr: " + t.first + (t.second > 1 ? " (" + std::to_string(t.second) + " times)" : ""));
}

const test_example *Station::find_row(const char *name, uint32_t feature) const {
    // The lookup route switching makes: name and feature, then (features
    // with bit 0x1 or 0x4) the name alone.
    for (int i = 0; i < AET_TEST_COUNT; ++i)
        if (table_[i].feature == feature && std::strcmp(table_[i].name, name) == 0) return &table_[i];
    if (feature & (FEATURE_ECHO_TEST | FEATURE_ECHO_TEST_I2S))
        for (int i = 0; i < AET_TEST_COUNT; ++i)
            if (std::strcmp(table_[i].name, name) == 0) return &table_[i];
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

bool Station::check_writes(Row &row, size_t from, size_t to, const std::vector<Setting> &want,
                           const char *what, std::string *summary) {
    std::vector<card::CtlWrite> got;
    card::CtlWrite w;
    for (size_t i = from; i < to && card::journal_get(i, &w); ++i) got.push_back(w);
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        std::string problem;
        bool written = false;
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
    const bool on = check_writes(row, start_from, start_to, expand(t->enable_widgets, t->enable_count),
                                 "start", &summary);
    const bool off = on && check_writes(row, end_from, card::journal_size(),
                                        expand(t->disable_widgets, t->disable_count), "end", &summary);
    if (!on || !off)
        row.routes = summary;
    else if (t->enable_count == 0 && t->disable_count == 0)
        row.routes = "none in the table";
    else
        row.routes = std::to_string(t->enable_count) + " on, " + std::to_string(t->disable_count) + " off";
}

std::vector<size_t> Station::check_streams(Row &row, const std::vector<ExpectedStream> &want) {
    std::vector<size_t> matched;
    std::vector<bool> used(card::stream_count(), false);
    const std::string names = streams_text(want);
    bool ok = true;
    for (const ExpectedStream &e : want) {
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

void Station::echo(Row &row) {
    send(row, row.values[0]);
    const size_t started = card::journal_size();
    const size_t opened = card::stream_count();
    hold(kEchoHoldSeconds);
    // Both streams must still run at the end of the hold.
    bool running = opened - stream_mark_ == row.expect.size();
    card::Stream s;
    for (size_t i = stream_mark_; i < opened; ++i)
        running = running && card::stream_get(i, &s) && s.ready && s.started && !s.closed;
    const size_t stopping = card::journal_size();
    send(row, row.values[1]);
    check_routes(row, row.values[0].c_str(), FEATURE_ECHO_TEST, journal_mark_, started, stopping);
    check_streams(row, row.expect);
    bool closed = true;
    for (size_t i = stream_mark_; i < opened; ++i) closed = closed && card::stream_get(i, &s) && s.closed;
    if (running && closed) {
        row.measured = o_.speed > 0 ? "loopback held " + seconds(kEchoHoldSeconds) + ", closed on stop"
                                    : "loopback ran, closed on stop";
    } else {
        row.measured = running ? "FAIL not closed on stop" : "FAIL loopback not running";
        row.fail(row.measured.substr(5));
    }
}

void Station::mic_level(Row &row, double amplitude) {
    card::source_tone(0, kToneFrequency, amplitude);
    Command poll;
    std::string error;
    long long peak = 0;
    const bool can_poll = parse_command("getMaxAmplitude", &poll, &error) &&
                          bind_command(&poll, library_, &error);
    if (can_poll) call_function(poll, &peak, &error);  // a fresh measurement period
    const unsigned before = count_ops(0, true);
    send(row, row.values[0]);
    const size_t started = card::journal_size();
    const double buffer_s = 4096.0 / 44100;
    const bool read = card::wait_reads(0, before + kCaptureBuffers, timeout_ms(kCaptureBuffers * buffer_s));
    peak = 0;
    if (can_poll) call_function(poll, &peak, &error);
    const size_t stopping = card::journal_size();
    send(row, row.values[1]);
    card::source_routed(0);
    check_routes(row, row.values[0].c_str(), FEATURE_SINGLE_MIC_TEST, journal_mark_, started, stopping);
    check_streams(row, row.expect);
    const double expected_db = dbfs(amplitude * 32767);
    const double got_db = dbfs(static_cast<double>(peak));
    row.measured = "getMaxAmplitude " + std::to_string(peak) + " (" + dbfs_text(got_db) + "), tone " +
                   dbfs_text(expected_db);
    if (!can_poll) {
        row.measured = "FAIL " + error;
        row.fail(error);
    } else if (!read) {
        row.measured = "FAIL the microphone was not read";
        row.fail("capture 0 was not read " + std::to_string(kCaptureBuffers) + " times");
    } else if (!(std::fabs(got_db - expected_db) <= kLevelToleranceDb)) {
        row.measured = "FAIL " + row.measured;
        row.fail("peak " + dbfs_text(got_db) + ", expected " + dbfs_text(expected_db));
    }
}

void Station::tone(Row &row, uint32_t feature) {
    const unsigned before = count_ops(0, false);
    send(row, row.values[0]);
    const size_t started = card::journal_size();
    const double buffer_s = 4096.0 / 48000;
    const bool wrote = card::wait_writes(0, before + kPlaybackBuffers, timeout_ms(kPlaybackBuffers * buffer_s));
    const size_t stopping = card::journal_size();
    send(row, row.values[1]);
    check_routes(row, row.values[0].c_str(), feature, journal_mark_, started, stopping);
    const std::vector<size_t> streams = check_streams(row, row.expect);
    if (!wrote || streams.empty()) {
        row.measured = "FAIL no tone played";
        row.fail("playback 0 was not written " + std::to_string(kPlaybackBuffers) + " times");
        return;
    }
    const std::vector<int16_t> samples = samples_s16(card::stream_data(streams[0]));
    const Level level = measure_level(samples);
    const double hz = measure_frequency(samples, 48000);
    row.measured = fixed(hz, 1) + " Hz, peak " + dbfs_text(level.peak_dbfs) + ", RMS " +
                   dbfs_text(level.rms_dbfs) + ", " + seconds(samples.size() / 48000.0);
    std::string problem;
    if (!(std::fabs(hz - kToneFrequency) <= kFrequencyTolerance * kToneFrequency))
        problem = "tone at " + fixed(hz, 1) + " Hz, expected " + fixed(kToneFrequency, 0) + " Hz";
    else if (!(std::fabs(level.peak_dbfs - kToneLevelDb) <= kLevelToleranceDb))
        problem = "peak " + dbfs_text(level.peak_dbfs) + ", expected " + dbfs_text(kToneLevelDb) +
                  " (volume 0.2)";
    else if (!(std::fabs(level.rms_dbfs - (kToneLevelDb - kSineCrestDb)) <= kLevelToleranceDb))
        problem = "RMS " + dbfs_text(level.rms_dbfs) + ", expected " +
                  dbfs_text(kToneLevelDb - kSineCrestDb);
    if (!problem.empty()) {
        row.measured = "FAIL " + row.measured;
        row.fail(problem);
    }
    save_played(row, streams[0], row.values[0]);
}

void Station::ultra_receiver(Row &row) {
    std::string error;
    WavFile file;
    if (!wav_read(o_.storage + "/spk.wav", &file, &error)) row.fail(error);
    send(row, row.values[0]);
    const size_t started = card::journal_size();
    const double duration = static_cast<double>(kSpkFrames) / kSpkRate;
    // The service plays the file to its end and closes its stream.
    bool played = card::wait_streams(stream_mark_ + 1, kWaitSlackMs);
    size_t index = stream_mark_;
    card::Stream s;
    while (played && index < card::stream_count() && card::stream_get(index, &s) &&
           (s.device != 0 || s.capture))
        ++index;
    played = played && index < card::stream_count() && card::wait_closed(index, timeout_ms(duration));
    const size_t stopping = card::journal_size();
    send(row, row.values[1]);
    check_routes(row, "ultra_receiver", 9, journal_mark_, started, stopping);
    const std::vector<size_t> streams = check_streams(row, row.expect);
    if (!played || streams.empty()) {
        row.measured = "FAIL spk.wav was not played to its end";
        row.fail(row.measured.substr(5));
        return;
    }
    const std::vector<uint8_t> data = card::stream_data(streams[0]);
    const std::vector<int16_t> samples = samples_s16(data);
    const Level level = measure_level(samples);
    const double hz = measure_frequency(samples, kSpkRate);
    const size_t frame = 2 * kSpkChannels;
    row.measured = "played " + std::to_string(data.size() / frame) + " of " +
                   std::to_string(file.data.size() / frame) + " frames of spk.wav, " + fixed(hz, 0) +
                   " Hz " + dbfs_text(level.peak_dbfs);
    if (data != file.data) {
        row.measured = "FAIL " + row.measured;
        row.fail("what was played differs from spk.wav's samples");
    } else if (!(std::fabs(hz - kSpkFrequency) <= kFrequencyTolerance * kSpkFrequency)) {
        row.measured = "FAIL " + row.measured;
        row.fail("tone at " + fixed(hz, 1) + " Hz, spk.wav holds " + fixed(kSpkFrequency, 0) + " Hz");
    }
    save_played(row, streams[0], "ultra_receiver");
}

void Station::recording(Row &row, const char *row_name, uint32_t feature, const std::string &path,
                        const std::string &copy_name, double frequency) {
    const ExpectedStream &e = row.expect[0];
    const double amplitude = 0.5;
    card::source_tone(0, frequency, amplitude);
    const unsigned before = count_ops(0, true);
    send(row, row.values[0]);
    const size_t started = card::journal_size();
    const bool read = card::wait_reads(0, before + kCaptureBuffers,
                                       timeout_ms(kCaptureBuffers * 4096.0 / e.rate));
    const size_t stopping = card::journal_size();
    send(row, row.values[1]);
    card::source_routed(0);
    check_routes(row, row_name, feature, journal_mark_, started, stopping);
    const std::vector<size_t> streams = check_streams(row, row.expect);
    if (!read || streams.empty()) {
        row.measured = "FAIL nothing recorded";
        row.fail("capture 0 was not read " + std::to_string(kCaptureBuffers) + " times");
        return;
    }
    check_recording(row, path, copy_name, e.channels, e.rate, streams[0], frequency, amplitude);
}

void Station::check_recording(Row &row, const std::string &path, const std::string &copy_name,
                              unsigned channels, unsigned rate, size_t stream, double frequency,
                              double amplitude) {
    std::string error;
    WavFile file;
    if (!wav_read(path, &file, &error)) {
        row.measured = "FAIL " + error.substr(error.rfind(": ") + 2);
        row.fail(error);
        return;
    }
    const std::string problem = wav_check(file);
    const uint64_t frames = file.data_size / (file.block_align ? file.block_align : 1);
    card::Stream s;
    const uint64_t recorded = card::stream_get(stream, &s) ? stream_frames(s) : 0;
    row.measured = std::to_string(file.format.channels) + " ch " + std::to_string(file.format.rate) +
                   " Hz " + std::to_string(file.format.bits) + "-bit, " + std::to_string(frames) +
                   " frames, header " + (problem.empty() ? "valid" : "INVALID");
    std::string fault;
    if (!problem.empty())
        fault = "header: " + problem;
    else if (file.format.channels != channels || file.format.rate != rate || file.format.bits != 16)
        fault = "expected " + std::to_string(channels) + " ch " + std::to_string(rate) + " Hz 16-bit";
    else if (frames == 0 || frames != recorded)
        fault = std::to_string(frames) + " frames in the file, " + std::to_string(recorded) +
                " recorded";
    if (fault.empty()) {
        const std::vector<int16_t> samples = samples_s16(file.data);
        std::string levels;
        for (unsigned c = 0; c < channels && fault.empty(); ++c) {
            const std::vector<int16_t> one = channel_of(samples, channels, c);
            const double hz = measure_frequency(one, rate);
            const Level level = measure_level(one);
            if (!(std::fabs(hz - frequency) <= kFrequencyTolerance * frequency) ||
                !(std::fabs(level.peak_dbfs - dbfs(amplitude * 32767)) <= kLevelToleranceDb))
                fault = "channel " + std::to_string(c + 1) + " holds " + fixed(hz, 1) + " Hz " +
                        dbfs_text(level.peak_dbfs) + ", the microphones gave " + fixed(frequency, 0) +
                        " Hz " + dbfs_text(dbfs(amplitude * 32767));
            else if (c == 0)
                levels = fixed(hz, 0) + " Hz " + dbfs_text(level.peak_dbfs);
        }
        row.measured += ", " + (channels > 1 ? "each ch " : std::string()) + levels;
    }
    if (!fault.empty()) {
        row.measured = "FAIL " + row.measured;
        row.fail(fault);
    }
    // The library writes one path per test: keep each recording.
    const std::string copy = o_.out + "/" + copy_name + ".wav";
    if (wav_write(copy, file.format, file.data.data(), file.data.size(), &error))
        files_.push_back(copy);
}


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
    std::printf("%2s  %-4s  %-*s  %-*s  %-*s  %-*s  %s\n", "#", "", widths_[0], "test", widths_[1],
                "value strings sent", widths_[2], "routes", widths_[3], "streams", "measured");
}

void Station::print_row(const Row &row) {
    if (tty_) {
        std::fputs("\r\033[K", tty_);
        std::fflush(tty_);
    }
    std::printf("%2d  %-4s  %-*s  %-*s  %-*s  %-*s  %s\n", number_, row.pass ? "PASS" : "FAIL",
                widths_[0], row.test.c_str(), widths_[1], sent_text(row, row.sent).c_str(), widths_[2],
                row.routes.c_str(), widths_[3], row.streams.c_str(), row.measured.c_str());
    for (const std::string &note : row.notes) std::printf("%10s%s\n", "", note.c_str());
    std::fflush(stdout);
    if (!row.pass) ++failed_;
}

int Station::run() {
    std::string error;
    if (!setup(&error)) {
        std::fprintf(stderr, "aet: factory: %s\n", error.c_str());
        return 1;
    }
    struct Planned {
        Row row;
        std::function<void(Row &)> body;
    };
    const auto plan_row = [](const std::string &test, const char *function,
                             std::vector<std::string> values, std::vector<ExpectedStream> expect) {
        Row row;
        row.test = test;
        row.function = function;
        row.values = std::move(values);
        row.expect = std::move(expect);
        return row;
    };
    const ExpectedStream loop_capture{31, true, 1, 48000, 1024, 2};
    const auto loop_playback = [](unsigned device) { return ExpectedStream{device, false, 1, 48000, 1024, 2}; };
    const ExpectedStream mic{0, true, 2, 44100, 1024, 4};
    const ExpectedStream tone_out{0, false, 1, 48000, 1024, 4};
    const std::string seal_path = o_.storage + "/qelo_log/MMI_test/micsealtest.wav";
    std::vector<Planned> plan;
    // Echo on each microphone, and the headset microphone on the headphones.
    for (const char *value : {"main", "sec", "nsmic", "hsmic", "hsmic_spk", "main_spk", "hs_hp"}) {
        const unsigned out = std::strcmp(value, "hs_hp") == 0 ? 30 : 40;
        plan.push_back({plan_row(std::string("echo ") + value, "echoTest", {value, "false"},
                                 {loop_capture, loop_playback(out)}),
                        [this](Row &r) { echo(r); }});
    }
    // Single microphone levels, each from a tone of its own level.
    const std::pair<const char *, double> mics[] = {{"main", 0.5}, {"sec", 0.25}, {"nsmic", 0.125}};
    for (const auto &m : mics) {
        const double amplitude = m.second;
        plan.push_back({plan_row(std::string("mic level ") + m.first, "micTest", {m.first, "false"}, {mic}),
                        [this, amplitude](Row &r) { mic_level(r, amplitude); }});
    }
    plan.push_back({plan_row("receiver handset", "receiverTest", {"receiver_test_handset", "false"}, {tone_out}),
                    [this](Row &r) { tone(r, 5); }});
    plan.push_back({plan_row("receiver headset", "receiverTest", {"receiver_test_headset", "false"}, {tone_out}),
                    [this](Row &r) { tone(r, 5); }});
    plan.push_back({plan_row("speaker", "speakerTest", {"speaker_test", "false"}, {tone_out}),
                    [this](Row &r) { tone(r, 6); }});
    plan.push_back({plan_row("ultrasound receiver", "receiverTest",
                             {"ultraReceiverplaybackTest=true", "ultraReceiverplaybackTest=false"},
                             {{0, false, kSpkChannels, kSpkRate, 2048, 2}}),
                    [this](Row &r) { ultra_receiver(r); }});
    plan.push_back({plan_row("ultrasound mic", "micTest", {"ultraMicRecordTest=true", "ultraMicRecordTest=false"},
                             {{0, true, 1, 96000, 1024, 4}}),
                    [this](Row &r) {
                        const std::string path = o_.storage + "/mmiultrasoundrecord.wav";
                        recording(r, "ultra_mic", 8, path, "ultra_mic", 25000);
                        files_.push_back(path);
                    }});
    plan.push_back({plan_row("mic seal dual", "micTest", {"MicSealTest=DualMic", "MicSealTest=false"},
                             {{0, true, 2, 48000, 1024, 4}}),
                    [this, seal_path](Row &r) {
                        recording(r, "dual_mic", 7, seal_path, "micsealtest_dual_mic", 1000);
                    }});
    plan.push_back({plan_row("mic seal three", "micTest", {"MicSealTest=ThreeMic", "MicSealTest=false"},
                             {{0, true, 3, 48000, 1024, 4}}),
                    [this, seal_path](Row &r) {
                        recording(r, "three_mic", 7, seal_path, "micsealtest_three_mic", 1000);
                        files_.push_back(seal_path);
                    }});

    total_ = static_cast<int>(plan.size());
    widths_ = {4, 18, 17, 7};  // the headers, and the longest route cell
    for (const Planned &p : plan) {
        widths_[0] = std::max<int>(widths_[0], static_cast<int>(p.row.test.size()));
        widths_[1] = std::max<int>(widths_[1], static_cast<int>(sent_text(p.row, p.row.values).size()));
        // Room for a "FAIL " before the streams.
        widths_[3] = std::max<int>(widths_[3], 5 + static_cast<int>(streams_text(p.row.expect).size()));
    }
    const std::string pace =
        o_.speed > 0 ? "streams at " + fixed(o_.speed, o_.speed == std::floor(o_.speed) ? 0 : 2) +
                           " x real time"
                     : "instant streams";
    std::printf("Factory run of %s\non the simulated \"kona-mtp-snd-card\", %s\n\n",
                library_.path().c_str(), pace.c_str());
    print_header();
    for (Planned &p : plan) {
        begin(p.row);
        p.body(p.row);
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

bool prepare_storage(const std::string &root, bool write_spk, std::string *error) {
    if (!make_dirs(root + "/qelo_log/MMI_test", error)) return false;
    const std::string spk = root + "/spk.wav";
    if (!write_spk && access(spk.c_str(), F_OK) == 0) return true;
    const std::vector<int16_t> samples =
        make_sine(kSpkRate, kSpkChannels, kSpkFrames, kSpkFrequency, kSpkAmplitude);
    std::vector<uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (const int16_t s : samples) {
        bytes.push_back(static_cast<uint8_t>(s & 0xff));
        bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
    }
    return wav_write(spk, {kSpkChannels, kSpkRate, 16}, bytes.data(), bytes.size(), error);
}

int run_factory(const Library &library, const FactoryOptions &options) {
    Station station(library, options);
    return station.run();
}
