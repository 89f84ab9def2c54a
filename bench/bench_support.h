// Shared by the benchmark programs: every figure is printed beside a
// reference measured in the same run, with the ratio and its goal, over
// several repetitions of each benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

// One row of the final table. `figure` and `reference` name benchmarks as
// Google Benchmark prints them ("BM_Tone/4096", without any "/repeats:N");
// "NAME#counter" takes that user counter instead of the real time per
// iteration, and "=VALUE" is a constant (a bound such as one
// stream buffer in ns). Each repetition gives a ratio figure / reference
// (repetition i of the figure with repetition i of the reference); the row
// prints their median and spread, and passes only when the worst of them is
// at most `max_ratio` (or, with `at_least`, at least `max_ratio`). An
// `informative` row has no goal and no verdict.
struct BenchComparison {
    std::string title;
    std::string figure;
    std::string reference;
    double max_ratio;
    bool at_least = false;
    bool informative = false;
};

// Registers a row; call from a static initialiser in a benchmark file.
bool bench_compare(const BenchComparison &row);

#define AET_BENCH_CONCAT2(a, b) a##b
#define AET_BENCH_CONCAT(a, b) AET_BENCH_CONCAT2(a, b)
#define AET_BENCH_COMPARE(...)                                                \
    static const bool AET_BENCH_CONCAT(aet_bench_row_, __COUNTER__) =         \
        bench_compare(BenchComparison{__VA_ARGS__})
// A row shown for what it tells, without a goal.
#define AET_BENCH_INFORM(title, figure, reference)                            \
    static const bool AET_BENCH_CONCAT(aet_bench_row_, __COUNTER__) =         \
        bench_compare(BenchComparison{title, figure, reference, 0, false, true})

// Sets counter `name` to the time per unit of work when each iteration does
// `units_per_iteration` units: seconds of the time the benchmark measures
// (CPU time, or real time under UseRealTime) per sample, chunk or second of
// audio. The console prints it scaled (ns, us).
inline void set_time_per_unit(benchmark::State &state, const char *name,
                              double units_per_iteration) {
    state.counters[name] = benchmark::Counter(
        units_per_iteration,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Steady-clock time in ns, for benchmarks that time alternate windows of a
// figure and its reference themselves.
inline double bench_now_ns() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The middle value of `v`, or the mean of the two middle ones.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `a` and `b` once each per iteration, the order swapped every
// iteration so that neither always meets the machine as the other left it.
// Each returns the ns it took; their sums go to *a_ns and *b_ns.
template <typename A, typename B>
void time_alternately(benchmark::State &state, A a, B b, double *a_ns, double *b_ns) {
    bool a_first = true;
    for (auto _ : state) {
        if (a_first) {
            *a_ns += a();
            *b_ns += b();
        } else {
            *b_ns += b();
            *a_ns += a();
        }
        a_first = !a_first;
    }
}
