// WAV file services: the reader's chunk walk over files of many chunks (a
// cost per chunk, whatever the chunks hold), and ten seconds of 48000 Hz
// three-channel capture through the capture service with the simulated card
// in instant mode, beside writing the same bytes with fwrite alone, the two
// in alternate runs of one benchmark.
#include <audio_engineer_test.h>
#include <benchmark/benchmark.h>
#include <simcard.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/pcm_config.h"
#include "wave/wav_format.h"

namespace {

constexpr unsigned kChunks = 1024;
constexpr uint32_t kCaptureRate = 48000;
constexpr uint32_t kCaptureChannels = 3;
// What the capture thread moves per pcm_read: 4 periods of 1024 frames.
constexpr uint32_t kBufferBytes = 4 * 1024 * kCaptureChannels * 2;
// 118 buffers of 4096 frames: the first whole number of buffers past ten
// seconds at 48000 Hz, so that starting and joining the thread is a small
// part of the figure.
constexpr unsigned kCaptureBuffers = 118;
constexpr double kAudioSeconds = kCaptureBuffers * 4096.0 / kCaptureRate;

std::string temp_path(const char *name) {
    const char *base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/aet_wav_bench_" +
           std::to_string(getpid()) + "_" + name;
}

void put_le32(FILE *f, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

// RIFF header, "fmt ", kChunks - 2 chunks of `body` bytes each, "data".
// Bodies are seeked over, not written, so large ones stay sparse.
bool write_many_chunks(const std::string &path, uint32_t body) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fwrite("RIFF", 1, 4, f);
    put_le32(f, 0);
    std::fwrite("WAVE", 1, 4, f);
    std::fwrite("fmt ", 1, 4, f);
    put_le32(f, 16);
    const uint8_t fmt[16] = {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0};
    std::fwrite(fmt, 1, sizeof fmt, f);
    for (unsigned i = 0; i + 2 < kChunks; ++i) {
        std::fwrite("junk", 1, 4, f);
        put_le32(f, body);
        std::fseek(f, static_cast<long>(body), SEEK_CUR);
    }
    std::fwrite("data", 1, 4, f);
    put_le32(f, 4);
    put_le32(f, 0);
    return std::fclose(f) == 0;
}

void per_chunk(benchmark::State &state) { set_time_per_unit(state, "per_chunk", kChunks); }

void BM_WavChunkWalk(benchmark::State &state) {
    const auto body = static_cast<uint32_t>(state.range(0));
    const std::string path = temp_path("chunks.wav");
    FILE *f = write_many_chunks(path, body) ? std::fopen(path.c_str(), "rb") : nullptr;
    if (!f) {
        state.SkipWithError("cannot write the chunk file");
        return;
    }
    for (auto _ : state) {
        std::rewind(f);
        wav_data_info info;
        if (!wav_read_header(f, &info)) {
            state.SkipWithError("the walk refused its file");
            break;
        }
        benchmark::DoNotOptimize(info);
    }
    std::fclose(f);
    std::remove(path.c_str());
    per_chunk(state);
}
BENCHMARK(BM_WavChunkWalk)->Arg(8)->Arg(1 << 20);

// The least I/O a walk needs with stdio: a chunk's size is known only once
// its header is read, so one header read and then one read of a small body,
// or one seek over a large one.
void BM_WavChunkWalkStdioFloor(benchmark::State &state) {
    const auto body = static_cast<uint32_t>(state.range(0));
    const std::string path = temp_path("floor.wav");
    FILE *f = write_many_chunks(path, body) ? std::fopen(path.c_str(), "rb") : nullptr;
    if (!f) {
        state.SkipWithError("cannot write the chunk file");
        return;
    }
    uint8_t scratch[1024];
    for (auto _ : state) {
        std::rewind(f);
        std::fread(scratch, 1, 12 + 8 + 16, f);
        for (unsigned i = 0; i + 2 < kChunks; ++i) {
            std::fread(scratch, 1, 8, f);
            if (body <= sizeof scratch)
                std::fread(scratch, 1, body, f);
            else
                std::fseek(f, static_cast<long>(body), SEEK_CUR);
        }
        std::fread(scratch, 1, 8, f);
        benchmark::DoNotOptimize(scratch);
    }
    std::fclose(f);
    std::remove(path.c_str());
    per_chunk(state);
}
BENCHMARK(BM_WavChunkWalkStdioFloor)->Arg(8)->Arg(1 << 20);

// The capture service's stream: 4 periods of 1024 frames, S16_LE.
pcm_config capture_config() { return make_pcm_config(kCaptureChannels, kCaptureRate, 1024, 4); }

// The card keeps a record of every stream opened: dropped now and then,
// outside the timing, so that they do not grow with the iteration count.
void drop_card_records(benchmark::State &state) {
    if (simcard_stream_count() <= 64) return;
    state.PauseTiming();
    simcard_reset();
    state.ResumeTiming();
}

void per_audio_second(benchmark::State &state) {
    set_time_per_unit(state, "per_audio_s", kAudioSeconds);
}

// Until stream record `stream` is closed, without being woken by each of
// its reads as the card's waits are (that waiting thread would take the
// card's lock and a context switch per buffer): sleeps through most of
// `shortest_ns`, the shortest capture so far (a sleep overshoots, so the
// previous capture would let the figure creep up), then looks every 100 us.
bool wait_closed_quietly(size_t stream, double shortest_ns) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<long long>(0.8 * shortest_ns)));
    const double deadline = bench_now_ns() + 5e9;
    for (simcard_stream s{}; bench_now_ns() < deadline;
         std::this_thread::sleep_for(std::chrono::microseconds(100)))
        if (simcard_stream_get(stream, &s) == 0 && s.closed) return true;
    return false;
}

// Context switches of the process less those of the calling thread: the
// capture thread's (it is the only other thread).
long other_threads_switches() {
    rusage process{}, self{};
    getrusage(RUSAGE_SELF, &process);
    getrusage(RUSAGE_THREAD, &self);
    return process.ru_nvcsw + process.ru_nivcsw - self.ru_nvcsw - self.ru_nivcsw;
}

// One capture: the card fails the read after the last buffer, so the thread
// ends by itself after exactly kCaptureBuffers; the stop then joins it and
// closes the file. Returns its wall time in ns, or a negative value.
double capture_once(const std::string &path, double shortest_ns, long *switches) {
    const wave_capture_config config{kCaptureRate, kCaptureChannels, 0};
    if (simcard_stream_count() > 64) simcard_reset();  // records would pile up
    simcard_fail_read_after(0, 0, static_cast<int>(kCaptureBuffers));
    const size_t stream = simcard_stream_count();
    const long switches_before = other_threads_switches();
    const double start = bench_now_ns();
    if (wave_capture_start(path.c_str(), 0, 0, &config) != 0) return -1;
    const bool ended = wait_closed_quietly(stream, shortest_ns);
    wave_capture_stop(0, 0);
    *switches += other_threads_switches() - switches_before;
    return ended ? bench_now_ns() - start : -1;
}

// What the capture thread's file side does, alone: the same writes of the
// same buffers, header seek and write, open and close. Returns its wall
// time in ns, or a negative value.
double fwrite_once(const std::string &path, const std::vector<char> &buffer) {
    const double start = bench_now_ns();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    std::fseek(f, 44, SEEK_SET);
    for (unsigned i = 0; i < kCaptureBuffers; ++i) std::fwrite(buffer.data(), 1, kBufferBytes, f);
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(buffer.data(), 1, 44, f);
    std::fclose(f);
    return bench_now_ns() - start;
}

// Counters "capture_s" and "fwrite_s": seconds of each per second of audio,
// over alternate runs, the order swapped every iteration; "ratio", the
// median of the pairs' ratios (a pair during which another process's build
// takes the storage's locks is left out).
void BM_WavCaptureVsFwrite(benchmark::State &state) {
    simcard_reset();
    const std::string capture_path = temp_path("capture.wav");
    const std::string fwrite_path = temp_path("fwrite.wav");
    const std::vector<char> buffer(kBufferBytes, 1);
    double capture = 0, written = 0, shortest = 0;
    long switches = 0;
    std::vector<double> ratios;
    bool capture_first = true, ok = true;
    for (auto _ : state) {
        double c = 0, w = 0;
        if (capture_first) {
            c = capture_once(capture_path, shortest, &switches);
            w = fwrite_once(fwrite_path, buffer);
        } else {
            w = fwrite_once(fwrite_path, buffer);
            c = capture_once(capture_path, shortest, &switches);
        }
        if (c < 0 || w < 0) {
            ok = false;
            break;
        }
        capture += c;
        written += w;
        ratios.push_back(c / w);
        shortest = shortest == 0 ? c : std::min(shortest, c);
        capture_first = !capture_first;
    }
    simcard_reset();
    std::remove(capture_path.c_str());
    std::remove(fwrite_path.c_str());
    if (!ok) return state.SkipWithError("capture or fwrite did not run");
    const double audio = static_cast<double>(state.iterations()) * kAudioSeconds;
    state.counters["capture_s"] = capture / 1e9 / audio;
    state.counters["fwrite_s"] = written / 1e9 / audio;
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio"] = ratios[ratios.size() / 2];
    // A thread's switches outlive it in the process's count, so this is the
    // capture thread's alone.
    state.counters["capture_switches"] =
        static_cast<double>(switches) / static_cast<double>(state.iterations());
}
// Half a second of pairs per repetition: a pair takes about 10 ms.
BENCHMARK(BM_WavCaptureVsFwrite)->UseRealTime()->MinTime(0.5);

// The same reads from the simulated card and the same file writes, inline
// on the calling thread: the service's work without the service.
void BM_WavReadWriteInline(benchmark::State &state) {
    simcard_reset();
    const std::string path = temp_path("inline.wav");
    std::vector<char> buffer(kBufferBytes);
    for (auto _ : state) {
        FILE *f = std::fopen(path.c_str(), "wb");
        pcm_config config = capture_config();
        pcm *p = pcm_open(0, 0, PCM_IN, &config);
        if (!f || !pcm_is_ready(p)) {
            state.SkipWithError("cannot open the stream or the file");
            pcm_close(p);
            if (f) std::fclose(f);
            break;
        }
        std::fseek(f, 44, SEEK_SET);
        for (unsigned i = 0; i < kCaptureBuffers; ++i) {
            pcm_read(p, buffer.data(), kBufferBytes);
            std::fwrite(buffer.data(), 1, kBufferBytes, f);
        }
        pcm_close(p);
        std::fseek(f, 0, SEEK_SET);
        std::fwrite(buffer.data(), 1, 44, f);
        std::fclose(f);
        drop_card_records(state);
    }
    simcard_reset();
    std::remove(path.c_str());
    per_audio_second(state);
}
BENCHMARK(BM_WavReadWriteInline)->UseRealTime();

// The simulated card's side alone: opening the stream and producing the
// same buffers of silence. Where the capture misses its goal against fwrite,
// this is the difference.
void BM_WavSimReadTenSeconds(benchmark::State &state) {
    simcard_reset();
    std::vector<char> buffer(kBufferBytes);
    for (auto _ : state) {
        pcm_config config = capture_config();
        pcm *p = pcm_open(0, 0, PCM_IN, &config);
        for (unsigned i = 0; i < kCaptureBuffers; ++i) pcm_read(p, buffer.data(), kBufferBytes);
        pcm_close(p);
        drop_card_records(state);
    }
    simcard_reset();
    per_audio_second(state);
}
BENCHMARK(BM_WavSimReadTenSeconds)->UseRealTime();

}  // namespace

AET_BENCH_COMPARE("wav: chunk walk vs stdio floor, 8 B bodies (s/chunk)",
                  "BM_WavChunkWalk/8#per_chunk", "BM_WavChunkWalkStdioFloor/8#per_chunk", 1.5);
AET_BENCH_COMPARE("wav: chunk walk vs stdio floor, 1 MiB bodies (s/chunk)",
                  "BM_WavChunkWalk/1048576#per_chunk",
                  "BM_WavChunkWalkStdioFloor/1048576#per_chunk", 1.5);
AET_BENCH_COMPARE("wav: capture 10 s 48k 3ch vs fwrite alone (s/audio s)",
                  "BM_WavCaptureVsFwrite/real_time#ratio", "=1", 1.2);
AET_BENCH_INFORM("  the capture thread's context switches per 10 s capture",
                 "BM_WavCaptureVsFwrite/real_time#capture_switches", "=1");
AET_BENCH_COMPARE("wav: capture 10 s 48k 3ch vs same work inline (s/audio s)",
                  "BM_WavCaptureVsFwrite/real_time#capture_s",
                  "BM_WavReadWriteInline/real_time#per_audio_s", 1.5);
AET_BENCH_COMPARE("wav: sim reads of 10 s vs fwrite (capture goal needs <=0.2)",
                  "BM_WavSimReadTenSeconds/real_time#per_audio_s",
                  "BM_WavCaptureVsFwrite/real_time#fwrite_s", 0.2);
