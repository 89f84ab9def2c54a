// The test suite's own time: the wall time of the last `make test` that
// passed, in whole seconds, as the Makefile recorded it in
// build/make-test-seconds, beside the goal of three minutes. No record: the
// row says so.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench_support.h"

namespace {

// Seconds of the last passing run, or a negative value when none is recorded.
double recorded_seconds() {
    std::ifstream in(AET_MAKE_TEST_SECONDS_FILE);
    double seconds = -1;
    return in >> seconds && seconds > 0 ? seconds : -1;
}

void BM_MakeTestWall(benchmark::State &state) {
    for (auto _ : state) {
    }
    const double seconds = recorded_seconds();
    if (seconds < 0)
        return state.SkipWithError(
            "not measured: no record of a passing make test (" AET_MAKE_TEST_SECONDS_FILE ")");
    state.counters["wall_s"] = seconds;
}
BENCHMARK(BM_MakeTestWall)->Iterations(1)->Repetitions(1);

}  // namespace

AET_BENCH_COMPARE("make test wall (s), last passing run / 180 s",
                  "BM_MakeTestWall/iterations:1#wall_s", "=180", 1.0);
