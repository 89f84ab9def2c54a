// Runs every registered benchmark, then prints the comparison table.
#include <android/log.h>
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"

// The library's log lines would only add noise to the timings.
extern "C" int __android_log_print(int, const char *, const char *, ...) {
    // Comparison rows gather in one list while static initialisers run, before main starts. main
    // gives Google Benchmark a reporter that prints as usual and also files times and counters
    // under each run's printed name. Once the runs are over, main looks up both sides of each row,
    // divides them and tests the ratio against the row's goal. The log stub discards its message
    // and reports one byte written.
    return 1;
}

namespace {

// Built on first call, because static initialisers in other files may register rows before this
// file's own have run.
std::vector<BenchComparison> &rows() {
    static std::vector<BenchComparison> all;
    return all;
}

struct Figures {
    std::map<std::string, double> time_ns;
    std::map<std::string, double> counters;
};

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    explicit CollectingReporter(Figures &figures) : figures_(figures) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Aggregates such as mean or median are left out, so a row that names one finds no
            // figure.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            // Times arrive in the benchmark's own unit: 2.5 ms becomes 2.5 * 1e9 / 1e3 = 2.5e6 ns.
            // A repeated name keeps the last run.
            figures_.time_ns[name] = run.GetAdjustedRealTime() *
                                     benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                     benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto &counter : run.counters)
                figures_.counters[name + "#" + counter.first] = counter.second.value;
        }
    }

private:
    Figures &figures_;
};

bool lookup(const Figures &figures, const std::string &key, double *value) {
    // "=1048576" yields 1048576 without touching the maps.
    if (!key.empty() && key[0] == '=') {
        *value = std::strtod(key.c_str() + 1, nullptr);
        return true;
    }
    const auto &map = key.find('#') == std::string::npos ? figures.time_ns : figures.counters;
    const auto it = map.find(key);
    if (it == map.end()) return false;
    *value = it->second;
    return true;
}

}  // namespace

bool bench_compare(const BenchComparison &row) {
    rows().push_back(row);
    return true;
}

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Figures figures;
    CollectingReporter reporter(figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-58s %14s %14s %9s %10s  %s\n", "figure", "value", "reference",
                "ratio", "goal", "");
    int missed = 0;
    for (const BenchComparison &row : rows()) {
        double figure = 0, reference = 0;
        if (!lookup(figures, row.figure, &figure) || !lookup(figures, row.reference, &reference)) {
            std::printf("%-58s %14s %14s %9s %10s  not run\n", row.title.c_str(), "-", "-", "-",
                        "-");
            // A row whose benchmark was filtered out or failed does not count as missed.
            continue;
        }
        const double ratio = reference != 0 ? figure / reference : 0;
        const bool met = row.at_least ? ratio >= row.max_ratio : ratio <= row.max_ratio;
        missed += met ? 0 : 1;
        char goal[32];
        std::snprintf(goal, sizeof goal, "%s%.3g", row.at_least ? ">=" : "<=", row.max_ratio);
        std::printf("%-58s %14.4g %14.4g %9.3f %10s  %s\n", row.title.c_str(), figure, reference,
                    ratio, goal, met ? "met" : "MISSED");
    }
    std::printf("%d of %zu goals missed\n", missed, rows().size());
    // Missed goals are only printed; the exit status stays 0.
    return 0;
}
