// The factory run at instant speed (aet --speed 0 factory), run as a program
// the way a station runs it: over libsimcard, and over each real tinyalsa
// whose aet the build was given (AET_BENCH_TINYALSA_AETS, from make bench),
// which reaches the same card through the kernel interface.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

// One factory run; false when it could not run or a row failed.
bool run_factory(const std::string &aet, const std::string &out) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execl(aet.c_str(), aet.c_str(), "--speed", "0", "--out", out.c_str(), "factory",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_FactoryRunInstant(benchmark::State &state, const std::string &aet) {
    const std::string out = aet + ".bench-out";
    for (auto _ : state)
        if (!run_factory(aet, out)) return state.SkipWithError(("the factory run of " + aet + " failed").c_str());
}

// The aet programs of the builds over a real tinyalsa, "NAME=PATH,...".
std::vector<std::pair<std::string, std::string>> tinyalsa_aets() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string list = AET_BENCH_TINYALSA_AETS;
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(at, end - at);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        at = end + 1;
    }
    return out;
}

// One run per repetition: the spread is that of single runs, as a station
// sees them.
std::string printed(const std::string &row) { return row + "/iterations:1/real_time"; }

const bool registered = [] {
    benchmark::RegisterBenchmark("BM_FactoryRunInstant/libsimcard", BM_FactoryRunInstant,
                                 std::string(AET_TOOL_PATH))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    // No goal of its own: the station's run is the default one (the goal
    // row beside the factory analysis); this shows what instant mode costs.
    bench_compare({"factory run at instant speed, libsimcard (ns wall) / 0.15 s",
                   printed("BM_FactoryRunInstant/libsimcard"), "=1.5e8", 0, false, true});
    for (const auto &[name, aet] : tinyalsa_aets()) {
        const std::string row = "BM_FactoryRunInstant/" + name;
        benchmark::RegisterBenchmark(row.c_str(), BM_FactoryRunInstant, aet)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
        bench_compare({"factory run at instant speed over " + name + " against over libsimcard",
                       printed(row), printed("BM_FactoryRunInstant/libsimcard"), 2.0});
    }
    return true;
}();

}  // namespace
