// CPU time of the library's workers and WAV services per second of audio,
// with the simulated card's streams paced: getrusage over a fixed stretch of
// audio, as a share of one core. Beside each, its floor: the same stream
// driven by the benchmark with nothing but the transfers and the file I/O
// the service cannot avoid, i.e. the simulated card's and the kernel's part.
// Worker and floor take turns, one window each per repetition.
#include <audio_engineer_test.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "paced_support.h"

namespace {

// Real time by default: the cost of a second of audio grows as the card
// slows down (each wake-up finds colder caches), so a faster card flatters
// the figure. AET_BENCH_SPEED shortens the run.
double speed() { return paced::env_double("AET_BENCH_SPEED", 1.0); }

// Each repetition runs worker, floor, worker, floor, ... (kPairs pairs of
// windows), so that what drifts (clock, a neighbour's load) falls on both;
// its ratio is the median of the pairs' ratios: a window in which another
// process's build runs costs a fifth more on either side, and the median
// leaves that pair out. AET_BENCH_WINDOW_S changes the windows' length.
constexpr int kPairs = 3;
double window_audio_seconds() { return paced::env_double("AET_BENCH_WINDOW_S", 0.5); }
// Transfers let through before a window: the stream open, the first write
// that fills the empty buffer, the first wake-up.
constexpr unsigned kWarmupTransfers = 2;
// Long enough for the warm-up and the windows without looping.
constexpr double kFileSeconds = 8.0;

struct Stream {
    unsigned device;
    bool capture;
    unsigned rate;
    unsigned channels;
    unsigned period_frames;
    unsigned periods;
};

struct Run {
    std::function<bool()> prepare;  // after the card's reset
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void()> finish;
};

// Process CPU ns per second of audio over one window of `run`, or a
// negative value when the stream stopped moving.
double window_cpu_per_audio_s(const Stream &stream, const Run &run) {
    const auto buffers = static_cast<unsigned long long>(
        std::ceil(window_audio_seconds() * stream.rate / paced::kBufferFrames));
    const double audio_s = static_cast<double>(buffers * paced::kBufferFrames) / stream.rate;
    const unsigned long long base = paced::transfers(stream.device, stream.capture);
    run.start();
    bool ok = paced::wait_transfers(stream.device, stream.capture, base + kWarmupTransfers);
    const double before = paced::process_cpu_ns();
    // The card's waits wake on every transfer; sleeping through most of the
    // window keeps this thread's wake-ups out of the figure.
    std::this_thread::sleep_for(std::chrono::duration<double>(0.9 * audio_s / speed()));
    ok = ok && paced::wait_transfers(stream.device, stream.capture,
                                     base + kWarmupTransfers + buffers);
    const double cpu_ns = paced::process_cpu_ns() - before;
    if (!ok) paced::release_blocked_streams();
    run.stop();
    return ok ? cpu_ns / audio_s : -1;
}

// The floor: a thread of the benchmark moving whole stream buffers, reading
// each from `path` before a write, or writing each to `path` after a read.
class Floor {
public:
    Floor(const Stream &stream, std::string path) : stream_(stream), path_(std::move(path)) {}

    bool start() {
        pcm_config config{};
        config.channels = stream_.channels;
        config.rate = stream_.rate;
        config.period_size = stream_.period_frames;
        config.period_count = stream_.periods;
        config.format = PCM_FORMAT_S16_LE;
        pcm_ = pcm_open(paced::kCard, stream_.device, stream_.capture ? PCM_IN : PCM_OUT, &config);
        if (!pcm_is_ready(pcm_)) return false;
        buffer_.assign(pcm_frames_to_bytes(pcm_, pcm_get_buffer_size(pcm_)), 0);
        if (!path_.empty()) {
            fd_ = stream_.capture ? open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                  : open(path_.c_str(), O_RDONLY);
            if (fd_ < 0) return false;
        }
        running_ = true;
        thread_ = std::thread([this] { loop(); });
        return true;
    }

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (pcm_) pcm_close(pcm_);
        pcm_ = nullptr;
    }

private:
    void loop() {
        const auto size = static_cast<unsigned>(buffer_.size());
        while (running_) {
            if (stream_.capture) {
                if (pcm_read(pcm_, buffer_.data(), size) != 0) return;
                if (fd_ >= 0 && write(fd_, buffer_.data(), size) != static_cast<ssize_t>(size))
                    return;
            } else {
                if (fd_ >= 0 && read(fd_, buffer_.data(), size) != static_cast<ssize_t>(size))
                    lseek(fd_, 0, SEEK_SET);
                if (pcm_write(pcm_, buffer_.data(), size) != 0) return;
            }
        }
    }

    const Stream stream_;
    const std::string path_;
    pcm *pcm_ = nullptr;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

struct Workload {
    Stream stream;
    Run run;
    std::string floor_file;  // empty: the floor moves the buffers only
};

// The front end's descriptor for file mode, open while the benchmark runs.
int g_file_fd = -1;

Workload playback_tone() {
    return {{0, false, 48000, 1, 1024, 4},
            {[] { return true; }, [] { speakerTest("speaker_test"); }, [] { speakerTest("false"); },
             [] {}},
            ""};
}

Workload playback_file() {
    const std::string path = paced::storage("bench_worker_file.wav");
    return {{0, false, 48000, 1, 1024, 4},
            {[path] {
                 if (!paced::write_tone_wav(path, 48000, 1, kFileSeconds)) return false;
                 g_file_fd = open(path.c_str(), O_RDONLY);
                 return g_file_fd >= 0;
             },
             [] {
                 setFd(g_file_fd, 0, lseek(g_file_fd, 0, SEEK_END));
                 receiverTest("receiver_test_handset");
             },
             [] { receiverTest("false"); },
             [] {
                 if (g_file_fd >= 0) close(g_file_fd);
                 g_file_fd = -1;
             }},
            path};
}

Workload capture_worker() {
    return {{0, true, 44100, 2, 1024, 4},
            {paced::capture_source_tone, [] { micTest("main"); }, [] { micTest("false"); }, [] {}},
            ""};
}

Workload wav_capture(wave_capture_config config) {
    const std::string path = paced::storage("bench_worker_capture.wav");
    return {{0, true, config.rate, config.channels, 1024, 4},
            {paced::capture_source_tone,
             [path, config] { wave_capture_start(path.c_str(), paced::kCard, 0, &config); },
             [] { wave_capture_stop(paced::kCard, 0); }, [] {}},
            path};
}

Workload wav_playback() {
    const std::string path = paced::storage("bench_worker_playback.wav");
    return {{0, false, 48000, 2, 2048, 2},
            {[path] { return paced::write_tone_wav(path, 48000, 2, kFileSeconds); },
             [path] { wave_playback_start(path.c_str(), paced::kCard, 0, 2048, 2); },
             [] { wave_playback_stop(paced::kCard, 0); }, [] {}},
            path};
}

// Counters "worker_pct" and "floor_pct", per cent of one core per second of
// audio (each side's median window), and "ratio", the median of the pairs'
// ratios. The floor runs after the workload's own preparation, so a file to
// read is there; a capture's floor writes a file of its own.
void BM_WorkerVsFloor(benchmark::State &state, Workload (*make)()) {
    const Workload w = make();
    std::string file = w.floor_file;
    if (w.stream.capture && !file.empty()) file = paced::storage("bench_floor_capture.wav");
    Floor floor(w.stream, file);
    bool floor_started = true;
    const Run floor_run{w.run.prepare, [&] { floor_started = floor.start() && floor_started; },
                        [&] { floor.stop(); }, w.run.finish};
    paced::PacedCard card(speed());
    // What the card keeps of each stream for observation is no part of a
    // handset's cost, and its page faults would add to the noise.
    simcard_set_retain_limit(0);
    if (!paced::make_storage_folders() || !w.run.prepare()) {
        state.SkipWithError("cannot prepare the card or the storage root");
        return;
    }
    std::vector<double> workers, floors, ratios;
    bool ok = true;
    for (auto _ : state) {
        for (int pair = 0; ok && pair < kPairs; ++pair) {
            const double worker = window_cpu_per_audio_s(w.stream, w.run);
            const double reference = worker < 0 ? -1 : window_cpu_per_audio_s(w.stream, floor_run);
            ok = worker > 0 && reference > 0;
            workers.push_back(worker);
            floors.push_back(reference);
            ratios.push_back(ok ? worker / reference : 0);
        }
    }
    w.run.finish();
    if (!floor_started) return state.SkipWithError("the floor's stream or file cannot be opened");
    if (!ok) return state.SkipWithError("the stream stopped moving");
    state.counters["worker_pct"] = 100.0 * median(workers) / 1e9;
    state.counters["floor_pct"] = 100.0 * median(floors) / 1e9;
    state.counters["ratio"] = median(ratios);
}

Workload wav_capture_ultrasound() { return wav_capture({96000, 1, 0}); }
Workload wav_capture_seal() { return wav_capture({48000, 3, 0}); }

#define AET_CPU_RUNS(name, make)                                                       \
    BENCHMARK_CAPTURE(BM_WorkerVsFloor, name, make)                                    \
        ->Iterations(1)                                                                \
        ->Repetitions(3)                                                               \
        ->Unit(benchmark::kMillisecond)                                                \
        ->UseRealTime();                                                               \
    AET_BENCH_COMPARE("worker: " #name " / its floor (CPU per audio s)",               \
                      "BM_WorkerVsFloor/" #name "/iterations:1/real_time#ratio", "=1", 1.2); \
    AET_BENCH_COMPARE("  its CPU % of a core per audio s / 1 %",                       \
                      "BM_WorkerVsFloor/" #name "/iterations:1/real_time#worker_pct", "=1", 0.5); \
    AET_BENCH_INFORM("  its floor's CPU % of a core per audio s / 1 %",                \
                     "BM_WorkerVsFloor/" #name "/iterations:1/real_time#floor_pct", "=1")

// Each worker beside its floor, goal at most 1.2 times; and its share of
// one core per second of audio beside 1 %, goal below 0.5 %.
AET_CPU_RUNS(playback_tone_48k_1ch, playback_tone);
AET_CPU_RUNS(playback_file_48k_1ch, playback_file);
AET_CPU_RUNS(capture_worker_44k_2ch, capture_worker);
AET_CPU_RUNS(wav_capture_96k_1ch, wav_capture_ultrasound);
AET_CPU_RUNS(wav_capture_48k_3ch, wav_capture_seal);
AET_CPU_RUNS(wav_playback_48k_2ch, wav_playback);

}  // namespace
