// Level meter: trackMaxAmplitude and the capture worker's fold over one
// stream buffer (4096 stereo frames), beside memcpy of the same buffer (the
// memory-bandwidth limit), for silence, a tone and a rising ramp (where a
// fold that published every new maximum would store on every sample).
#include <audio_engineer_test.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "engines/capture_worker.h"

namespace {

constexpr size_t kSamples = 4096 * 2;

std::vector<int16_t> input(int kind) {
    std::vector<int16_t> samples(kSamples, 0);
    for (size_t i = 0; i < kSamples; ++i) {
        if (kind == 1) {  // 1 kHz at 44100 Hz, the same on both channels
            samples[i] = static_cast<int16_t>(
                20000.0 * std::sin(static_cast<double>(i / 2) * 6.283185307179586 * 1000.0 / 44100.0));
        } else if (kind == 2) {  // rising ramp to full scale
            samples[i] = static_cast<int16_t>(i * 4);
        }
    }
    return samples;
}

void per_sample(benchmark::State &state) { set_time_per_unit(state, "per_sample", kSamples); }

void BM_LevelTrackMaxAmplitude(benchmark::State &state, int kind) {
    const std::vector<int16_t> samples = input(kind);
    for (auto _ : state) {
        // Each buffer starts a fresh measurement, so the ramp raises the
        // peak on every sample.
        mMaxAmplitude.store(0, std::memory_order_relaxed);
        trackMaxAmplitude(samples.data(), static_cast<int32_t>(kSamples));
        benchmark::ClobberMemory();
    }
    per_sample(state);
}
BENCHMARK_CAPTURE(BM_LevelTrackMaxAmplitude, silence, 0);
BENCHMARK_CAPTURE(BM_LevelTrackMaxAmplitude, tone, 1);
BENCHMARK_CAPTURE(BM_LevelTrackMaxAmplitude, ramp, 2);

void BM_LevelWorkerFold(benchmark::State &state, int kind) {
    const std::vector<int16_t> samples = input(kind);
    for (auto _ : state) {
        mMaxAmplitude.store(0, std::memory_order_relaxed);
        fold_max_amplitude(samples.data(), kSamples);
        benchmark::ClobberMemory();
    }
    per_sample(state);
}
BENCHMARK_CAPTURE(BM_LevelWorkerFold, silence, 0);
BENCHMARK_CAPTURE(BM_LevelWorkerFold, tone, 1);
BENCHMARK_CAPTURE(BM_LevelWorkerFold, ramp, 2);

void BM_LevelMemcpy(benchmark::State &state) {
    const std::vector<int16_t> samples = input(1);
    constexpr size_t kBytes = kSamples * sizeof(int16_t);
    // Source and destination 2048 bytes apart modulo the page: some libc
    // rep-movsb copies run several times slower when the two are nearly
    // page-aliased, which would flatter the ratio.
    std::vector<unsigned char> arena(2 * kBytes + 4096);
    unsigned char *src = arena.data();
    unsigned char *dst = arena.data() + kBytes + 2048;
    std::memcpy(src, samples.data(), kBytes);
    for (auto _ : state) {
        std::memcpy(dst, src, kBytes);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    per_sample(state);
}
BENCHMARK(BM_LevelMemcpy);

}  // namespace

#define AET_LEVEL_ROW(name, input)                                                     \
    AET_BENCH_COMPARE("level: " #name " " #input " vs memcpy (s/sample)",             \
                      "BM_" #name "/" #input "#per_sample", "BM_LevelMemcpy#per_sample", 2.0)
AET_LEVEL_ROW(LevelTrackMaxAmplitude, silence);
AET_LEVEL_ROW(LevelTrackMaxAmplitude, tone);
AET_LEVEL_ROW(LevelTrackMaxAmplitude, ramp);
AET_LEVEL_ROW(LevelWorkerFold, silence);
AET_LEVEL_ROW(LevelWorkerFold, tone);
AET_LEVEL_ROW(LevelWorkerFold, ramp);
