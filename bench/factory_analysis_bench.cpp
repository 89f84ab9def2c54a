// The factory run's analysis beside the run: a default run of aet factory
// (paced streams at the default pace) as the reference, and the analysis
// the station makes of such a run's signals, replayed on the WAV files it
// saved: each signal's fundamental and distortion (twice: what it sounds
// like, then its THD, THD+N and SNR), the crosstalk spectra of the four
// outputs beside it, an echo's onset, the sweep's steps. Goal: the analysis
// adds at most 20 % to the run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "factory/analysis.h"
#include "kit/measure.h"
#include "kit/wav.h"

namespace {

using namespace factory::analysis;

struct Saved {
    std::string name;
    unsigned rate;
    std::vector<int16_t> samples;  // one channel
};

// Runs the default factory run into `folder`; false if aet failed to run.
bool run_factory(const std::string &folder) {
    const std::string command = std::string("'") + AET_TOOL_PATH + "' --report '" + folder +
                                "' factory > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

const std::string &run_folder() {
    static const std::string folder = [] {
        std::string dir = "/tmp/aet_factory_bench_XXXXXX";
        if (!mkdtemp(dir.data())) std::abort();
        return dir;
    }();
    return folder;
}

std::vector<Saved> saved_signals() {
    std::vector<Saved> out;
    DIR *d = opendir(run_folder().c_str());
    if (!d) return out;
    for (dirent *e; (e = readdir(d));) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".wav") != 0) continue;
        WavFile file;
        std::string error;
        if (!wav_read(run_folder() + "/" + name, &file, &error) || file.format.channels == 0) continue;
        const std::vector<int16_t> all = samples_s16(file.data);
        for (unsigned c = 0; c < file.format.channels; ++c)
            out.push_back({name, file.format.rate, channel_of(all, file.format.channels, c)});
    }
    closedir(d);
    return out;
}

void BM_FactoryRun(benchmark::State &state) {
    for (auto _ : state)
        if (!run_factory(run_folder())) state.SkipWithError("aet factory did not run");
}
BENCHMARK(BM_FactoryRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FactoryRunAnalysis(benchmark::State &state) {
    if (access((run_folder() + "/report.json").c_str(), F_OK) != 0 && !run_factory(run_folder())) {
        state.SkipWithError("aet factory did not run");
        return;
    }
    const std::vector<Saved> signals = saved_signals();
    if (signals.empty()) {
        state.SkipWithError("the run saved no WAV files");
        return;
    }
    for (auto _ : state) {
        for (const Saved &s : signals) {
            for (int pass = 0; pass < 2; ++pass) {
                const Spectrum analysed = spectrum(s.samples, s.rate);
                benchmark::DoNotOptimize(distortion(analysed, fundamental(analysed)));
            }
            const std::vector<int16_t> silence(s.samples.size(), 0);
            for (int other = 0; other < 4; ++other) benchmark::DoNotOptimize(spectrum(silence, s.rate).tone_power(1000));
            const Tone t = fundamental(s.samples, s.rate);
            benchmark::DoNotOptimize(tone_onset(to_unit(s.samples), s.rate, t.frequency_hz, s.samples.size() / 2));
            benchmark::DoNotOptimize(phase_deg(to_unit(s.samples), s.rate, t.frequency_hz));
            if (s.name.find("response") != std::string::npos)
                for (size_t at = 0; at + 2048 <= s.samples.size(); at += 4096) {
                    const std::vector<int16_t> step(s.samples.begin() + at, s.samples.begin() + at + 2048);
                    benchmark::DoNotOptimize(spectrum(step, s.rate).tone_power(1000));
                }
        }
    }
    state.counters["signals"] = static_cast<double>(signals.size());
}
BENCHMARK(BM_FactoryRunAnalysis)->Unit(benchmark::kMillisecond)->UseRealTime();

// The run as a station makes it, start to exit, beside its goal.
AET_BENCH_COMPARE("factory run, default pacing (ns wall) / 0.15 s",
                  "BM_FactoryRun/iterations:1/real_time", "=1.5e8", 1.0);
AET_BENCH_COMPARE("factory analysis / default factory run", "BM_FactoryRunAnalysis/real_time",
                  "BM_FactoryRun/iterations:1/real_time", 0.2);

}  // namespace
