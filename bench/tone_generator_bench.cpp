// Tone generation: getWaveSamples per sample for a 4096-sample buffer beside
// its bare chain, a loop of the same oscillator and gain unrolled by two,
// written as plainly as the arithmetic allows. Each sample depends on the
// two before it through one multiply, shift and subtract, so nothing runs
// faster than that chain. The chain's output is checked against
// getWaveSamples sample for sample before it is timed, and the two run in
// alternate windows of one benchmark. A generator calling sin() per sample
// is shown for what it tells only: libm's sin varies with the argument.
#include <audio_engineer_test.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_support.h"

namespace {

constexpr uint32_t kSamples = 4096;
constexpr uint16_t kRate = 48000;
constexpr uint16_t kFrequency = 1000;
constexpr float kVolume = 0.2f;
constexpr double kTwoPi = 6.283185307179586;
// Buffers per window: about 1 ms of work.
constexpr int kWindowBuffers = 128;

void per_sample(benchmark::State &state) { set_time_per_unit(state, "per_sample", kSamples); }

// The oscillator's constants, derived as the generator derives them.
struct Chain {
    int64_t a;     // 2 cos(w) in Q14
    int64_t gain;  // Q15
    int16_t s1 = 0;
    int16_t s2;

    Chain() {
        const double w = static_cast<double>(kFrequency) / kRate * kTwoPi;
        a = static_cast<int32_t>(std::min(std::cos(w) * 32768.0, 32767.0));
        gain = std::min<int32_t>(
            static_cast<int32_t>(static_cast<double>(kVolume) * 1073676289.0 / 32000.0), 32500);
        s2 = static_cast<int16_t>(static_cast<int32_t>(std::sin(w) * -32000.0));
    }

    static int16_t mix(int16_t sample, int64_t y, int64_t gain) {
        const auto product = static_cast<int32_t>(
            static_cast<uint32_t>(static_cast<uint64_t>(y) * static_cast<uint64_t>(gain)));
        return static_cast<int16_t>(static_cast<uint16_t>(sample + (product >> 15)));
    }

    // Adds `count` samples of the tone into `buffer`, two per step; the
    // state keeps its low 16 bits between calls, as the generator's does.
    __attribute__((noinline)) void run(int16_t *buffer, uint32_t count) {
        int64_t y1 = s1, y2 = s2;
        uint32_t i = 0;
        for (; i + 2 <= count; i += 2) {
            const int64_t y = ((y1 * a) >> 14) - y2;
            const int64_t z = ((y * a) >> 14) - y1;
            buffer[i] = mix(buffer[i], y, gain);
            buffer[i + 1] = mix(buffer[i + 1], z, gain);
            y2 = y;
            y1 = z;
        }
        if (i < count) {
            const int64_t y = ((y1 * a) >> 14) - y2;
            buffer[i] = mix(buffer[i], y, gain);
            y2 = y1;
            y1 = y;
        }
        s1 = static_cast<int16_t>(y1);
        s2 = static_cast<int16_t>(y2);
    }
};

// Both from the start of a tone over calls of several lengths, odd ones
// among them, adding into the same non-zero buffer contents.
bool chain_is_bit_exact() {
    Chain chain;
    setWaveParameter(kRate, kFrequency, kVolume);
    std::vector<int16_t> ours(kSamples), theirs(kSamples);
    bool start = true;
    for (uint32_t count : {kSamples, 1u, 7u, 1000u, kSamples, 4095u, kSamples}) {
        for (uint32_t i = 0; i < count; ++i) ours[i] = theirs[i] = static_cast<int16_t>(i * 37);
        getWaveSamples(theirs.data(), count, start ? WAVE_CMD_START : WAVE_CMD_CONTINUE);
        chain.run(ours.data(), count);
        start = false;
        if (!std::equal(ours.begin(), ours.begin() + count, theirs.begin())) return false;
    }
    return true;
}

// Counters "tone_ns" and "chain_ns": ns per sample of each, over alternate
// windows, the order swapped every window.
void BM_ToneVsChain(benchmark::State &state) {
    if (!chain_is_bit_exact()) {
        state.SkipWithError("the chain's samples differ from getWaveSamples'");
        return;
    }
    setWaveParameter(kRate, kFrequency, kVolume);
    Chain chain;
    std::vector<int16_t> tone_buffer(kSamples, 0), chain_buffer(kSamples, 0);
    getWaveSamples(tone_buffer.data(), kSamples, WAVE_CMD_START);
    const auto tone_window = [&] {
        const double start = bench_now_ns();
        for (int b = 0; b < kWindowBuffers; ++b) {
            getWaveSamples(tone_buffer.data(), kSamples, WAVE_CMD_CONTINUE);
            benchmark::DoNotOptimize(tone_buffer.data());
            benchmark::ClobberMemory();
        }
        return bench_now_ns() - start;
    };
    const auto chain_window = [&] {
        const double start = bench_now_ns();
        for (int b = 0; b < kWindowBuffers; ++b) {
            chain.run(chain_buffer.data(), kSamples);
            benchmark::DoNotOptimize(chain_buffer.data());
            benchmark::ClobberMemory();
        }
        return bench_now_ns() - start;
    };
    double tone = 0, bare = 0;
    time_alternately(state, tone_window, chain_window, &tone, &bare);
    const double samples = static_cast<double>(state.iterations()) * kWindowBuffers * kSamples;
    state.counters["tone_ns"] = tone / samples;
    state.counters["chain_ns"] = bare / samples;
}
BENCHMARK(BM_ToneVsChain);

void BM_ToneGetWaveSamples(benchmark::State &state) {
    setWaveParameter(kRate, kFrequency, kVolume);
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
    const double w = static_cast<double>(kFrequency) / kRate * kTwoPi;
    std::vector<int16_t> buffer(kSamples, 0);
    double phase = 0.0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kSamples; ++i) {
            phase += w;
            if (phase >= kTwoPi) phase -= kTwoPi;
            const double v = amplitude * std::sin(phase);
            buffer[i] = static_cast<int16_t>(buffer[i] + static_cast<int16_t>(v));
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    per_sample(state);
}
BENCHMARK(BM_ToneSinPerSample);

}  // namespace

AET_BENCH_COMPARE("tone: getWaveSamples vs its bare chain, bit-exact (ns/sample)",
                  "BM_ToneVsChain#tone_ns", "BM_ToneVsChain#chain_ns", 1.1);
AET_BENCH_INFORM("tone: getWaveSamples vs sin() per sample (s/sample)",
                 "BM_ToneGetWaveSamples#per_sample", "BM_ToneSinPerSample#per_sample");
