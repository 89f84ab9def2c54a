// The test suite's own time: the wall time of the last `make test` that
// passed, as the Makefile recorded it (milliseconds, "fresh" when build/ did
// not exist before, the time it ended), beside the goal of three minutes.
// No record: the row says so.
#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <string>

#include "bench_support.h"

namespace {

struct Record {
    bool found = false;
    double wall_ms = 0;
    std::string kind;
    long long ended = 0;
};

Record read_record() {
    Record r;
    std::ifstream in(AET_MAKE_TEST_WALL_FILE);
    r.found = static_cast<bool>(in >> r.wall_ms >> r.kind >> r.ended) && r.wall_ms > 0;
    return r;
}

void BM_MakeTestWall(benchmark::State &state, Record r) {
    for (auto _ : state) {
    }
    if (!r.found)
        return state.SkipWithError("not measured: no record of a passing make test (" AET_MAKE_TEST_WALL_FILE ")");
    state.counters["wall_s"] = r.wall_ms / 1000.0;
    state.counters["age_h"] = (static_cast<double>(std::time(nullptr)) - r.ended) / 3600.0;
}

const bool registered = [] {
    const Record r = read_record();
    const std::string name =
        "BM_MakeTestWall" + std::string(r.found ? "/" + r.kind : "");
    benchmark::RegisterBenchmark(name.c_str(), BM_MakeTestWall, r)->Iterations(1)->Repetitions(1);
    const std::string title = std::string("make test wall (s), last passing run") +
                              (!r.found            ? ""
                               : r.kind == "fresh" ? ", fresh clone"
                                                   : ", build/ was there") +
                              " / 180 s";
    bench_compare({title, name + "/iterations:1#wall_s", "=180", 1.0});
    return true;
}();

}  // namespace
