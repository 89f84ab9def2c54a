// The factory station's drivers, one per kind of row: each starts its row,
// waits on the card's clock for what the row needs, stops it, and hands
// what the card carried to the checks.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "aet/commands.h"
#include "aet/library.h"
#include "card/activity.h"
#include "card/card.h"
#include "factory/limits.h"
#include "factory/station.h"
#include "kit/measure.h"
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

// A seal row as the station runs it: the receiver also plays its
// ultrasound on playback 0, which the seal routes leave on the receiver.
Row through_seal(Row row) {
    row.streams.push_back({0, false, 1, kSealToneRate, 1024, 4});
    row.outputs[card::kReceiver] = kPlayed;
    return row;
}

// The listening microphone's route to capture device 0, through decimator
// 7, which no test case uses, and back off.
constexpr unsigned kListenDecimator = 7;
constexpr widget kListenOn[] = {
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC7", "1"},
    {"TX DMIC MUX7", "DMIC0"},
};
constexpr widget kListenOff[] = {
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "0"},
    {"TX_AIF1_CAP Mixer DEC7", "0"},
    {"TX DMIC MUX7", "ZERO"},
};
constexpr unsigned kListenRate = kListenCapture.rate;
// wave_capture_start's words after the path.
const std::string kListenArgs = " 0 0 " + std::to_string(kListenRate) + " 1 0";

// "echo main" -> "echo_main".
std::string file_word(std::string text) {
    std::replace(text.begin(), text.end(), ' ', '_');
    return text;
}

}  // namespace

bool Station::quiet_after_stop(Outcome *out) {
    const Marks marks = mark_outputs();
    clock_.pass_time(kQuietSeconds);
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
    clock_.pass_time(kEchoSeconds);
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
    check_signals(row, recordings, heard, false, gains_, out);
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
    bool read = clock_.until([&](int ms) { return card::wait_reads(0, after + 1, ms); }, buffer_s);
    if (can_poll) call_function(poll, &peak, &error);
    const unsigned polled = count_ops(0, true);
    read = read && clock_.until([&](int ms) { return card::wait_reads(0, polled + 1 + kCaptureBuffers, ms); },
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

void Station::check_played(const Row &row, const Recordings &recordings, const Heard &played, bool tone_row,
                           size_t stream, Outcome *out) {
    keep_outputs(row, recordings, out);
    const Hearing heard = listen_all(recordings);
    out->measured += ", " + check_outputs(row, heard, &played, gains_, out) + out->no_route();
    check_signals(row, recordings, heard, tone_row, gains_, out);
    quiet_after_stop(out);
    save_played(stream, row.saved, out);
}

bool Station::listen_start(const std::string &name, Outcome *out) {
    set_widgets(kListenOn, std::size(kListenOn));
    double hz = 0, amplitude = 0;
    if (card::mic_default_tone(kListeningMic, &hz, &amplitude)) card::mic_tone(kListeningMic, hz, 0);
    const std::string path = run_.folder + "/" + name;
    // The library opens the path it is given as it finds it, a link
    // followed: whatever is there (a link planted in a --report folder)
    // goes first.
    ::unlink(path.c_str());
    progress(out->test + ": wave_capture_start");
    long long rc = 0;
    const size_t capture = card::stream_count();
    const bool ok = call("wave_capture_start " + quote_word(path) + kListenArgs, &rc, out) && rc == 0 &&
                    card::wait_streams(capture + 1, kWaitSlackMs);
    // It hears each output from where that output's timeline ends when it
    // starts, and hears nothing of it until the output gets there: it starts,
    // waiting on the card's clock, before what it listens to does.
    card::Stream s;
    for (int waited = 0; ok && waited < kWaitSlackMs && !(card::stream_get(capture, &s) && s.started); ++waited)
        ::usleep(1000);
    card::wait_settled(1, kWaitSlackMs);
    // The row's own writes start here.
    journal_mark_ = card::journal_size();
    return ok;
}

std::vector<int16_t> Station::listen_stop(const std::string &name, size_t frames, Outcome *out) {
    long long rc = 0;
    call_waiting("wave_capture_stop 0 0", &rc, out);
    set_widgets(kListenOff, std::size(kListenOff));
    std::string error;
    if (!play_mic_signals(&error)) out->fail(error);
    WavFile file;
    const std::string path = run_.folder + "/" + name;
    if (!wav_read(path, &file, &error)) {
        out->fail_measured("the listening microphone's recording: " + error);
        return {};
    }
    std::vector<int16_t> samples = samples_s16(file.data);
    // Where its stop lands varies by a transfer: what it heard while the
    // output played is kept, the same every time.
    samples.resize(std::min(samples.size(), frames));
    if (!wav_write_s16(path, 1, kListenRate, samples, &error)) out->fail(error);
    files_.push_back(path);
    out->files.push_back(name);
    out->signals.push_back({card::mic_name(kListeningMic), kListenRate, samples});
    return samples;
}

void Station::tone(const Row &planned, Outcome *out) {
    const bool listening = listens();
    // The test's own streams, and the microphone's.
    Row row = planned;
    if (listening) row.streams.push_back(kListenCapture);
    const std::string heard_name = row.saved + "-" + file_word(card::mic_name(kListeningMic)) + ".wav";
    if (listening) listen_start(heard_name, out);
    const unsigned before = count_ops(0, false);
    Marks marks = mark_outputs();
    send(row, row.values[0], out);
    const size_t started = card::journal_size();
    // The clock moves once the tone's stream waits on it beside the
    // microphone's: the microphone hears the tone from its first frame.
    if (listening) card::wait_settled(static_cast<unsigned>(row.streams.size()), kWaitSlackMs);
    apply_breaks(row, &marks, out);
    const unsigned rate = row.streams[0].rate;
    const bool wrote = clock_.until([&](int ms) { return card::wait_writes(0, before + kPlaybackBuffers, ms); },
                                    kPlaybackBuffers * 4096.0 / rate);
    const Recordings recordings = recorded(marks);
    const std::vector<size_t> streams = stop(row, started, out);
    const size_t played_frames = streams.empty() ? 0 : card::stream_data(streams[0]).size() / 2;
    const std::vector<int16_t> heard =
        listening ? listen_stop(heard_name, played_frames * kListenRate / rate, out) : std::vector<int16_t>{};
    if (!wrote || streams.empty()) {
        out->measured = "FAIL no tone played";
        out->fail("playback 0 was not written " + std::to_string(kPlaybackBuffers) + " times");
        return;
    }
    std::vector<int16_t> samples = samples_s16(card::stream_data(streams[0]));
    const Heard played = check_tone(samples, rate, out);
    if (listening) check_acoustic(row, heard, played, out);
    out->signals.push_back({"playback 0", rate, std::move(samples)});
    check_played(row, recordings, played, true, streams[0], out);
}

void Station::check_acoustic(const Row &row, const std::vector<int16_t> &heard, const Heard &played, Outcome *out) {
    const Limits &l = limits();
    // The outputs the row plays on, their paths summed in phase.
    double path = 0;
    std::string where;
    for (int o = 0; o < kOutputs; ++o) {
        if (row.outputs[o].kind != Want::Kind::played) continue;
        path += std::pow(10.0, (o == card::kReceiver ? l.acoustic_receiver_db : l.acoustic_speaker_db) / 20);
        where += (where.empty() ? "" : " and ") + card::output_name(o);
    }
    std::string how;
    const double gain = capture_gain_db(kListeningMic, kListenDecimator, gains_, &how);
    check_acoustic_level(where, heard, kListenRate, played.frequency_hz,
                         played.tone_dbfs + analysis::amplitude_db(path) + gain, out);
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
             clock_.until([&](int ms) { return card::wait_closed(index, ms); }, duration);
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
    check_played(row, recordings, heard, false, streams[0], out);
}

bool Station::play_through_seal(const Row &row, const std::vector<int16_t> &tone, Outcome *out) {
    const std::string name = row.saved + "-ultrasound.wav";
    std::string error;
    long long rc = 0;
    if (!wav_write_s16(run_.folder + "/" + name, 1, kSealToneRate, tone, &error)) {
        out->fail("cannot write the seal's ultrasound: " + error);
        return false;
    }
    files_.push_back(run_.folder + "/" + name);
    out->files.push_back(name);
    // On the virtual clock, once the recording waits on it; then until both
    // wait (the tone's buffer is full).
    const bool instant = clock_.virtual_clock();
    const size_t streams = card::stream_count();
    if (instant) card::wait_settled(1, kWaitSlackMs);
    progress(row.test + ": wave_playback_start");
    const bool playing = call("wave_playback_start " + quote_word(run_.folder + "/" + name) + " 0 0 1024 4", &rc, out) &&
                         rc == 0 &&
                         (instant ? card::wait_settled(2, kWaitSlackMs) >= 2
                                  : card::wait_streams(streams + 1, kWaitSlackMs));
    if (!playing) out->fail("the seal's ultrasound was not played on playback 0");
    return playing;
}

void Station::recording(const Row &planned, Outcome *out) {
    // The seal rows play the receiver's ultrasound through the box's seal
    // while the microphones record.
    const bool seal = planned.feature == AET_FEATURE_MIC_SEAL;
    const Row row = seal ? through_seal(planned) : planned;
    const ExpectedStream &e = row.streams[0];
    const std::vector<int16_t> ultrasound =
        seal ? make_sine(kSealToneRate, 1, kSealToneFrames, kSealToneHz, kSealToneAmplitude) : std::vector<int16_t>{};
    const Heard played = hear(ultrasound, kSealToneRate);
    // A recording hears an output's frames written before it reads them. On
    // the virtual clock the tone starts once the recording waits for the
    // clock's first step, and fills its buffer before the clock moves: the
    // same frames every run. Paced, how much of it the recording hears
    // depends on when the host ran each worker: it plays first, and the
    // channels are not held to it.
    const bool instant = clock_.virtual_clock();
    Marks marks = mark_outputs();
    bool playing = seal && !instant && play_through_seal(row, ultrasound, out);
    const unsigned before = count_ops(0, true);
    send(row, row.values[0], out);
    const size_t started = card::journal_size();
    playing = playing || (seal && instant && play_through_seal(row, ultrasound, out));
    apply_breaks(row, &marks, out);
    const bool read = clock_.until([&](int ms) { return card::wait_reads(0, before + kCaptureBuffers, ms); },
                                   kCaptureBuffers * 4096.0 / e.rate);
    const Recordings recordings = recorded(marks);
    const Hearing heard = listen_all(recordings);
    keep_outputs(row, recordings, out);
    const std::vector<size_t> streams = stop(row, started, out);
    long long rc = 0;
    if (playing) call_waiting("wave_playback_stop 0 0", &rc, out);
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
        check_recording(row, file, recorded, broken_frames_, gains_, playing && instant ? &played : nullptr, out);
        // The library writes one path per test: keep each recording.
        const std::string name = row.saved + ".wav";
        if (wav_write(run_.folder + "/" + name, file.format, file.data.data(), file.data.size(), &error)) {
            files_.push_back(run_.folder + "/" + name);
            out->files.push_back(name);
        }
    }
    const std::string elsewhere = check_outputs(row, heard, seal ? &played : nullptr, gains_, out);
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

// The speakers' response through the box: the sweep played through
// wave_playback_start on the speaker route, each speaker in turn, while the
// listening microphone records what reaches it through its acoustic path.
void Station::sweep(const Row &row, Outcome *out) {
    if (!listens()) {
        out->untested = "the box is listened to on the card's virtual clock only (--speed 0)";
        out->routes = "not switched";
        out->measured = "not run at a pace";
        return;
    }
    const Sweep plan = sweep_plan();
    const std::vector<int16_t> signal = make_sweep(plan);
    const size_t frames = signal.size() / kSweepChannels;
    const double seconds = static_cast<double>(frames) / kSweepRate;
    const std::string played = row.saved + "-played.wav", recorded_name = row.saved + ".wav";
    std::string error;
    if (!wav_write_s16(run_.folder + "/" + played, kSweepChannels, kSweepRate, signal, &error)) {
        out->measured = "FAIL no sweep";
        out->fail(error);
        return;
    }
    files_.push_back(run_.folder + "/" + played);
    out->files.push_back(played);
    // The microphone listens from before the sweep starts.
    bool ok = listen_start(recorded_name, out);
    const test_example *route = kit::find_route(table_, row.route, row.feature);
    if (route) set_widgets(route->enable_widgets, route->enable_count);
    const size_t started = card::journal_size();
    long long rc = 0;
    const std::string start = "wave_playback_start " + quote_word(run_.folder + "/" + played) + " 0 0 1024 4";
    progress(row.test + ": wave_playback_start");
    ok = call(start, &rc, out) && rc == 0 && ok;
    out->sent.push_back(played + " 0 0 1024 4");
    out->sent.push_back("wave_capture_start " + recorded_name + kListenArgs);
    // The service plays the file to its end and closes its stream; the
    // microphone records until it has heard all of it. The clock moves once
    // both streams wait on it.
    size_t playback = stream_mark_;
    card::Stream s;
    ok = ok && card::wait_streams(stream_mark_ + 2, kWaitSlackMs) && card::wait_settled(2, kWaitSlackMs) >= 0;
    while (ok && playback < card::stream_count() && card::stream_get(playback, &s) && s.capture) ++playback;
    ok = ok && clock_.until([&](int ms) { return card::wait_closed(playback, ms); }, seconds) &&
         clock_.until([&](int ms) { return wait_captured(frames + kListenRate / 10, ms); }, seconds);
    call_waiting("wave_playback_stop 0 0", &rc, out);
    gains_ = read_gains();
    const size_t stopping = card::journal_size();
    if (route) set_widgets(route->disable_widgets, route->disable_count);
    check_stopped(row, started, stopping, out);
    const std::vector<int16_t> back = listen_stop(recorded_name, frames, out);
    if (!ok || back.empty()) {
        out->measured = "FAIL the sweep did not come back";
        out->fail_measured("the sweep was not played and recorded");
        return;
    }
    std::string how;
    const double path = limits().acoustic_speaker_db + capture_gain_db(kListeningMic, kListenDecimator, gains_, &how);
    check_sweep(plan, back, path, out);
    quiet_after_stop(out);
}

}  // namespace factory
