// Peak resident memory of a front-end-like session: every test of the
// library in turn, round after round, for ten minutes of paced audio
// (AET_BENCH_MEMORY_MINUTES, at AET_BENCH_MEMORY_SPEED times real time).
// The peak is sampled at the end of each minute of audio; the figure is its
// growth after the first minute. The library's own buffers are one stream
// buffer per running worker, and the simulated card bounds what it keeps for
// observation (its own count of those bytes is sampled beside the peak), so
// the peak should stay flat. The card's stream records are bounded too: a
// second benchmark opens 4096 streams and then 36864 more, and neither the
// card's holdings nor the peak may grow between the two.
#include <audio_engineer_test.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "paced_support.h"

namespace {

double minutes() { return paced::env_double("AET_BENCH_MEMORY_MINUTES", 10.0); }
double speed() { return paced::env_double("AET_BENCH_MEMORY_SPEED", 60.0); }

// Audio time each test runs per round.
constexpr double kStepSeconds = 2.0;
// The front end polls the microphone level this often (audio time).
constexpr double kPollSeconds = 0.5;
constexpr unsigned kMicRate = 44100;

// A field of /proc/self/status ("VmHWM", "VmRSS") in bytes, or -1.
long long status_bytes(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long kib = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kib = std::strtoll(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib < 0 ? -1 : kib * 1024;
}

// Starts a new peak from the current resident size (Linux: "5" to
// clear_refs resets VmHWM), so what earlier benchmarks left behind is no
// peak of this session. Freed heap pages are given back first: growth into
// them must show.
bool restart_peak() {
    malloc_trim(0);
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Stream records the card holds (it drops the oldest closed ones).
size_t held_records() {
    size_t held = 0;
    simcard_stream s{};
    for (size_t i = simcard_stream_first(); i < simcard_stream_count(); ++i)
        held += simcard_stream_get(i, &s) == 0;
    return held;
}

// What the simulated card holds for observation: its own count of the
// bytes it keeps (played data, output windows, journal entries, stream
// records), and how much of what it was given it still holds.
void print_card_holdings() {
    const size_t streams = simcard_stream_count();
    const size_t streams_held = held_records();
    const size_t journal = simcard_journal_size();
    const size_t journal_held = journal - simcard_journal_first();
    size_t output_frames = 0, output_held = 0;
    for (int o = 0; o < SIMCARD_OUTPUT_COUNT; ++o) {
        const size_t frames = simcard_output_frames(paced::kCard, o);
        output_frames += frames;
        output_held += frames - simcard_output_first(paced::kCard, o);
    }
    std::fprintf(stderr,
                 "  the card holds %.2f MiB now (played data, output windows, journal, "
                 "stream records): %zu of %zu journal entries, %zu of %zu output frames, "
                 "%zu of %zu stream records\n",
                 simcard_retained_bytes() / 1048576.0, journal_held, journal, output_held,
                 output_frames, streams_held, streams);
}

// One test as the front end drives it: a start and a stop command, and the
// stream that shows its progress (none for the echo test, whose loopback
// streams carry no data through the host).
struct Step {
    std::function<void()> start;
    std::function<void()> stop;
    int device;  // -1: no stream to follow
    bool capture;
    unsigned rate;
    bool poll_level;
};

// At the end of a minute of audio: the peak resident size so far, and what
// the simulated card holds for observation then.
struct Sample {
    long long peak;
    size_t card;
};

// What the simulated card may keep while the session runs.
enum class CardRecords {
    as_is,             // its defaults, as a front end leaves them
    no_audio,          // retain limit 0: no played bytes, no output windows
    reset_each_round,  // everything dropped between rounds: the library alone
};

class Session {
public:
    explicit Session(CardRecords records) : records_(records) {}

    bool prepare() {
        if (!paced::make_storage_folders()) return false;
        if (!paced::write_tone_wav(paced::storage("spk.wav"), 48000, 2, kStepSeconds + 2))
            return false;
        const std::string file = paced::storage("bench_session_file.wav");
        if (!paced::write_tone_wav(file, 48000, 1, 3.0)) return false;
        fd_ = open(file.c_str(), O_RDONLY);
        if (fd_ < 0) return false;
        file_bytes_ = lseek(fd_, 0, SEEK_END);
        configure_card();
        return true;
    }

    ~Session() {
        if (fd_ >= 0) close(fd_);
    }

    // Runs the session; takes a sample at the end of each minute of audio.
    bool run(std::vector<Sample> *samples, int *rounds) {
        const double total = minutes() * 60.0;
        double audio = 0;
        double next_sample = 60.0;
        const std::vector<Step> steps = round_steps();
        while (audio < total) {
            for (const Step &step : steps) {
                if (!run_step(step)) return false;
                audio += kStepSeconds;
                while (audio >= next_sample - 1e-9 && next_sample <= total + 1e-9) {
                    samples->push_back({status_bytes("VmHWM"), simcard_retained_bytes()});
                    next_sample += 60.0;
                }
                if (audio >= total) break;
            }
            ++*rounds;
            if (records_ == CardRecords::reset_each_round) {
                // Nothing runs between rounds: the card may drop its records.
                simcard_reset();
                configure_card();
            }
        }
        return true;
    }

private:
    void configure_card() {
        simcard_set_speed(speed());
        if (records_ == CardRecords::no_audio) simcard_set_retain_limit(0);
        simcard_source_tone(paced::kCard, 0, 1000.0, 0.5);
        simcard_source_tone(paced::kCard, 31, 1000.0, 0.5);
    }

    std::vector<Step> round_steps() {
        std::vector<Step> steps;
        for (const char *mic : {"main", "sec", "nsmic", "hsmic", "hsmic_spk", "main_spk", "hs_hp"})
            steps.push_back(
                {[mic] { echoTest(mic); }, [] { echoTest("false"); }, -1, false, 0, false});
        for (const char *mic : {"main", "sec", "nsmic"})
            steps.push_back(
                {[mic] { micTest(mic); }, [] { micTest("false"); }, 0, true, kMicRate, true});
        for (const char *value : {"receiver_test_handset", "receiver_test_headset"})
            steps.push_back({[value] { receiverTest(value); }, [] { receiverTest("false"); }, 0,
                             false, 48000, false});
        steps.push_back({[] { speakerTest("speaker_test"); }, [] { speakerTest("false"); }, 0,
                         false, 48000, false});
        steps.push_back({[this] {
                             setFd(fd_, 0, file_bytes_);
                             receiverTest("receiver_test_handset");
                         },
                         [] { receiverTest("false"); }, 0, false, 48000, false});
        steps.push_back({[] { receiverTest("ultraReceiverplaybackTest=true"); },
                         [] { receiverTest("ultraReceiverplaybackTest=false"); }, 0, false, 48000,
                         false});
        steps.push_back({[] { micTest("ultraMicRecordTest=true"); },
                         [] { micTest("ultraMicRecordTest=false"); }, 0, true, 96000, false});
        for (const char *value : {"MicSealTest=ThreeMic", "MicSealTest=DualMic"})
            steps.push_back({[value] { micTest(value); }, [] { micTest("MicSealTest=false"); }, 0,
                             true, 48000, false});
        return steps;
    }

    bool run_step(const Step &step) {
        step.start();
        bool ok = true;
        if (step.device < 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(kStepSeconds / speed()));
        } else {
            const double chunk = step.poll_level ? kPollSeconds : kStepSeconds;
            const auto per_chunk = static_cast<unsigned long long>(
                std::ceil(chunk * step.rate / paced::kBufferFrames));
            unsigned long long target = paced::transfers(step.device, step.capture);
            for (double done = 0; ok && done < kStepSeconds - 1e-9; done += chunk) {
                target += per_chunk;
                ok = paced::wait_transfers(step.device, step.capture, target);
                if (step.poll_level) getMaxAmplitude();
            }
        }
        if (!ok) paced::release_blocked_streams();
        step.stop();
        return ok;
    }

    const CardRecords records_;
    int fd_ = -1;
    off_t file_bytes_ = 0;
};

void BM_MemorySession(benchmark::State &state, CardRecords records, const char *what) {
    paced::PacedCard card(speed());
    Session session(records);
    if (!session.prepare()) {
        state.SkipWithError("cannot prepare the card or the storage root");
        return;
    }
    std::vector<Sample> samples;
    int rounds = 0;
    for (auto _ : state) {
        if (!restart_peak()) {
            state.SkipWithError("cannot reset the peak resident size");
            return;
        }
        if (!session.run(&samples, &rounds)) {
            state.SkipWithError("a stream stopped moving");
            return;
        }
    }
    if (samples.empty()) return;
    std::fprintf(stderr, "memory session, %s, MiB at the end of each minute of audio:\n", what);
    std::fprintf(stderr, "  peak resident:");
    for (const Sample &s : samples) std::fprintf(stderr, " %.2f", s.peak / 1048576.0);
    std::fprintf(stderr, "\n  held by the card:");
    for (const Sample &s : samples) std::fprintf(stderr, " %.2f", s.card / 1048576.0);
    std::fprintf(stderr, "\n");
    // After the last round the reset has dropped everything: nothing to show.
    if (records != CardRecords::reset_each_round) print_card_holdings();
    state.counters["rounds"] = rounds;
    state.counters["peak_minute1_bytes"] = static_cast<double>(samples.front().peak);
    state.counters["peak_end_bytes"] = static_cast<double>(samples.back().peak);
    state.counters["growth_bytes"] =
        static_cast<double>(samples.back().peak - samples.front().peak);
    state.counters["card_minute1_bytes"] = static_cast<double>(samples.front().card);
    state.counters["card_end_bytes"] = static_cast<double>(samples.back().card);
    state.counters["card_growth_bytes"] =
        static_cast<double>(samples.back().card) - static_cast<double>(samples.front().card);
}

#define AET_MEMORY_RUN(name, records, what)                               \
    BENCHMARK_CAPTURE(BM_MemorySession, name, CardRecords::records, what) \
        ->Iterations(1)                                                   \
        ->Repetitions(3)                                                  \
        ->Unit(benchmark::kMillisecond)                                   \
        ->UseRealTime()

AET_MEMORY_RUN(card_as_is, as_is, "card as it is");
AET_MEMORY_RUN(card_keeps_no_audio, no_audio, "card keeps no audio");
AET_MEMORY_RUN(card_reset_each_round, reset_each_round, "card reset each round");

// Growth of the peak after the first minute, beside the goal of 1 MiB. The
// first row is the session as a front end runs it; the other two take the
// simulated card's records out step by step, down to what the library (and
// the process around it) holds.
#define AET_MEMORY_ROW(title, name)                                                           \
    AET_BENCH_COMPARE(title, "BM_MemorySession/" name "/iterations:1/real_time#growth_bytes", \
                      "=1048576", 1.0)

AET_MEMORY_ROW("memory: peak RSS growth after minute 1, session", "card_as_is");
AET_BENCH_COMPARE("  of it, what the card holds: growth after minute 1",
                  "BM_MemorySession/card_as_is/iterations:1/real_time#card_growth_bytes",
                  "=1048576", 1.0);
AET_MEMORY_ROW("memory: same, card keeps no audio", "card_keeps_no_audio");
AET_MEMORY_ROW("memory: same, card records dropped each round", "card_reset_each_round");

// A session of any length: streams opened and closed, the card's holdings
// and the peak resident size after N of them and again after 10 N. The
// card keeps a bounded number of stream records, so neither may grow.
constexpr size_t kRecordSession = 4096;

void open_and_close_streams(size_t n) {
    pcm_config c = paced::stream_config(2, 48000);
    for (size_t i = 0; i < n; ++i) pcm_close(pcm_open(paced::kCard, 0, PCM_OUT, &c));
}

void BM_StreamRecords(benchmark::State &state) {
    size_t card_n = 0, card_10n = 0;
    long long peak_n = 0, peak_10n = 0;
    for (auto _ : state) {
        simcard_reset();
        open_and_close_streams(kRecordSession);
        card_n = simcard_retained_bytes();
        if (!restart_peak()) {
            state.SkipWithError("cannot reset the peak resident size");
            return;
        }
        peak_n = status_bytes("VmHWM");
        open_and_close_streams(9 * kRecordSession);
        card_10n = simcard_retained_bytes();
        peak_10n = status_bytes("VmHWM");
    }
    std::fprintf(stderr,
                 "stream records: after %zu streams the card holds %zu bytes, after %zu "
                 "%zu bytes; %zu records held; peak resident %.2f -> %.2f MiB\n",
                 kRecordSession, card_n, 10 * kRecordSession, card_10n, held_records(),
                 peak_n / 1048576.0,
                 peak_10n / 1048576.0);
    simcard_reset();
    state.counters["card_n_bytes"] = static_cast<double>(card_n);
    state.counters["card_10n_bytes"] = static_cast<double>(card_10n);
    state.counters["peak_growth_bytes"] = static_cast<double>(peak_10n - peak_n);
}
BENCHMARK(BM_StreamRecords)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

AET_BENCH_COMPARE("memory: card holdings after 10N streams / after N (N=4096)",
                  "BM_StreamRecords/iterations:1/real_time#card_10n_bytes",
                  "BM_StreamRecords/iterations:1/real_time#card_n_bytes", 1.0);
AET_BENCH_COMPARE("memory: peak RSS growth from N to 10N streams",
                  "BM_StreamRecords/iterations:1/real_time#peak_growth_bytes", "=1048576", 0.25);

}  // namespace
