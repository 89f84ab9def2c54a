// The card's two fronts side by side: one control read and one period
// write through tinyalsa's functions of libsimcard, and the same through
// the kernel interface (ELEM_READ and WRITEI_FRAMES on the card's nodes),
// in instant mode. The kernel-interface card is loaded privately
// (RTLD_LOCAL, RTLD_DEEPBIND), so its open and ioctl serve only the calls
// made through it here and the program keeps libsimcard's card as well.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <simcard.h>
#include <sound/asound.h>
#include <sys/ioctl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench_support.h"

namespace {

constexpr unsigned kPeriod = 1024;
constexpr const char *kControlName = "RX_RX0 Digital Volume";
// Records and retained bytes pile up; a reset now and then keeps runs alike.
constexpr unsigned kWritesPerReset = 256;

struct KernelCard {
    void *handle = nullptr;
    int (*open)(const char *, int, ...) = nullptr;
    int (*ioctl)(int, unsigned long, ...) = nullptr;
    int (*close)(int) = nullptr;
    void (*reset)() = nullptr;

    KernelCard() {
        handle = dlopen(AET_SIMCARD_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!handle) return;
        open = reinterpret_cast<decltype(open)>(dlsym(handle, "open"));
        ioctl = reinterpret_cast<decltype(ioctl)>(dlsym(handle, "ioctl"));
        close = reinterpret_cast<decltype(close)>(dlsym(handle, "close"));
        reset = reinterpret_cast<decltype(reset)>(dlsym(handle, "simcard_reset"));
    }
    bool ok() const { return open && ioctl && close && reset; }
};

KernelCard &kernel() {
    static KernelCard card;  // kept loaded: calls may come until exit
    return card;
}

void BM_ControlRead_libsimcard(benchmark::State &state) {
    simcard_reset();
    std::unique_ptr<mixer, void (*)(mixer *)> m(mixer_open(0), mixer_close);
    mixer_ctl *ctl = m ? mixer_get_ctl_by_name(m.get(), kControlName) : nullptr;
    if (!ctl) return state.SkipWithError("no control");
    for (auto _ : state) benchmark::DoNotOptimize(mixer_ctl_get_value(ctl, 0));
}
BENCHMARK(BM_ControlRead_libsimcard);

void BM_ControlRead_kernel(benchmark::State &state) {
    KernelCard &k = kernel();
    if (!k.ok()) return state.SkipWithError("no kernel-interface card");
    k.reset();
    const int fd = k.open("/dev/snd/controlC0", O_RDWR);
    if (fd < 0) return state.SkipWithError("no control node");
    auto v = std::make_unique<snd_ctl_elem_value>();
    v->id.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
    std::strcpy(reinterpret_cast<char *>(v->id.name), kControlName);
    if (k.ioctl(fd, SNDRV_CTL_IOCTL_ELEM_READ, v.get()) != 0) {
        k.close(fd);
        return state.SkipWithError("ELEM_READ failed");
    }
    // By number from now on, as tinyalsa reads a control it has listed.
    const unsigned numid = v->id.numid;
    for (auto _ : state) {
        std::memset(&v->id, 0, sizeof v->id);
        v->id.numid = numid;
        benchmark::DoNotOptimize(k.ioctl(fd, SNDRV_CTL_IOCTL_ELEM_READ, v.get()));
    }
    k.close(fd);
}
BENCHMARK(BM_ControlRead_kernel);

void BM_PeriodWrite_libsimcard(benchmark::State &state) {
    pcm_config c{};
    c.channels = 2;
    c.rate = 48000;
    c.period_size = kPeriod;
    c.period_count = 4;
    c.format = PCM_FORMAT_S16_LE;
    const std::vector<int16_t> period(kPeriod * 2, 1000);
    simcard_reset();
    pcm *p = pcm_open(0, 0, PCM_OUT, &c);
    unsigned n = 0;
    for (auto _ : state) {
        if (++n == kWritesPerReset) {
            state.PauseTiming();
            pcm_close(p);
            simcard_reset();
            p = pcm_open(0, 0, PCM_OUT, &c);
            n = 0;
            state.ResumeTiming();
        }
        if (pcm_write(p, period.data(), kPeriod * 4) != 0) {
            state.SkipWithError("pcm_write failed");
            break;
        }
    }
    pcm_close(p);
    simcard_reset();
}
BENCHMARK(BM_PeriodWrite_libsimcard);

// A playback stream of device 0 set up as the legacy tinyalsa sets it up.
int open_playback(KernelCard &k) {
    const int fd = k.open("/dev/snd/pcmC0D0p", O_RDWR);
    if (fd < 0) return -1;
    auto p = std::make_unique<snd_pcm_hw_params>();
    for (auto &m : p->masks) std::memset(&m, 0xff, sizeof m);
    for (auto &i : p->intervals) i.max = ~0u;
    p->masks[0].bits[0] = 1u << SNDRV_PCM_ACCESS_RW_INTERLEAVED;
    std::memset(&p->masks[1], 0, sizeof p->masks[1]);
    p->masks[1].bits[0] = 1u << SNDRV_PCM_FORMAT_S16_LE;
    const auto exact = [&](int param, unsigned v) {
        auto &i = p->intervals[param - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
        i.min = i.max = v;
        i.integer = 1;
    };
    exact(SNDRV_PCM_HW_PARAM_CHANNELS, 2);
    exact(SNDRV_PCM_HW_PARAM_RATE, 48000);
    exact(SNDRV_PCM_HW_PARAM_PERIOD_SIZE, kPeriod);
    exact(SNDRV_PCM_HW_PARAM_PERIODS, 4);
    p->rmask = ~0u;
    snd_pcm_sw_params sw{};
    sw.avail_min = 1;
    sw.start_threshold = kPeriod * 2;
    sw.stop_threshold = kPeriod * 4;
    sw.proto = SNDRV_PCM_VERSION;
    if (k.ioctl(fd, SNDRV_PCM_IOCTL_HW_PARAMS, p.get()) != 0 ||
        k.ioctl(fd, SNDRV_PCM_IOCTL_SW_PARAMS, &sw) != 0 ||
        k.ioctl(fd, SNDRV_PCM_IOCTL_PREPARE) != 0) {
        k.close(fd);
        return -1;
    }
    return fd;
}

void BM_PeriodWrite_kernel(benchmark::State &state) {
    KernelCard &k = kernel();
    if (!k.ok()) return state.SkipWithError("no kernel-interface card");
    const std::vector<int16_t> period(kPeriod * 2, 1000);
    k.reset();
    int fd = open_playback(k);
    if (fd < 0) return state.SkipWithError("no playback stream");
    snd_xferi x{};
    x.buf = const_cast<int16_t *>(period.data());
    x.frames = kPeriod;
    unsigned n = 0;
    for (auto _ : state) {
        if (++n == kWritesPerReset) {
            state.PauseTiming();
            k.close(fd);
            k.reset();
            fd = open_playback(k);
            n = 0;
            state.ResumeTiming();
        }
        if (k.ioctl(fd, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x) != 0) {
            state.SkipWithError("WRITEI_FRAMES failed");
            break;
        }
    }
    k.close(fd);
    k.reset();
}
BENCHMARK(BM_PeriodWrite_kernel);

}  // namespace

// The kernel interface copies every argument in and out and answers through
// the descriptor table; a control read is a few system calls where
// libsimcard's is a function call. The period write is dominated by the
// card's work on the data, which both fronts share.
AET_BENCH_COMPARE("control read: kernel interface vs libsimcard", "BM_ControlRead_kernel",
                  "BM_ControlRead_libsimcard", 50.0);
AET_BENCH_COMPARE("period write: kernel interface vs libsimcard", "BM_PeriodWrite_kernel",
                  "BM_PeriodWrite_libsimcard", 2.0);
