// Time from a stop command to its return while the worker or service runs
// with paced streams. A worker sees its flag after its current buffer, so
// the bound is one stream buffer (4096 frames) at the stream's rate.
#include <audio_engineer_test.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "bench_support.h"
#include "paced_support.h"

namespace {

// Real time by default: a faster card shrinks the bound, not the fixed cost
// of a stop (joins, route switching, closing files).
double speed() { return paced::env_double("AET_BENCH_STOP_SPEED", 1.0); }

// Each trial stops at another point of the buffer, spread over one buffer.
// The wait for a transfer returns just before the worker tests its flag, so
// the first point lies a little later: right after the test, the worst case.
constexpr int kTrials = 8;
constexpr double kFirstPoint = 0.01;  // of a buffer
// Transfers before the first stop point: the open, the first buffer.
constexpr unsigned kWarmupTransfers = 2;
constexpr double kFileSeconds = 8.0;

struct Stream {
    unsigned device;
    bool capture;
    unsigned rate;
};

struct Run {
    std::function<bool()> prepare;  // after the card's reset
    std::function<void()> start;
    std::function<void()> stop;
};

void measure_stop(benchmark::State &state, const Stream &stream, const Run &run) {
    paced::PacedCard card(speed());
    if (!paced::make_storage_folders() || !run.prepare()) {
        state.SkipWithError("cannot prepare the card or the storage root");
        return;
    }
    const double bound_ns = 1e9 * paced::kBufferFrames / (stream.rate * speed());
    double worst_ns = 0;
    double total_ns = 0;
    int stops = 0;
    for (auto _ : state) {
        for (int trial = 0; trial < kTrials; ++trial) {
            const unsigned long long base = paced::transfers(stream.device, stream.capture);
            run.start();
            const bool moving =
                paced::wait_transfers(stream.device, stream.capture, base + kWarmupTransfers);
            if (!moving) {
                paced::release_blocked_streams();
                run.stop();
                state.SkipWithError("the stream did not start moving");
                return;
            }
            const double point = kFirstPoint + (1 - kFirstPoint) * trial / kTrials;
            std::this_thread::sleep_for(
                std::chrono::nanoseconds(static_cast<long long>(bound_ns * point)));
            const double before = bench_now_ns();
            run.stop();
            const double taken = bench_now_ns() - before;
            worst_ns = std::max(worst_ns, taken);
            total_ns += taken;
            ++stops;
        }
    }
    state.counters["worst_ns"] = worst_ns;
    state.counters["mean_ns"] = stops ? total_ns / stops : 0;
    state.counters["bound_ns"] = bound_ns;
}

void BM_StopLatency_SpeakerTest(benchmark::State &state) {
    measure_stop(
        state, {0, false, 48000},
        {[] { return true; }, [] { speakerTest("speaker_test"); }, [] { speakerTest("false"); }});
}

void BM_StopLatency_ReceiverTest(benchmark::State &state) {
    measure_stop(state, {0, false, 48000},
                 {[] { return true; }, [] { receiverTest("receiver_test_handset"); },
                  [] { receiverTest("false"); }});
}

void BM_StopLatency_MicTest(benchmark::State &state) {
    measure_stop(state, {0, true, 44100},
                 {paced::capture_source_tone, [] { micTest("main"); }, [] { micTest("false"); }});
}

void BM_StopLatency_WaveCaptureStop(benchmark::State &state, wave_capture_config config) {
    const std::string path = paced::storage("bench_stop_capture.wav");
    measure_stop(state, {0, true, config.rate},
                 {paced::capture_source_tone,
                  [path, config] { wave_capture_start(path.c_str(), paced::kCard, 0, &config); },
                  [] { wave_capture_stop(paced::kCard, 0); }});
}

void BM_StopLatency_WavePlaybackStop(benchmark::State &state) {
    const std::string path = paced::storage("bench_stop_playback.wav");
    measure_stop(state, {0, false, 48000},
                 {[path] { return paced::write_tone_wav(path, 48000, 2, kFileSeconds); },
                  [path] { wave_playback_start(path.c_str(), paced::kCard, 0, 2048, 2); },
                  [] { wave_playback_stop(paced::kCard, 0); }});
}

#define AET_STOP_RUN(b) \
    b->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime()

AET_STOP_RUN(BENCHMARK(BM_StopLatency_SpeakerTest));
AET_STOP_RUN(BENCHMARK(BM_StopLatency_ReceiverTest));
AET_STOP_RUN(BENCHMARK(BM_StopLatency_MicTest));
AET_STOP_RUN(BENCHMARK_CAPTURE(BM_StopLatency_WaveCaptureStop, ultrasound_96k_mono,
                               wave_capture_config{96000, 1, 0}));
AET_STOP_RUN(BENCHMARK_CAPTURE(BM_StopLatency_WaveCaptureStop, seal_48k_3ch,
                               wave_capture_config{48000, 3, 0}));
AET_STOP_RUN(BENCHMARK(BM_StopLatency_WavePlaybackStop));

#define AET_STOP_ROW(title, name)                                     \
    AET_BENCH_COMPARE(title, name "/iterations:1/real_time#worst_ns", \
                      name "/iterations:1/real_time#bound_ns", 1.1)

// Worst of the trials beside one stream buffer at the stream's rate.
AET_STOP_ROW("stop ns: speakerTest(\"false\") / one buffer", "BM_StopLatency_SpeakerTest");
AET_STOP_ROW("stop ns: receiverTest(\"false\") / one buffer", "BM_StopLatency_ReceiverTest");
AET_STOP_ROW("stop ns: micTest(\"false\") / one buffer", "BM_StopLatency_MicTest");
AET_STOP_ROW("stop ns: wave_capture_stop, 96k 1ch / one buffer",
             "BM_StopLatency_WaveCaptureStop/ultrasound_96k_mono");
AET_STOP_ROW("stop ns: wave_capture_stop, 48k 3ch / one buffer",
             "BM_StopLatency_WaveCaptureStop/seal_48k_3ch");
AET_STOP_ROW("stop ns: wave_playback_stop, 48k 2ch / one buffer",
             "BM_StopLatency_WavePlaybackStop");

}  // namespace
