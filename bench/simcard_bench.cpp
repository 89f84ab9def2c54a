// Cost of the simulated card's own transfers, in instant mode, for one
// stream buffer of the library (4096 frames): a pcm_write that the card
// keeps and carries to its outputs, and pcm_reads that render the card's
// signals. Each is reported as the share of one core it takes per second
// of audio, beside the goal of a whole worker (0.5%): the card is part of
// every worker's floor, so it may take a fifth of that at most.
//
// And a route switch as the library makes one when a test case starts and
// ends (mixer_en: mixer_open, the row's control writes, mixer_close),
// beside the same switch plus a read of every control's description
// through the mixer API at each open, which is what an open costs that
// copies the control table.
#include <audio_engineer_test.h>
#include <benchmark/benchmark.h>
#include <simcard.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "paced_support.h"
#include "routing/route_switch.h"

namespace {

constexpr unsigned kFrames = paced::kBufferFrames;
// Stream records and retained bytes pile up in the card; a reset now and
// then keeps the runs alike.
constexpr unsigned kTransfersPerReset = 256;

struct PcmCloser {
    void operator()(pcm *p) const { pcm_close(p); }
};
using PcmPtr = std::unique_ptr<pcm, PcmCloser>;

void set_control(mixer *m, const char *name, int value) {
    mixer_ctl *ctl = mixer_get_ctl_by_name(m, name);
    for (unsigned i = 0; ctl && i < mixer_ctl_get_num_values(ctl); ++i)
        mixer_ctl_set_value(ctl, i, value);
}

void set_item(mixer *m, const char *name, const char *item) {
    if (mixer_ctl *ctl = mixer_get_ctl_by_name(m, name)) mixer_ctl_set_enum_by_string(ctl, item);
}

enum class Setup { speaker_playback, three_mic_capture, tone_capture };

// The card after a reset, shaped for one kind of transfer.
void prepare(Setup setup) {
    simcard_reset();
    std::unique_ptr<mixer, void (*)(mixer *)> m(mixer_open(paced::kCard), mixer_close);
    if (!m) return;
    switch (setup) {
        case Setup::speaker_playback:
            // Both amplifiers take playback device 0.
            set_control(m.get(), "TERT_MI2S_RX Audio Mixer MultiMedia1", 1);
            break;
        case Setup::three_mic_capture:
            // DMIC1..3 through DEC0..2 onto three channels of capture device 0.
            set_item(m.get(), "TX_CDC_DMA_TX_3 Channels", "Three");
            set_control(m.get(), "MultiMedia1 Mixer TX_CDC_DMA_TX_3", 1);
            for (int k = 0; k < 3; ++k) {
                const std::string n = std::to_string(k);
                set_control(m.get(), ("TX_AIF1_CAP Mixer DEC" + n).c_str(), 1);
                set_item(m.get(), ("TX DMIC MUX" + n).c_str(), ("DMIC" + std::to_string(k + 1)).c_str());
            }
            break;
        case Setup::tone_capture:
            simcard_source_tone(paced::kCard, 0, 1000.0, 0.5);
            break;
    }
}

// Seconds of CPU per second of audio: the share of one core.
void core_share(benchmark::State &state, unsigned rate) {
    set_time_per_unit(state, "core_share", static_cast<double>(kFrames) / rate);
}

void BM_SimcardWrite(benchmark::State &state) {
    const unsigned channels = 2, rate = 48000;
    pcm_config c = paced::stream_config(channels, rate);
    const std::vector<int16_t> buffer =
        paced::tone_samples(rate, channels, kFrames, 1000.0, 0.5);
    prepare(Setup::speaker_playback);
    PcmPtr p(pcm_open(paced::kCard, 0, PCM_OUT, &c));
    unsigned n = 0;
    for (auto _ : state) {
        if (++n == kTransfersPerReset) {
            state.PauseTiming();
            p.reset();
            prepare(Setup::speaker_playback);
            p.reset(pcm_open(paced::kCard, 0, PCM_OUT, &c));
            n = 0;
            state.ResumeTiming();
        }
        if (pcm_write(p.get(), buffer.data(), static_cast<unsigned>(buffer.size() * 2)) != 0) {
            state.SkipWithError("pcm_write failed");
            break;
        }
    }
    p.reset();
    simcard_reset();
    core_share(state, rate);
}
BENCHMARK(BM_SimcardWrite);

void BM_SimcardRead(benchmark::State &state, Setup setup, unsigned channels, unsigned rate) {
    pcm_config c = paced::stream_config(channels, rate);
    std::vector<int16_t> buffer(size_t{kFrames} * channels);
    prepare(setup);
    PcmPtr p(pcm_open(paced::kCard, 0, PCM_IN, &c));
    unsigned n = 0;
    for (auto _ : state) {
        if (++n == kTransfersPerReset) {
            state.PauseTiming();
            p.reset();
            prepare(setup);
            p.reset(pcm_open(paced::kCard, 0, PCM_IN, &c));
            n = 0;
            state.ResumeTiming();
        }
        if (pcm_read(p.get(), buffer.data(), static_cast<unsigned>(buffer.size() * 2)) != 0) {
            state.SkipWithError("pcm_read failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    p.reset();
    simcard_reset();
    core_share(state, rate);
}
BENCHMARK_CAPTURE(BM_SimcardRead, three_mic_48k_3ch, Setup::three_mic_capture, 3, 48000);
BENCHMARK_CAPTURE(BM_SimcardRead, tone_96k_1ch, Setup::tone_capture, 1, 96000);

// What a mixer_open that copies the control table does for each control.
struct ControlShape {
    std::string name;
    mixer_ctl_type type;
    unsigned num_values;
    int min;
    int max;
    std::vector<std::string> items;
};

size_t copy_control_table(unsigned card) {
    std::unique_ptr<mixer, void (*)(mixer *)> m(mixer_open(card), mixer_close);
    if (!m) return 0;
    std::vector<ControlShape> shapes;
    const unsigned n = mixer_get_num_ctls(m.get());
    shapes.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        mixer_ctl *ctl = mixer_get_ctl(m.get(), i);
        ControlShape shape{mixer_ctl_get_name(ctl), mixer_ctl_get_type(ctl),
                           mixer_ctl_get_num_values(ctl), mixer_ctl_get_range_min(ctl),
                           mixer_ctl_get_range_max(ctl), {}};
        for (unsigned e = 0; e < mixer_ctl_get_num_enums(ctl); ++e)
            shape.items.emplace_back(mixer_ctl_get_enum_string(ctl, e));
        shapes.push_back(std::move(shape));
    }
    return shapes.size();
}

// The "main" echo case switched on and off again: two opens of the mixer.
void BM_RouteSwitch(benchmark::State &state, bool copy_table) {
    simcard_reset();
    for (auto _ : state) {
        mixer_en("main", FEATURE_ECHO_TEST);
        if (copy_table) benchmark::DoNotOptimize(copy_control_table(paced::kCard));
        mixer_en("false", FEATURE_ECHO_TEST);
        if (copy_table) benchmark::DoNotOptimize(copy_control_table(paced::kCard));
        if (simcard_journal_size() > 4096) {
            state.PauseTiming();
            simcard_journal_clear();
            state.ResumeTiming();
        }
    }
    simcard_reset();
}
BENCHMARK_CAPTURE(BM_RouteSwitch, shared_table, false);
BENCHMARK_CAPTURE(BM_RouteSwitch, plus_table_copy, true);

// A whole echo start and stop (routes and the loopback's hostless streams),
// for scale: the route switches are most of it.
void BM_EchoCycle(benchmark::State &state) {
    simcard_reset();
    for (auto _ : state) {
        echoTest("main");
        echoTest("false");
        if (simcard_journal_size() > 4096) {
            state.PauseTiming();
            simcard_reset();
            state.ResumeTiming();
        }
    }
    simcard_reset();
}
BENCHMARK(BM_EchoCycle);

}  // namespace

// Share of a core per audio second beside the 0.5% a whole worker may take.
#define AET_SIMCARD_ROW(title, name) \
    AET_BENCH_COMPARE("sim: " title " / worker goal", name "#core_share", "=0.005", 0.2)
AET_SIMCARD_ROW("pcm_write 48k 2ch to both amplifiers", "BM_SimcardWrite");
AET_SIMCARD_ROW("pcm_read 48k 3ch of three mics", "BM_SimcardRead/three_mic_48k_3ch");
AET_SIMCARD_ROW("pcm_read 96k 1ch of a tone", "BM_SimcardRead/tone_96k_1ch");

AET_BENCH_COMPARE("sim: route switch (mixer_en main, false) vs same + table copy per open",
                  "BM_RouteSwitch/shared_table", "BM_RouteSwitch/plus_table_copy", 1.0 / 3);
