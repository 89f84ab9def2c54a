// The factory run on a real card: the plan's rows driven through the
// library as on the simulated card, measuring what a real card lets a front
// end see: each row's routes read back while it runs and after its stop,
// the commands' words on standard error, the peak getMaxAmplitude reports,
// and the recordings the library writes (header, frequency and level of
// each channel). What the outputs carried and which streams opened cannot
// be seen from here.

#include <chrono>
#include <cstdio>
#include <thread>

#include "aet/commands.h"
#include "aet/console.h"
#include "bringup/controls.h"
#include "factory/checks.h"
#include "factory/drive.h"
#include "factory/factory.h"
#include "factory/limits.h"
#include "factory/report.h"
#include "factory/row.h"
#include "aet/library.h"
#include "kit/measure.h"
#include "card/signals.h"
#include "kit/stderr_capture.h"
#include "kit/routes.h"
#include "kit/wav.h"

namespace factory {
namespace {

// How long each row runs before its stop: long enough for a few buffers of
// every stream the plan's rows open.
constexpr double kRunSeconds = 0.5;

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

class CardStation {
public:
    CardStation(const Library &library, const FactoryOptions &options) : library_(library), o_(options) {}
    int run();

    // The drivers, one per kind of row (drive.h).
    void echo(const Row &row, Outcome *out) { run_for(row, kRunSeconds, 0, out); }
    void mic_level(const Row &row, Outcome *out);
    void tone(const Row &row, Outcome *out) { run_for(row, kRunSeconds, 0, out); }
    // The service plays spk.wav to its end.
    void wav_play(const Row &row, Outcome *out) {
        run_for(row, static_cast<double>(kSpkFrames) / kSpkRate, kRunSeconds, out);
    }
    void recording(const Row &row, Outcome *out);
    // The sweep needs the simulated card's loop from the speaker back to
    // capture device 0.
    void sweep(const Row &, Outcome *out) {
        out->untested = "needs the simulated card's loop from the speaker back to capture device 0";
        out->routes = "not switched";
        out->measured = "not run on a real card";
    }

private:
    bool call(const std::string &line, long long *result, Outcome *out);
    // The controls of a list as the card holds them now; "" when all hold
    // what the list asks.
    void read_back(const char *phase, const widget *list, uint32_t count, Outcome *out);
    void run_row(const Row &row, Outcome *out);
    // The row's start, and its stop with the routes read back before and
    // after it.
    void start(const Row &row, Outcome *out);
    void stop(const Row &row, Outcome *out);
    // The row started, run for `seconds` and `slack` more, and stopped.
    void run_for(const Row &row, double seconds, double slack, Outcome *out);
    void measure_recording(const Row &row, Outcome *out);

    const Library &library_;
    FactoryOptions o_;
    OpenCard card_;
    const test_example *table_ = nullptr;
    const test_example *entry_ = nullptr;  // the row's test case
    std::vector<std::string> files_;
};

bool CardStation::call(const std::string &line, long long *result, Outcome *out) {
    return call_line(library_, line, result, out);
}

void CardStation::read_back(const char *phase, const widget *list, uint32_t count, Outcome *out) {
    for (uint32_t i = 0; i < count; ++i) {
        // A later pair for the same control is what the card should hold.
        bool later = false;
        for (uint32_t k = i + 1; k < count; ++k) later = later || std::string(list[k].control) == list[i].control;
        if (later) continue;
        controls::Control c;
        if (!controls::find(card_.mixer(), list[i].control, &c))
            out->fail(std::string(phase) + ": \"" + list[i].control + "\" missing");
        else if (!controls::holds(c, list[i].value))
            out->fail(std::string(phase) + ": \"" + list[i].control + "\" asked " + list[i].value + ", read back " +
                      controls::values_text(c));
    }
}

void CardStation::start(const Row &row, Outcome *out) {
    long long result = 0;
    if (call(row.function + " " + quote_word(row.values[0]), &result, out)) out->sent.push_back(row.values[0]);
}

void CardStation::stop(const Row &row, Outcome *out) {
    long long result = 0;
    if (entry_) read_back("on", entry_->enable_widgets, entry_->enable_count, out);
    if (call(row.function + " " + quote_word(row.values[1]), &result, out)) out->sent.push_back(row.values[1]);
    if (entry_) read_back("off", entry_->disable_widgets, entry_->disable_count, out);
    if (!entry_ || (entry_->enable_count == 0 && entry_->disable_count == 0)) out->untested = "no route in the table";
    out->routes = !entry_ ? "FAIL no test case"
                  : !out->untested.empty()
                      ? "none in the table"
                      : std::to_string(entry_->enable_count) + " on, " + std::to_string(entry_->disable_count) +
                            " off" + (out->failed() ? "" : ", read back");
}

void CardStation::run_for(const Row &row, double seconds, double slack, Outcome *out) {
    start(row, out);
    pause(seconds + slack);
    stop(row, out);
    out->measured = "ran " + fixed(seconds, 2) + " s (what the outputs carried is not seen from here)";
}

void CardStation::mic_level(const Row &row, Outcome *out) {
    start(row, out);
    // The first poll ends the peak of what came before the start.
    long long peak = 0;
    pause(kRunSeconds / 2);
    call("getMaxAmplitude", &peak, out);
    pause(kRunSeconds / 2);
    call("getMaxAmplitude", &peak, out);
    out->measured = "getMaxAmplitude " + std::to_string(peak) + " (" + dbfs_text(dbfs(peak)) + ")";
    if (peak == 0) out->fail_measured("the microphone picked up nothing");
    stop(row, out);
}

void CardStation::recording(const Row &row, Outcome *out) {
    start(row, out);
    pause(kRunSeconds);
    stop(row, out);
    measure_recording(row, out);
}

void CardStation::measure_recording(const Row &row, Outcome *out) {
    WavFile file;
    std::string error;
    if (!wav_read(o_.storage + "/" + row.recording, &file, &error)) {
        out->measured = "FAIL no recording";
        out->fail(error);
        return;
    }
    const std::string problem = wav_check(file);
    const unsigned channels = file.format.channels, bits = file.format.bits;
    const size_t frames = channels && bits ? file.data.size() / (channels * bits / 8) : 0;
    out->measured = std::to_string(channels) + " ch " + std::to_string(file.format.rate) + " Hz " +
                    std::to_string(bits) + "-bit, " + std::to_string(frames) + " frames, header " +
                    (problem.empty() ? "valid" : "invalid");
    if (!problem.empty()) out->fail_measured("header: " + problem);
    if (frames == 0) out->fail_measured("nothing recorded");
    if (bits != 16 || frames == 0) return;
    const std::vector<int16_t> samples = samples_s16(file.data);
    for (unsigned ch = 0; ch < channels; ++ch) {
        const Heard heard = hear(channel_of(samples, channels, ch), file.format.rate);
        out->measured += ", ch" + std::to_string(ch + 1) + " " +
                         (heard.silent() ? std::string("silence")
                                         : fixed(heard.frequency_hz, 1) + " Hz " + dbfs_text(heard.level.peak_dbfs));
    }
    const std::string copy = o_.out + "/" + row.saved + ".wav";
    if (make_dirs(o_.out, &error) && wav_write(copy, file.format, file.data.data(), file.data.size(), &error))
        files_.push_back(copy);
}

void CardStation::run_row(const Row &row, Outcome *out) {
    entry_ = kit::find_route(table_, row.route, row.feature);
    std::string words;
    {
        const StderrCapture captured;
        drive(*this, row, out);
        words = captured.text();
    }
    for (size_t start = 0; start < words.size();) {
        size_t nl = words.find('\n', start);
        if (nl == std::string::npos) nl = words.size();
        out->fail("stderr: " + words.substr(start, nl - start));
        start = nl + 1;
    }
}

int CardStation::run() {
    std::string error;
    table_ = static_cast<const test_example *>(library_.symbol("all_test", &error));
    if (!table_) {
        console::error("factory: " + error);
        return 1;
    }
    show_factory_log(o_.log_priority);
    Limits limits = default_limits();
    if (!o_.limits.empty() && !read_limits(o_.limits, &limits, &error)) {
        console::error("factory: " + error);
        return 1;
    }
    use_limits(limits);
    if (!card_.open(library_) || !prepare_storage(o_.storage, true, &error)) {
        if (!error.empty()) console::error("factory: " + error);
        return 1;
    }
    files_.push_back(o_.storage + "/spk.wav");
    std::printf("Factory run of %s\non card %d, \"kona-mtp-snd-card\", in real time\n\n",
                console::shown_path(library_.path()).c_str(), card_.number());
    Tally tally;
    for (const Row &row : plan()) {
        Outcome out;
        out.test = row.test;
        run_row(row, &out);
        console::take_captured();
        tally.count(out.verdict());
        std::printf("%2d  %-4s  %-20s  %-22s  %s%s\n", tally.rows, verdict_cell(out.verdict()), row.test.c_str(),
                    out.routes.c_str(), out.measure_failed ? "FAIL " : "", out.measured.c_str());
        for (const std::string &note : out.notes) std::printf("%10s%s\n", "", note.c_str());
        std::fflush(stdout);
    }
    std::printf("\n%s\nfiles written:\n", tally.text().c_str());
    for (const std::string &f : files_) std::printf("  %s\n", console::shown_path(f).c_str());
    std::fflush(stdout);
    return tally.failed ? 1 : 0;
}

}  // namespace
}  // namespace factory

int run_factory_on_card(const Library &library, const FactoryOptions &options) {
    factory::CardStation station(library, options);
    return station.run();
}
