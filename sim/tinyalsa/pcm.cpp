// tinyalsa's PCM functions over the card model: opens, pacing, data flow.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "model/card_model.h"
#include "model/era.h"
#include "model/refine.h"

struct pcm {
    uint64_t generation;
    size_t stream;
    unsigned card;
    unsigned device;
    unsigned flags;
    bool capture;
    pcm_config config;
    bool ready;
    // Legacy's own flag: set by a start or a write, cleared by an error.
    bool running;
    // The kernel's view: RUNNING since a start or since the frames written
    // after the prepare reached the start threshold.
    bool kernel_running;
    uint64_t queued;
    // 2.0: a failed open's handle stands for the one static bad handle,
    // whose error text (bad_error) every failure shares.
    bool bad;
    unsigned buffer_frames;
    char error[128];
};

struct pcm_params {
    uint64_t generation;
    std::array<simcard::Range, simcard::kParamCount> ranges;
};

namespace simcard {
namespace {

char bad_error[128];

char *error_of(pcm *p) { return p->bad ? bad_error : p->error; }

void set_error(pcm *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_error(pcm *p, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(error_of(p), sizeof p->error, fmt, args);
    va_end(args);
}

// 2.0's handle that is not ready has no channels (pcm_write and pcm_read
// divide by zero) and no status page (pcm_start reads through NULL).
void check_usable(const pcm *p, const char *call) {
    if (!p->ready && !legacy_era()) crash_like_tinyalsa(call);
}

// The failed transfer's text: see era.h.
const char *transfer_error(const pcm *p) {
    if (!legacy_era()) return "cannot read/write stream data";
    if (p->capture) return "cannot read stream data";
    return p->running ? "cannot write stream data" : "cannot write initial data";
}

// Both eras leave a threshold of 0 to their default: half the buffer for
// playback, one frame for capture.
uint64_t start_threshold(const pcm *p) {
    if (p->config.start_threshold) return p->config.start_threshold;
    return p->capture ? 1 : p->buffer_frames / 2;
}

snd_pcm_format_t alsa_format(enum pcm_format format) {
    switch (format) {
        case PCM_FORMAT_S32_LE: return SNDRV_PCM_FORMAT_S32_LE;
        case PCM_FORMAT_S8: return SNDRV_PCM_FORMAT_S8;
        case PCM_FORMAT_S24_LE: return SNDRV_PCM_FORMAT_S24_LE;
        case PCM_FORMAT_S24_3LE: return SNDRV_PCM_FORMAT_S24_3LE;
        default: return SNDRV_PCM_FORMAT_S16_LE;
    }
}

void set_mask(snd_pcm_hw_params &p, int param, unsigned bit) {
    snd_mask &m = p.masks[param - SNDRV_PCM_HW_PARAM_FIRST_MASK];
    m = snd_mask{};
    m.bits[bit >> 5] = 1u << (bit & 31);
}

void set_exact(snd_pcm_hw_params &p, int param, unsigned value) {
    snd_interval &i = interval(p, param);
    i.min = i.max = value;
    i.integer = 1;
}

// What HW_PARAMS grants the configuration as pcm_open asks for it: exact
// values, but the period size a minimum; legacy fixes the subformat and the
// sample and frame bits too. 0 and the granted period size and count, or
// -EINVAL.
int hw_params(const Endpoint &ep, const pcm_config &c, unsigned flags, unsigned *period_size,
              unsigned *period_count) {
    snd_pcm_hw_params p;
    init_any(p);
    set_mask(p, SNDRV_PCM_HW_PARAM_FORMAT, static_cast<unsigned>(alsa_format(c.format)));
    interval(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE).min = c.period_size;
    set_exact(p, SNDRV_PCM_HW_PARAM_CHANNELS, c.channels);
    set_exact(p, SNDRV_PCM_HW_PARAM_PERIODS, c.period_count);
    set_exact(p, SNDRV_PCM_HW_PARAM_RATE, c.rate);
    if (legacy_era()) {
        set_mask(p, SNDRV_PCM_HW_PARAM_SUBFORMAT, SNDRV_PCM_SUBFORMAT_STD);
        set_exact(p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS, format_bits(c.format));
        set_exact(p, SNDRV_PCM_HW_PARAM_FRAME_BITS, format_bits(c.format) * c.channels);
    }
    set_mask(p, SNDRV_PCM_HW_PARAM_ACCESS,
             flags & PCM_MMAP ? SNDRV_PCM_ACCESS_MMAP_INTERLEAVED
                              : SNDRV_PCM_ACCESS_RW_INTERLEAVED);
    if (choose(constraints_of(ep), p) < 0) return -EINVAL;
    *period_size = value_of(interval(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE));
    *period_count = value_of(interval(p, SNDRV_PCM_HW_PARAM_PERIODS));
    return 0;
}

// The software parameters tinyalsa sends the kernel: the caller's
// thresholds and avail_min, or for a 0 its era's default (legacy computes
// from the granted periods, 2.0 the thresholds from those asked).
void apply_sw_defaults(pcm_config &c, const pcm_config &asked, unsigned flags) {
    const bool capture = (flags & PCM_IN) != 0;
    const pcm_config &base = legacy_era() ? c : asked;
    const unsigned buffer = base.period_size * base.period_count;
    if (!c.start_threshold) c.start_threshold = capture ? 1 : buffer / 2;
    if (!c.stop_threshold) c.stop_threshold = capture ? buffer * 10 : buffer;
    if (!c.avail_min)
        c.avail_min = static_cast<int>(!legacy_era() || (flags & PCM_MMAP) ? c.period_size : 1);
}

// 2.0's pcm_open without a configuration.
pcm_config default_config_2_0() {
    pcm_config c{};
    c.channels = 2;
    c.rate = 48000;
    c.period_size = 1024;
    c.period_count = 4;
    c.format = PCM_FORMAT_S16_LE;
    c.start_threshold = c.stop_threshold = c.period_size * c.period_count;
    return c;
}

// The handle's stream and endpoint, or null when a reset or a card change
// took them away.
Stream *stream_of(State &st, const pcm *p) {
    return p->generation == st.generation ? st.streams.find(p->stream) : nullptr;
}

Endpoint *endpoint_of(State &st, const pcm *p) {
    Card *card = p->card <= INT_MAX ? present_card(st, static_cast<int>(p->card)) : nullptr;
    return card ? find_endpoint(*card, p->device, p->capture) : nullptr;
}

enum class Paced { ok, gone, underrun };

// Waits (releasing the lock) until the hardware has room for `frames` more
// frames (playback; `room` then says how many fit) or has produced them
// (capture).
Paced pace(State &st, std::unique_lock<std::mutex> &l, pcm *p, uint64_t frames,
           uint64_t *room = nullptr) {
    const uint64_t buffer = uint64_t{p->config.period_size} * p->config.period_count;
    for (;;) {
        Stream *s = stream_of(st, p);
        if (!s) return Paced::gone;
        if (!st.clock.drives_streams()) {
            if (room) *room = frames;
            return Paced::ok;
        }
        const auto now = Steady::now();
        if (!s->clock.running) st.clock.start(*s, s->frames, now);
        uint64_t pos = st.clock.position(*s, now);
        uint64_t target;
        if (!p->capture) {
            if (pos > s->frames) {
                // Drained: the stream restarts from the next write, which
                // both eras make by preparing it again.
                st.clock.start(*s, s->frames, now);
                if (p->flags & PCM_NORESTART) return Paced::underrun;
                p->kernel_running = false;
                p->queued = 0;
                pos = s->frames;
            }
            if (s->frames + frames <= pos + buffer) {
                if (room) *room = pos + buffer - s->frames;
                return Paced::ok;
            }
            target = s->frames + frames - buffer;
        } else {
            // tinyalsa's default capture stop threshold is ten buffers.
            const uint64_t stop =
                p->config.stop_threshold ? p->config.stop_threshold : 10 * buffer;
            if (pos > s->frames + stop) {
                // Overrun: what was not read is lost, capture restarts.
                st.clock.start(*s, s->frames, now);
                pos = s->frames;
            }
            if (pos >= s->frames + frames) return Paced::ok;
            target = s->frames + frames;
        }
        st.clock.wait(st, l, p->stream, target);
    }
}

}  // namespace
}  // namespace simcard

using namespace simcard;

extern "C" {

struct pcm *pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                     struct pcm_config *config) {
    State &st = state();
    auto l = lock(st);
    pcm *p = new pcm{};
    p->generation = st.generation;
    p->card = card;
    p->device = device;
    p->flags = flags;
    p->capture = (flags & PCM_IN) != 0;
    pcm_config asked{};
    bool node_error = false;
    if (config)
        asked = *config;
    else if (!legacy_era())
        asked = default_config_2_0();
    p->config = asked;

    if (config || !legacy_era()) {
        Endpoint *ep = endpoint_of(st, p);
        unsigned period = 0, periods = 0;
        const bool granted = ep && hw_params(*ep, asked, flags, &period, &periods) == 0;
        int error = 0;
        if (!ep || !ep->present) {
            error = ENOENT;
        } else if (busy(st, card, device, p->capture)) {
            error = EBUSY;
        } else if (granted) {
            p->ready = true;
            p->config.period_size = period;
            p->config.period_count = periods;
            // Legacy writes the granted periods back; 2.0 keeps them inside.
            if (config && legacy_era()) {
                config->period_size = period;
                config->period_count = periods;
            }
        }
        p->bad = !p->ready && !legacy_era();
        node_error = error != 0;
        if (!p->ready && !error)
            set_error(p, "cannot set hw params: %s", std::strerror(EINVAL));
        else if (error && legacy_era())
            set_error(p, "cannot open device '/dev/snd/pcmC%uD%u%c': %s", card, device,
                      p->capture ? 'c' : 'p', std::strerror(error));
        else if (error)
            set_error(p, "cannot open device (%u) for card (%u): %s", device, card,
                      std::strerror(error));
        // 2.0's buffer size is the one asked for (its pcm_set_config
        // multiplies the caller's values), legacy's the one granted.
        p->buffer_frames = !p->ready ? 0
                           : legacy_era() ? period * periods
                                          : asked.period_size * asked.period_count;
        if (p->ready) apply_sw_defaults(p->config, asked, flags);
        if (p->bad) p->config = pcm_config{};
    }
    // The record keeps what the stream got, as the kernel sees it, or what
    // was asked of an open that failed at the hardware parameters; an open
    // that fails at the node carries no configuration to the card.
    p->stream = add_stream(st, static_cast<int>(card), device, flags,
                           p->ready ? p->config : node_error ? pcm_config{} : asked, p->ready);
    return p;
}

int pcm_close(struct pcm *p) {
    if (!p) crash_like_tinyalsa("pcm_close(NULL)");
    {
        State &st = state();
        auto l = lock(st);
        if (stream_of(st, p)) close_stream(st, p->stream);
    }
    delete p;
    return 0;
}

int pcm_is_ready(struct pcm *p) {
    if (!p && legacy_era()) crash_like_tinyalsa("pcm_is_ready(NULL)");
    return p && p->ready ? 1 : 0;
}

const char *pcm_get_error(struct pcm *p) {
    if (!p) crash_like_tinyalsa("pcm_get_error(NULL)");
    return error_of(p);
}

int pcm_start(struct pcm *p) {
    if (!p) return -EINVAL;
    check_usable(p, "pcm_start on a handle that is not ready");
    if (!p->ready) {
        set_error(p, "cannot prepare channel: %s", std::strerror(EBADF));
        return -1;
    }
    State &st = state();
    auto l = lock(st);
    Stream *s = stream_of(st, p);
    Endpoint *ep = endpoint_of(st, p);
    if (!s || !ep) {
        set_error(p, "cannot start channel: %s", std::strerror(ENODEV));
        return -1;
    }
    if (ep->fail_start) {
        set_error(p, "cannot start channel: %s", std::strerror(EIO));
        return -1;
    }
    if (p->kernel_running) {
        // Legacy asks the kernel again, which refuses; 2.0 checks the state.
        if (!legacy_era()) return 0;
        set_error(p, "cannot start channel: %s", std::strerror(EBADFD));
        return -1;
    }
    // The kernel refuses to start an ordinary playback stream with an empty
    // buffer. Hostless loopback front ends carry no host data and start
    // anyway.
    if (!p->capture && !ep->hostless && p->queued == 0) {
        set_error(p, "cannot start channel: %s", std::strerror(EPIPE));
        return -1;
    }
    p->running = true;
    p->kernel_running = true;
    mark_started(st, *s);
    if (p->capture && st.clock.drives_streams()) st.clock.start(*s, s->frames);
    st.calls_cv.notify_all();
    return 0;
}

int pcm_write(struct pcm *p, const void *data, unsigned int count) {
    if (!p) return -EINVAL;
    if (p->capture) return -EINVAL;
    check_usable(p, "pcm_write on a handle that is not ready");
    if (!p->ready) {
        set_error(p, "cannot prepare channel: %s", std::strerror(EBADF));
        return -1;
    }
    State &st = state();
    auto l = lock(st);
    if (!stream_of(st, p) || !endpoint_of(st, p)) {
        set_error(p, "cannot write stream data: %s", std::strerror(ENODEV));
        return -1;
    }
    if (endpoint_of(st, p)->fail_after == 0) {
        set_error(p, "%s: %s", transfer_error(p), std::strerror(EIO));
        // Legacy prepares again and writes "initial data" after an error.
        p->running = false;
        return -1;
    }
    const unsigned fb = frame_bytes(p->config);
    const unsigned frames = fb ? count / fb : 0;
    const size_t bytes = size_t{frames} * fb;
    if (!data && bytes) {
        set_error(p, "cannot write stream data: %s", std::strerror(EFAULT));
        return -1;
    }
    // A paced write goes in a period at a time, each as soon as the buffer
    // has room for it: the writer wakes once per period, as avail_min
    // wakes it in the kernel.
    const auto *in = static_cast<const uint8_t *>(data);
    unsigned done = 0;
    do {
        const unsigned left = frames - done;
        uint64_t room = 0;
        switch (pace(st, l, p, std::min(left, p->config.period_size), &room)) {
            case Paced::ok: break;
            case Paced::underrun:
                // Neither era sets an error text for it.
                p->running = p->kernel_running = false;
                p->queued = 0;
                return legacy_era() ? -EPIPE : -1;
            case Paced::gone:
                set_error(p, "cannot write stream data: %s", std::strerror(ENODEV));
                return -1;
        }
        const auto n = static_cast<unsigned>(std::min<uint64_t>(left, room));
        take_playback(st, *stream_of(st, p), in ? in + size_t{done} * fb : nullptr, n, done == 0);
        done += n;
    } while (done < frames);
    p->running = true;
    p->queued += frames;
    if (p->queued >= start_threshold(p)) p->kernel_running = true;
    return 0;
}

int pcm_read(struct pcm *p, void *data, unsigned int count) {
    if (!p) return -EINVAL;
    if (!p->capture) return -EINVAL;
    check_usable(p, "pcm_read on a handle that is not ready");
    if (!p->ready) {
        set_error(p, "cannot prepare channel: %s", std::strerror(EBADF));
        std::fprintf(stderr, "start error");
        return -EBADF;
    }
    State &st = state();
    auto l = lock(st);
    Stream *s = stream_of(st, p);
    if (!s || !endpoint_of(st, p)) {
        set_error(p, "cannot read stream data: %s", std::strerror(ENODEV));
        return -1;
    }
    if (!p->running) {
        // The legacy library starts capture on the first read.
        if (endpoint_of(st, p)->fail_start) {
            // Legacy starts the stream itself; 2.0's read starts it in the
            // kernel, which fails the read.
            if (!legacy_era()) {
                set_error(p, "%s: %s", transfer_error(p), std::strerror(EIO));
                return -1;
            }
            set_error(p, "cannot start channel: %s", std::strerror(EIO));
            std::fprintf(stderr, "start error");
            return -EIO;
        }
        p->running = p->kernel_running = true;
        mark_started(st, *s);
        if (st.clock.drives_streams()) st.clock.start(*s, s->frames);
    }
    if (endpoint_of(st, p)->fail_after == 0) {
        set_error(p, "%s: %s", transfer_error(p), std::strerror(EIO));
        return -1;
    }
    const unsigned fb = frame_bytes(p->config);
    const unsigned frames = fb ? count / fb : 0;
    const size_t bytes = size_t{frames} * fb;
    if (!data && bytes) {
        set_error(p, "cannot read stream data: %s", std::strerror(EFAULT));
        return -1;
    }
    if (pace(st, l, p, frames) != Paced::ok) {
        set_error(p, "cannot read stream data: %s", std::strerror(ENODEV));
        return -1;
    }
    s = stream_of(st, p);
    Endpoint *ep = endpoint_of(st, p);
    Card *card = present_card(st, static_cast<int>(p->card));
    if (!s || !ep || !card) {
        set_error(p, "cannot read stream data: %s", std::strerror(ENODEV));
        return -1;
    }
    give_capture(st, *card, *ep, *s, static_cast<uint8_t *>(data), frames, true);
    return 0;
}

unsigned int pcm_get_buffer_size(struct pcm *p) { return p ? p->buffer_frames : 0; }

unsigned int pcm_frames_to_bytes(struct pcm *p, unsigned int frames) {
    return p ? frames * frame_bytes(p->config) : 0;
}

unsigned int pcm_bytes_to_frames(struct pcm *p, unsigned int bytes) {
    const unsigned fb = p ? frame_bytes(p->config) : 0;
    return fb ? bytes / fb : 0;
}

unsigned int pcm_format_to_bits(enum pcm_format format) { return format_bits(format); }

struct pcm_params *pcm_params_get(unsigned int card, unsigned int device,
                                  unsigned int flags) {
    State &st = state();
    auto l = lock(st);
    const bool capture = (flags & PCM_IN) != 0;
    const uint64_t generation = st.generation;
    Endpoint *ep = nullptr;
    for (;;) {
        Card *c = card <= INT_MAX ? present_card(st, static_cast<int>(card)) : nullptr;
        ep = c ? find_endpoint(*c, device, capture) : nullptr;
        // Legacy opens the node blocking: the open waits while the device
        // is busy, as the kernel makes it (a reset ends the wait).
        if (!legacy_era() || !ep || !ep->present || !busy(st, card, device, capture) ||
            st.generation != generation)
            break;
        st.cv.wait(l);
    }
    const int error = !ep || !ep->present ? ENOENT : busy(st, card, device, capture) ? EBUSY : 0;
    // The node's open failed: a stream without a configuration, as the
    // kernel interface records it.
    if (error)
        close_stream(st, add_stream(st, static_cast<int>(card), device, capture ? PCM_IN : PCM_OUT,
                                    pcm_config{}, false));
    if (error && legacy_era()) {
        std::fprintf(stderr, "cannot open device '/dev/snd/pcmC%uD%u%c'\n", card, device,
                     capture ? 'c' : 'p');
        return nullptr;
    }
    if (error) {
        std::fprintf(stderr, "cannot open card(%d) device (%d): %s\n", static_cast<int>(card),
                     static_cast<int>(device), std::strerror(error));
        return nullptr;
    }
    snd_pcm_hw_params refined;
    init_any(refined);
    if (ep->params_absent || refine(constraints_of(*ep), refined) < 0) {
        std::fprintf(stderr, "SNDRV_PCM_IOCTL_HW_REFINE error (%d)\n", EINVAL);
        return nullptr;
    }
    // The ranges as the kernel's refinement leaves them.
    auto *params = new pcm_params{st.generation, {}};
    for (int k = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; k <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; ++k) {
        const snd_interval &i = interval(refined, k);
        params->ranges[static_cast<size_t>(k - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL +
                                           PCM_PARAM_SAMPLE_BITS)] = Range{i.min, i.max};
    }
    ++st.open_params;
    return params;
}

void pcm_params_free(struct pcm_params *params) {
    if (!params) return;
    {
        State &st = state();
        auto l = lock(st);
        if (params->generation == st.generation) --st.open_params;
    }
    delete params;
}

unsigned int pcm_params_get_min(struct pcm_params *params, enum pcm_param param) {
    if (!params || param < 0 || static_cast<size_t>(param) >= kParamCount) return 0;
    return params->ranges[static_cast<size_t>(param)].min;
}

unsigned int pcm_params_get_max(struct pcm_params *params, enum pcm_param param) {
    if (!params || param < 0 || static_cast<size_t>(param) >= kParamCount) return 0;
    return params->ranges[static_cast<size_t>(param)].max;
}

}  // extern "C"
