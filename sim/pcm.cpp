// tinyalsa's PCM functions over the card model: opens, pacing, data flow.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "state.h"

struct pcm {
    uint64_t generation;
    size_t stream;
    unsigned card;
    unsigned device;
    unsigned flags;
    bool capture;
    pcm_config config;
    bool ready;
    bool running;
    char error[128];
};

struct pcm_params {
    uint64_t generation;
    std::array<simcard::Range, simcard::kParamCount> ranges;
};

namespace simcard {
namespace {

void set_error(pcm *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_error(pcm *p, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(p->error, sizeof p->error, fmt, args);
    va_end(args);
}

// The handle's stream and endpoint, or null when a reset or a card change
// took them away.
Stream *stream_of(State &st, const pcm *p) {
    if (p->generation != st.generation || p->stream >= st.streams.size()) return nullptr;
    return st.streams[p->stream].get();
}

Endpoint *endpoint_of(State &st, const pcm *p) {
    Card *card = p->card <= INT_MAX ? present_card(st, static_cast<int>(p->card)) : nullptr;
    return card ? find_endpoint(*card, p->device, p->capture) : nullptr;
}

enum class Paced { ok, gone, underrun };

// Waits (releasing the lock) until the hardware has room for `frames` more
// frames (playback) or has produced them (capture).
Paced pace(State &st, std::unique_lock<std::mutex> &l, pcm *p, uint64_t frames) {
    const uint64_t buffer = uint64_t{p->config.period_size} * p->config.period_count;
    for (;;) {
        Stream *s = stream_of(st, p);
        if (!s) return Paced::gone;
        if (st.speed <= 0.0) return Paced::ok;
        const double fps = frames_per_second(st, *s);
        const auto now = Clock::now();
        if (!s->clocked) start_clock(*s, now);
        uint64_t pos = hw_position(*s, now, fps);
        uint64_t target;
        if (!p->capture) {
            if (pos > s->frames) {
                // Drained: the stream restarts from the next write.
                start_clock(*s, now);
                if (p->flags & PCM_NORESTART) return Paced::underrun;
                pos = s->frames;
            }
            if (s->frames + frames <= pos + buffer) return Paced::ok;
            target = s->frames + frames - buffer;
        } else {
            // tinyalsa's default capture stop threshold is ten buffers.
            const uint64_t stop =
                p->config.stop_threshold ? p->config.stop_threshold : 10 * buffer;
            if (pos > s->frames + stop) {
                // Overrun: what was not read is lost, capture restarts.
                start_clock(*s, now);
                pos = s->frames;
            }
            if (pos >= s->frames + frames) return Paced::ok;
            target = s->frames + frames;
        }
        st.cv.wait_until(l, time_of(*s, target, fps));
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
    if (config) p->config = *config;

    if (config) {
        Endpoint *ep = endpoint_of(st, p);
        if (!ep || !ep->present) {
            set_error(p, "cannot open device '/dev/snd/pcmC%uD%u%c': %s", card, device,
                      p->capture ? 'c' : 'p', std::strerror(ENOENT));
        } else if (busy(st, card, device, p->capture)) {
            set_error(p, "cannot open device '/dev/snd/pcmC%uD%u%c': %s", card, device,
                      p->capture ? 'c' : 'p', std::strerror(EBUSY));
        } else if (!config_supported(*ep, *config)) {
            set_error(p, "cannot set hw params: %s", std::strerror(EINVAL));
        } else {
            p->ready = true;
        }
    }
    // The legacy library writes the granted period size and count back into
    // *config; the card grants what was asked, so it stays as it is.
    p->stream = add_stream(st, static_cast<int>(card), device, flags, p->config, p->ready);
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
    if (!p) crash_like_tinyalsa("pcm_is_ready(NULL)");
    return p->ready ? 1 : 0;
}

const char *pcm_get_error(struct pcm *p) { return p ? p->error : ""; }

int pcm_start(struct pcm *p) {
    if (!p) return -EINVAL;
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
    if (p->running) {
        // The legacy library asks the kernel again, which refuses.
        set_error(p, "cannot start channel: %s", std::strerror(EBADFD));
        return -1;
    }
    // An ordinary playback stream is not running only while its buffer is
    // empty (a write starts it), and the kernel refuses to start it so.
    // Hostless loopback front ends carry no host data and start anyway.
    if (!p->capture && !ep->hostless) {
        set_error(p, "cannot start channel: %s", std::strerror(EPIPE));
        return -1;
    }
    p->running = true;
    mark_started(st, *s);
    if (p->capture && st.speed > 0.0) start_clock(*s, Clock::now());
    st.cv.notify_all();
    return 0;
}

int pcm_write(struct pcm *p, const void *data, unsigned int count) {
    if (!p) return -EINVAL;
    if (p->capture) return -EINVAL;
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
        set_error(p, "cannot write stream data: %s", std::strerror(EIO));
        return -1;
    }
    const unsigned fb = frame_bytes(p->config);
    const unsigned frames = fb ? count / fb : 0;
    const size_t bytes = size_t{frames} * fb;
    if (!data && bytes) {
        set_error(p, "cannot write stream data: %s", std::strerror(EFAULT));
        return -1;
    }
    switch (pace(st, l, p, frames)) {
        case Paced::ok: break;
        case Paced::underrun:
            set_error(p, "cannot write stream data: %s", std::strerror(EPIPE));
            return -EPIPE;
        case Paced::gone:
            set_error(p, "cannot write stream data: %s", std::strerror(ENODEV));
            return -1;
    }
    take_playback(st, *stream_of(st, p), static_cast<const uint8_t *>(data), frames, true);
    p->running = true;
    return 0;
}

int pcm_read(struct pcm *p, void *data, unsigned int count) {
    if (!p) return -EINVAL;
    if (!p->capture) return -EINVAL;
    if (!p->ready) {
        set_error(p, "cannot prepare channel: %s", std::strerror(EBADF));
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
            set_error(p, "cannot start channel: %s", std::strerror(EIO));
            return -EIO;
        }
        p->running = true;
        mark_started(st, *s);
        if (st.speed > 0.0) start_clock(*s, Clock::now());
    }
    if (endpoint_of(st, p)->fail_after == 0) {
        set_error(p, "cannot read stream data: %s", std::strerror(EIO));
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

unsigned int pcm_get_buffer_size(struct pcm *p) {
    if (!p || !p->ready) return 0;
    return p->config.period_size * p->config.period_count;
}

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
    Card *c = card <= INT_MAX ? present_card(st, static_cast<int>(card)) : nullptr;
    Endpoint *ep = c ? find_endpoint(*c, device, (flags & PCM_IN) != 0) : nullptr;
    if (!ep || !ep->present || ep->params_absent) return nullptr;
    auto *params = new pcm_params{st.generation, ep->ranges};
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
