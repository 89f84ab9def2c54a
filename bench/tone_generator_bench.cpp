// Tone generation: getWaveSamples per sample for a 4096-sample buffer, beside
// a per-sample sin() generator of the same tone and level, and beside the
// bare recurrence without the gain multiply (the oscillator's dependency
// chain: one multiply, shift and subtract per sample).
#include <audio_engineer_test.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_support.h"

namespace {

constexpr uint32_t kSamples = 4096;
constexpr double kW = 1000.0 / 48000.0 * 6.283185307179586;

void per_sample(benchmark::State &state) { set_time_per_unit(state, "per_sample", kSamples); }

void BM_ToneGetWaveSamples(benchmark::State &state) {
    setWaveParameter(48000, 1000, 0.2f);
    std::vector<int16_t> buffer(kSamples, 0);
    getWaveSamples(buffer.data(), kSamples, WAVE_CMD_START);
    for (auto _ : state) {
        getWaveSamples(buffer.data(), kSamples, WAVE_CMD_CONTINUE);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    per_sample(state);
}
BENCHMARK(BM_ToneGetWaveSamples);

// The same tone and level (32000 x gain 6710 / 32768), added into the buffer
// as getWaveSamples does, one sin() per sample.
void BM_ToneSinPerSample(benchmark::State &state) {
    const double amplitude = 32000.0 * 6710.0 / 32768.0;
    std::vector<int16_t> buffer(kSamples, 0);
    double phase = 0.0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kSamples; ++i) {
            phase += kW;
            if (phase >= 6.283185307179586) phase -= 6.283185307179586;
            const double v = amplitude * std::sin(phase);
            buffer[i] = static_cast<int16_t>(buffer[i] + static_cast<int16_t>(v));
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    per_sample(state);
}
BENCHMARK(BM_ToneSinPerSample);

// The oscillator alone: y = ((s1 * A) >> 14) - s2, stored, no gain, no add.
void BM_ToneBareRecurrence(benchmark::State &state) {
    const int64_t a = static_cast<int64_t>(std::cos(kW) * 32768.0);
    int64_t s1 = 0;
    int64_t s2 = static_cast<int64_t>(std::sin(kW) * -32000.0);
    std::vector<int16_t> buffer(kSamples, 0);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kSamples; ++i) {
            const int64_t y = ((s1 * a) >> 14) - s2;
            buffer[i] = static_cast<int16_t>(y);
            s2 = s1;
            s1 = y;
        }
        // The state goes round 16 bits between calls, as the generator's does.
        s1 = static_cast<int16_t>(s1);
        s2 = static_cast<int16_t>(s2);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    per_sample(state);
}
BENCHMARK(BM_ToneBareRecurrence);

}  // namespace

AET_BENCH_COMPARE("tone: getWaveSamples vs sin() per sample (s/sample)",
                  "BM_ToneGetWaveSamples#per_sample", "BM_ToneSinPerSample#per_sample", 0.1);
AET_BENCH_COMPARE("tone: getWaveSamples vs bare recurrence (s/sample)",
                  "BM_ToneGetWaveSamples#per_sample", "BM_ToneBareRecurrence#per_sample", 1.5);
// Not a goal of its own: shows whether the goal against sin() is within
// reach of any generator bound to this recurrence on this machine.
AET_BENCH_COMPARE("tone: bare recurrence vs sin() per sample (the chain's limit)",
                  "BM_ToneBareRecurrence#per_sample", "BM_ToneSinPerSample#per_sample", 0.1);
