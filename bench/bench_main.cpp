// Runs every registered benchmark, several repetitions each, then prints the
// comparison table: per row the medians, the ratio's median, its spread over
// the repetitions and the worst repetition, which alone decides the verdict.
#include <android/log.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// Repetitions of each benchmark unless the command line or the benchmark
// itself says otherwise.
constexpr int kDefaultRepetitions = 5;

// Built on first call, because static initialisers in other files may register rows before this
// file's own have run.
std::vector<BenchComparison> &rows() {
    static std::vector<BenchComparison> all;
    return all;
}

// Every repetition's figures, by benchmark name (and "name#counter").
struct Figures {
    std::map<std::string, std::vector<double>> time_ns;
    std::map<std::string, std::vector<double>> counters;
    std::map<std::string, std::string> errors;  // the last error of a benchmark
    std::map<std::string, int> failed;          // repetitions that ended in one
};

// A benchmark's name without "/repeats:N" and "/min_time:T", which only a
// benchmark that sets its own count or length carries: rows name benchmarks
// alike either way.
std::string row_name(std::string name) {
    for (const std::string tag : {"/repeats:", "/min_time:"}) {
        const size_t at = name.find(tag);
        if (at == std::string::npos) continue;
        const size_t end = name.find('/', at + 1);
        name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return name;
}

// Collects each repetition; the console shows one line per benchmark (its
// median when it ran several times).
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    explicit CollectingReporter(Figures &figures) : figures_(figures) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> shown;
        for (const Run &run : runs) {
            const std::string name = row_name(run.benchmark_name());
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") shown.push_back(run);
                continue;
            }
            if (run.repetitions <= 1 || run.error_occurred) shown.push_back(run);
            if (run.error_occurred) {
                figures_.errors[name] = run.error_message;
                ++figures_.failed[name];
                continue;
            }
            figures_.time_ns[name].push_back(
                run.GetAdjustedRealTime() *
                benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                benchmark::GetTimeUnitMultiplier(run.time_unit));
            for (const auto &counter : run.counters)
                figures_.counters[name + "#" + counter.first].push_back(counter.second.value);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

private:
    Figures &figures_;
};

// The repetitions of `key`; false (with the reason in `why`) when there are
// none.
bool lookup(const Figures &figures, const std::string &key, std::vector<double> *values,
            std::string *why) {
    if (!key.empty() && key[0] == '=') {
        *values = {std::strtod(key.c_str() + 1, nullptr)};
        return true;
    }
    const bool counter = key.find('#') != std::string::npos;
    const auto &map = counter ? figures.counters : figures.time_ns;
    const auto it = map.find(key);
    if (it != map.end() && !it->second.empty()) {
        *values = it->second;
        return true;
    }
    const auto error = figures.errors.find(key.substr(0, key.find('#')));
    *why = error != figures.errors.end() ? error->second : "not run";
    return false;
}

// Repetitions of the benchmark behind `key` that failed, with the last
// failure's message in `why`.
int failures(const Figures &figures, const std::string &key, std::string *why) {
    const std::string name = key.substr(0, key.find('#'));
    const auto it = figures.failed.find(name);
    if (it == figures.failed.end()) return 0;
    *why = figures.errors.at(name);
    return it->second;
}

// One ratio per repetition: repetition i of the figure over repetition i of
// the reference; a side measured once stands beside every repetition of the
// other; counts that differ otherwise pair each figure with the reference's
// median.
std::vector<double> ratios(const std::vector<double> &figure, const std::vector<double> &reference) {
    const bool paired = figure.size() == reference.size() || figure.size() == 1;
    const double reference_median = median(reference);
    std::vector<double> out;
    for (size_t i = 0; i < (paired ? std::max(figure.size(), reference.size()) : figure.size()); ++i) {
        const double f = figure[figure.size() == 1 ? 0 : i];
        const double r = reference.size() == 1 ? reference[0] : paired ? reference[i] : reference_median;
        out.push_back(r != 0 ? f / r : 0);
    }
    return out;
}

void add_default_repetitions(int *argc, char ***argv, std::vector<char *> *storage) {
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "--benchmark_repetitions", 23) == 0) return;
    static char flag[64];
    std::snprintf(flag, sizeof flag, "--benchmark_repetitions=%d", kDefaultRepetitions);
    storage->assign(*argv, *argv + *argc);
    storage->push_back(flag);
    storage->push_back(nullptr);
    *argc += 1;
    *argv = storage->data();
}

}  // namespace

bool bench_compare(const BenchComparison &row) {
    rows().push_back(row);
    return true;
}

int main(int argc, char **argv) {
    std::vector<char *> arguments;
    add_default_repetitions(&argc, &argv, &arguments);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Figures figures;
    CollectingReporter reporter(figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nEach row over its repetitions (n): the medians of figure and reference, the\n"
                "median ratio, its spread (lowest..highest) and the worst repetition, which\n"
                "alone decides the verdict.\n");
    std::printf("%-62s %10s %10s %3s %8s %17s %8s %8s  %s\n", "figure", "median", "reference", "n",
                "ratio", "spread", "worst", "goal", "");
    int missed = 0, goals = 0, unmeasured = 0;
    for (const BenchComparison &row : rows()) {
        goals += row.informative ? 0 : 1;
        std::vector<double> figure, reference;
        std::string why;
        if (!lookup(figures, row.figure, &figure, &why) ||
            !lookup(figures, row.reference, &reference, &why)) {
            std::printf("%-62s %10s %10s %3s %8s %17s %8s %8s  %s\n", row.title.c_str(), "-", "-",
                        "-", "-", "-", "-", "-", why.c_str());
            if (!row.informative) ++unmeasured;
            continue;
        }
        const std::vector<double> r = ratios(figure, reference);
        const auto [low, high] = std::minmax_element(r.begin(), r.end());
        const double worst = row.at_least ? *low : *high;
        char spread[40], goal[32] = "-";
        std::snprintf(spread, sizeof spread, "%.3f..%.3f", *low, *high);
        // A repetition that failed is one that did not meet the goal.
        const int failed = failures(figures, row.figure, &why) + failures(figures, row.reference, &why);
        std::string verdict = "(informative)";
        if (!row.informative) {
            const bool met = failed == 0 &&
                             (row.at_least ? worst >= row.max_ratio : worst <= row.max_ratio);
            missed += met ? 0 : 1;
            verdict = met ? "met" : "MISSED";
            std::snprintf(goal, sizeof goal, "%s%.3g", row.at_least ? ">=" : "<=", row.max_ratio);
        }
        if (failed > 0) verdict += ", " + std::to_string(failed) + " repetition(s) failed: " + why;
        std::printf("%-62s %10.4g %10.4g %3zu %8.3f %17s %8.3f %8s  %s\n", row.title.c_str(),
                    median(figure), median(reference), r.size(), median(r), spread, worst, goal,
                    verdict.c_str());
    }
    std::printf("%d of %d goals missed, %d not measured\n", missed, goals, unmeasured);
    return 0;
}
