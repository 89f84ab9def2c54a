// Level meter: trackMaxAmplitude and the capture worker's fold beside a
// read-only pass over the same buffer, at buffer sizes that live in L1 (one
// stream buffer, 4096 stereo frames), in L2 and in DRAM, each at a 64-byte
// aligned address and one sample past it. The two run in alternate windows
// of the same benchmark, so a change of clock or a neighbour's load falls
// on both.
//
// The floor is the largest magnitude in a read-only pass written for
// the vector unit: the highest and the lowest sample over 16-byte loads,
// four independent accumulator pairs. A plain loop is no floor here: for the
// baseline x86-64 instruction set GCC leaves a loop on |x| scalar (about ten
// times slower than the meter), and a loop over the extremes with one pair
// of accumulators is bound by their latency (a third of the meter's speed).
// A bare read, an OR of every sample over independent lanes, is shown beside
// it without a goal: what merely loading the buffer costs.
#include <audio_engineer_test.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engines/capture_worker.h"

namespace {

using Lanes = int16_t __attribute__((vector_size(16)));
constexpr size_t kLaneCount = sizeof(Lanes) / sizeof(int16_t);

// Not inlined on purpose: inlined into the timing loop, GCC keeps the
// accumulators in memory and the pass runs four times slower.
__attribute__((noinline)) int32_t vector_max_abs(const int16_t *samples, size_t count) {
    Lanes high[4] = {}, low[4] = {};
    size_t i = 0;
    for (; i + 4 * kLaneCount <= count; i += 4 * kLaneCount) {
        for (size_t k = 0; k < 4; ++k) {
            Lanes v;
            std::memcpy(&v, samples + i + k * kLaneCount, sizeof v);  // any alignment
            high[k] = high[k] > v ? high[k] : v;
            low[k] = low[k] < v ? low[k] : v;
        }
    }
    int16_t h = 0, l = 0;
    for (size_t k = 0; k < 4; ++k)
        for (size_t j = 0; j < kLaneCount; ++j) {
            h = std::max(h, high[k][j]);
            l = std::min(l, low[k][j]);
        }
    for (; i < count; ++i) {
        h = std::max(h, samples[i]);
        l = std::min(l, samples[i]);
    }
    return std::min<int32_t>(std::max<int32_t>(h, -l), INT16_MAX);
}

__attribute__((noinline)) int32_t bare_read(const int16_t *samples, size_t count) {
    constexpr size_t kLanes = 64;
    uint16_t lanes[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (size_t j = 0; j < kLanes; ++j) lanes[j] |= static_cast<uint16_t>(samples[i + j]);
    uint16_t all = 0;
    for (size_t j = 0; j < kLanes; ++j) all |= lanes[j];
    for (; i < count; ++i) all |= static_cast<uint16_t>(samples[i]);
    return all;
}

enum class Input { silence, tone, ramp };

void fill(int16_t *samples, size_t count, Input kind) {
    for (size_t i = 0; i < count; ++i) {
        if (kind == Input::tone)  // 1 kHz at 44100 Hz, the same on both channels
            samples[i] = static_cast<int16_t>(
                20000.0 * std::sin(static_cast<double>(i / 2) * 6.283185307179586 * 1000.0 / 44100.0));
        else if (kind == Input::ramp)  // rising to full scale (a buffer in L1 does not wrap)
            samples[i] = static_cast<int16_t>(std::min<size_t>(i * 4, INT16_MAX));
        else
            samples[i] = 0;
    }
}

using Reference = int32_t (*)(const int16_t *, size_t);

struct Case {
    const char *name;
    bool worker_fold;  // the capture worker's fold instead of trackMaxAmplitude
    Input input;
    size_t bytes;
    size_t offset;  // bytes past a 64-byte boundary
    Reference reference;
};

// Counters "meter_ns" and "reference_ns": ns per sample of each, over
// alternate windows of about 1 MiB of samples (one pass of a larger
// buffer), the order swapped every window.
void BM_LevelMeter(benchmark::State &state, Case c) {
    const size_t count = c.bytes / sizeof(int16_t);
    std::unique_ptr<int16_t[]> arena(new int16_t[count + 64]);
    const auto base = reinterpret_cast<uintptr_t>(arena.get());
    int16_t *samples = reinterpret_cast<int16_t *>(((base + 63) & ~uintptr_t{63}) + c.offset);
    fill(samples, count, c.input);
    const size_t passes = std::max<size_t>(1, (size_t{1} << 20) / c.bytes);
    const auto meter_window = [&] {
        const double start = bench_now_ns();
        for (size_t p = 0; p < passes; ++p) {
            // Each buffer starts a fresh measurement, so the ramp raises the
            // peak on every buffer.
            mMaxAmplitude.store(0, std::memory_order_relaxed);
            if (c.worker_fold)
                fold_max_amplitude(samples, count);
            else
                trackMaxAmplitude(samples, static_cast<int32_t>(count));
            benchmark::ClobberMemory();
        }
        return bench_now_ns() - start;
    };
    const auto reference_window = [&] {
        const double start = bench_now_ns();
        for (size_t p = 0; p < passes; ++p) {
            benchmark::DoNotOptimize(c.reference(samples, count));
            benchmark::ClobberMemory();
        }
        return bench_now_ns() - start;
    };
    double meter = 0, reference = 0;
    time_alternately(state, meter_window, reference_window, &meter, &reference);
    const double samples_done = static_cast<double>(state.iterations()) * passes * count;
    state.counters["meter_ns"] = meter / samples_done;
    state.counters["reference_ns"] = reference / samples_done;
}

constexpr size_t kL1 = 4096 * 2 * sizeof(int16_t);  // one stream buffer, 16 KiB
constexpr size_t kL2 = 512 * 1024;
constexpr size_t kDram = 64 * 1024 * 1024;  // past the last-level cache

const Case kCases[] = {
    {"track/tone/L1_16KiB/aligned", false, Input::tone, kL1, 0, vector_max_abs},
    {"track/tone/L1_16KiB/plus_2B", false, Input::tone, kL1, 2, vector_max_abs},
    {"track/silence/L1_16KiB/aligned", false, Input::silence, kL1, 0, vector_max_abs},
    {"track/ramp/L1_16KiB/aligned", false, Input::ramp, kL1, 0, vector_max_abs},
    {"fold/tone/L1_16KiB/aligned", true, Input::tone, kL1, 0, vector_max_abs},
    {"fold/ramp/L1_16KiB/plus_2B", true, Input::ramp, kL1, 2, vector_max_abs},
    {"track/tone/L2_512KiB/aligned", false, Input::tone, kL2, 0, vector_max_abs},
    {"track/tone/L2_512KiB/plus_2B", false, Input::tone, kL2, 2, vector_max_abs},
    {"track/tone/DRAM_64MiB/aligned", false, Input::tone, kDram, 0, vector_max_abs},
    {"track/tone/DRAM_64MiB/plus_2B", false, Input::tone, kDram, 2, vector_max_abs},
    {"track/tone/L1_16KiB/aligned", false, Input::tone, kL1, 0, bare_read},
    {"track/tone/DRAM_64MiB/aligned", false, Input::tone, kDram, 0, bare_read},
};

std::string name_of(const Case &c) {
    return std::string("BM_LevelMeter/") + c.name + (c.reference == bare_read ? "/vs_bare_read" : "");
}

const bool registered = [] {
    for (const Case &c : kCases) {
        benchmark::RegisterBenchmark(name_of(c).c_str(), BM_LevelMeter, c);
        const std::string key = name_of(c) + "#";
        const std::string title = std::string("level: ") + c.name;
        if (c.reference == bare_read) {
            bench_compare({title + " vs bare read (ns/sample)", key + "meter_ns", key + "reference_ns", 0,
                           false, true});
        } else {
            const double goal = c.bytes == kDram ? 1.1 : 1.3;  // DRAM, or a cache
            bench_compare({title + " vs read-only floor (ns/sample)", key + "meter_ns", key + "reference_ns", goal});
        }
    }
    return true;
}();

}  // namespace
