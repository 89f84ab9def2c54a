// tinyalsa's PCM functions over the card model: opens, pacing, data flow.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "state.h"

struct pcm {
    // Value of State::generation at open; stream_of compares the two before it trusts the index
    // below.
    uint64_t generation;
    // Index into State::streams. Unlike a pointer it can be checked against the list on each use.
    size_t stream;
    unsigned card;
    unsigned device;
    unsigned flags;
    bool capture;
    pcm_config config;
    // Decided once in pcm_open. A handle that is not ready is still a valid object that must be
    // closed.
    bool ready;
    // State of this handle, which pcm_start and pcm_read consult; the stream's own started flag
    // drives the device counts.
    bool running;
    // Empty until the first failure. Success does not clear it, so it may describe an older call.
    char error[128];
};

struct pcm_params {
    uint64_t generation;
    // A copy, so the handle stays readable after the card changes.
    std::array<simcard::Range, simcard::kParamCount> ranges;
};

namespace simcard {

// Bits a sample occupies, not its precision: S24_LE sits in 32 bits, while S24_3LE is packed into
// 24.
unsigned format_bits(enum pcm_format format) {
    switch (format) {
        case PCM_FORMAT_S32_LE:
        case PCM_FORMAT_S24_LE: return 32;
        case PCM_FORMAT_S24_3LE: return 24;
        // The legacy library reports 16 for S8 as well (a bug of that era).
        default: return 16;
    }
}

// Two channels of S24_3LE give 2 * 3 = 6. Zero channels give 0, so callers check before they
// divide.
unsigned frame_bytes(const pcm_config &config) {
    return config.channels * (format_bits(config.format) / 8);
}

// All blocks but the last are full, so the fill of the last follows from size_: with 3 blocks and
// 2.5 blocks of data it is half full. New data goes there first, then into fresh blocks.
void Retained::append(const uint8_t *data, size_t n) {
    while (n > 0) {
        size_t used = size_ - (blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlock);
        if (blocks_.empty() || used == kBlock) {
            blocks_.emplace_back(new uint8_t[kBlock]);
            last_capacity_ = kBlock;
            used = 0;
        } else if (last_capacity_ < kBlock) {
            // Shrunk earlier: whole again, so that block i starts at i * kBlock.
            std::unique_ptr<uint8_t[]> whole(new uint8_t[kBlock]);
            std::memcpy(whole.get(), blocks_.back().get(), used);
            blocks_.back() = std::move(whole);
            last_capacity_ = kBlock;
        }
        const size_t take = std::min(n, kBlock - used);
        std::memcpy(blocks_.back().get() + used, data, take);
        size_ += take;
        data += take;
        n -= take;
    }
}

// Clips to the stored size and returns the number copied. at / kBlock picks the block and at %
// kBlock the place in it; the clipping also keeps reads inside a shrunk last block.
size_t Retained::copy(size_t offset, void *out, size_t n) const {
    if (offset >= size_) return 0;
    n = std::min(n, size_ - offset);
    auto *to = static_cast<uint8_t *>(out);
    for (size_t done = 0; done < n;) {
        const size_t at = offset + done;
        const size_t take = std::min(n - done, kBlock - at % kBlock);
        std::memcpy(to + done, blocks_[at / kBlock].get() + at % kBlock, take);
        done += take;
    }
    return n;
}

// Reallocates the last block to its exact fill. The fill is never 0, because append creates a
// block only when it has bytes to put in.
void Retained::shrink() {
    if (blocks_.empty()) return;
    const size_t used = size_ - (blocks_.size() - 1) * kBlock;
    if (used == last_capacity_) return;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[used]);
    std::memcpy(exact.get(), blocks_.back().get(), used);
    blocks_.back() = std::move(exact);
    last_capacity_ = used;
}

void Retained::clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    size_ = 0;
    last_capacity_ = 0;
}

// Keeps the start of a stream: with a limit of 1000 and 900 bytes kept, 100 of the next 200 are
// stored. The test comes first because the limit may have been lowered below what is kept, and the
// subtraction would then wrap.
void accept_playback(State &st, Stream &stream, const uint8_t *data, size_t bytes) {
    const size_t kept = stream.data.size();
    if (kept >= st.retain_limit) return;
    stream.data.append(data, std::min(bytes, st.retain_limit - kept));
}

// Drops whole streams in the order they were closed but spares the latest, even if it alone
// exceeds the budget. With a budget of 100 and closed sizes 60, 50 and 70, the first two go and 70
// bytes remain.
void enforce_retain_budget(State &st) {
    while (st.closed_bytes > st.retain_budget && st.closed_with_data.size() > 1) {
        Stream &oldest = *st.streams[st.closed_with_data.front()];
        st.closed_with_data.pop_front();
        // Subtracted before clear, which sets the size to 0.
        st.closed_bytes -= oldest.data.size();
        oldest.data.clear();
    }
}

// Null means that no open of this device and direction has succeeded yet. The pointer does not
// outlive growth of device_counts.
const DeviceCount *find_device_count(const State &st, int card, unsigned device, bool capture) {
    for (const DeviceCount &c : st.device_counts)
        if (c.card == card && c.device == device && c.capture == capture) return &c;
    return nullptr;
}

namespace {

void set_error(pcm *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_error(pcm *p, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(p->error, sizeof p->error, fmt, args);
    va_end(args);
}

// An explicit list is needed because format_bits answers 16 for formats it does not know, which
// could pass the sample bits range.
bool format_supported(enum pcm_format format) {
    return format == PCM_FORMAT_S16_LE || format == PCM_FORMAT_S32_LE ||
           format == PCM_FORMAT_S24_LE || format == PCM_FORMAT_S24_3LE;
}

bool in_range(const Endpoint &ep, pcm_param param, uint64_t value) {
    const Range &r = ep.ranges[static_cast<size_t>(param)];
    return value >= r.min && value <= r.max;
}

// Besides the plain fields it checks the derived frame bits and buffer size, both multiplied in 64
// bits so that huge requests cannot wrap into range.
bool config_supported(const Endpoint &ep, const pcm_config &c) {
    const uint64_t bits = format_bits(c.format);
    return format_supported(c.format) && in_range(ep, PCM_PARAM_SAMPLE_BITS, bits) &&
           in_range(ep, PCM_PARAM_FRAME_BITS, bits * c.channels) &&
           in_range(ep, PCM_PARAM_CHANNELS, c.channels) &&
           in_range(ep, PCM_PARAM_RATE, c.rate) &&
           in_range(ep, PCM_PARAM_PERIOD_SIZE, c.period_size) &&
           in_range(ep, PCM_PARAM_PERIODS, c.period_count) &&
           in_range(ep, PCM_PARAM_BUFFER_SIZE,
                    uint64_t{c.period_size} * c.period_count);
}

// Playback and capture of one device are independent. Failed opens do not occupy it, since only
// ready streams are counted.
bool busy(const State &st, unsigned card, unsigned device, bool capture) {
    const DeviceCount *c = find_device_count(st, static_cast<int>(card), device, capture);
    return c && c->open > 0;
}

// Only for ready streams, as pcm_open sets their index. An index stays right when device_counts
// grows and moves.
DeviceCount &count_of(State &st, const Stream &s) {
    return st.device_counts[static_cast<size_t>(s.count)];
}

// A ready stream starts running: pcm_start, or its first transfer.
void mark_started(State &st, Stream &s) {
    // Runs once per stream, so that the single decrement of running in pcm_close balances it.
    if (s.info.started) return;
    s.info.started = 1;
    ++count_of(st, s).running;
    ++st.route_epoch;
}

// Frames per second of real time: 48000 Hz at speed 2 gives 96000.
double frames_per_second(const State &st, const Stream &s) {
    return static_cast<double>(s.info.config.rate) * st.speed;
}

// Position counted from the anchor: 10 ms after an anchor at frame 1000, with 48000 frames per
// second, it is 1480. A time before the anchor counts as the anchor itself.
uint64_t hw_position(const Stream &s, Clock::time_point now, double fps) {
    const double elapsed = std::chrono::duration<double>(now - s.anchor).count();
    return s.anchor_frames + static_cast<uint64_t>(std::max(0.0, elapsed * fps));
}

// Inverse of hw_position. frame must not lie before anchor_frames, as the difference is unsigned.
Clock::time_point time_of(const Stream &s, uint64_t frame, double fps) {
    // Capped so that a crawling speed cannot overflow the clock; the caller
    // waits again.
    const double seconds =
        std::min(3600.0, static_cast<double>(frame - s.anchor_frames) / fps);
    // The extra microsecond makes up for rounding down, so the waiter does not wake just short of
    // the frame.
    return s.anchor + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(seconds)) +
           std::chrono::microseconds(1);
}

// Sets the hardware level with what was transferred: an empty buffer for playback, nothing waiting
// for capture.
void start_clock(Stream &s, Clock::time_point now) {
    s.clocked = true;
    s.anchor = now;
    s.anchor_frames = s.frames;
}

// The handle's stream and endpoint, or null when a reset or a card change
// took them away.
Stream *stream_of(State &st, const pcm *p) {
    // The generation is compared first, because after a reset the same index may belong to another
    // stream.
    if (p->generation != st.generation || p->stream >= st.streams.size()) return nullptr;
    return st.streams[p->stream].get();
}

Endpoint *endpoint_of(State &st, const pcm *p) {
    // Larger numbers would change value in the conversion to int.
    Card *card = p->card <= INT_MAX ? present_card(st, static_cast<int>(p->card)) : nullptr;
    return card ? find_endpoint(*card, p->device, p->capture) : nullptr;
}

// gone means that the stream vanished during the wait; underrun arises only for playback opened
// with PCM_NORESTART.
enum class Paced { ok, gone, underrun };

// Waits (releasing the lock) until the hardware has room for `frames` more
// frames (playback) or has produced them (capture).
Paced pace(State &st, std::unique_lock<std::mutex> &l, pcm *p, uint64_t frames) {
    const uint64_t buffer = uint64_t{p->config.period_size} * p->config.period_count;
    // Each turn looks up stream, speed and time again, because the lock was released while waiting
    // and a reset, a speed change or a close may have happened.
    for (;;) {
        Stream *s = stream_of(st, p);
        if (!s) return Paced::gone;
        if (st.speed <= 0.0) return Paced::ok;
        const double fps = frames_per_second(st, *s);
        const auto now = Clock::now();
        // The clock starts with the first paced transfer, or again after a speed change stopped
        // it.
        if (!s->clocked) start_clock(*s, now);
        uint64_t pos = hw_position(*s, now, fps);
        uint64_t target;
        if (!p->capture) {
            // The hardware has passed the last frame written. The clock restarts even when an
            // underrun is reported, so the next write begins from an empty buffer.
            if (pos > s->frames) {
                // Drained: the stream restarts from the next write.
                start_clock(*s, now);
                if (p->flags & PCM_NORESTART) return Paced::underrun;
                pos = s->frames;
            }
            if (s->frames + frames <= pos + buffer) return Paced::ok;
            // The position at which the block fits: with a buffer of 4096, 5000 frames written and
            // 1024 more to come, the hardware must reach 1928.
            target = s->frames + frames - buffer;
        } else {
            // tinyalsa's default capture stop threshold is ten buffers.
            const uint64_t stop =
                p->config.stop_threshold ? p->config.stop_threshold : 10 * buffer;
            // With a buffer of 4096 and no threshold set, more than 40960 unread frames count as
            // an overrun.
            if (pos > s->frames + stop) {
                // Overrun: what was not read is lost, capture restarts.
                start_clock(*s, now);
                pos = s->frames;
            }
            if (pos >= s->frames + frames) return Paced::ok;
            // Capture needs the whole request recorded, not just part of it.
            target = s->frames + frames;
        }
        // Notifications wake it early; the loop then decides afresh.
        st.cv.wait_until(l, time_of(*s, target, fps));
    }
}

// Must run while st.speed still holds the old speed, since the position up to now is worked out
// with it.
void rebase_clocks(State &st, double new_speed) {
    const auto now = Clock::now();
    for (auto &s : st.streams) {
        if (!s->clocked) continue;
        if (new_speed <= 0.0 || st.speed <= 0.0) {
            // Instant mode has no meaningful position, so the next paced transfer starts a new
            // clock.
            s->clocked = false;
            continue;
        }
        // Computed before the anchor moves, as hw_position measures from the old one. The position
        // thus continues without a jump at the new speed.
        s->anchor_frames = hw_position(*s, now, frames_per_second(st, *s));
        s->anchor = now;
    }
}

}  // namespace
}  // namespace simcard

using namespace simcard;

extern "C" {

// Returns a handle in each case and reports failure through pcm_is_ready and pcm_get_error. The
// attempt is recorded as a stream either way. A null config gives a handle that is not ready and
// has no error text.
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

    auto stream = std::make_unique<Stream>();
    stream->info.card = static_cast<int>(card);
    stream->info.device = device;
    stream->info.flags = flags;
    stream->info.config = p->config;
    stream->capture = p->capture;

    if (config) {
        Endpoint *ep = endpoint_of(st, p);
        // Presence comes before busy and busy before the configuration, which decides the error a
        // caller sees when several apply.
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
    stream->info.ready = p->ready ? 1 : 0;
    // A failed open must leave the device counts alone, or it would block the device for others.
    if (p->ready) {
        const DeviceCount *c = find_device_count(st, stream->info.card, device, p->capture);
        if (!c) {
            st.device_counts.push_back(DeviceCount{stream->info.card, device, p->capture});
            c = &st.device_counts.back();
        }
        // Stored as an index, because a later open may move the counts.
        stream->count = static_cast<int>(c - st.device_counts.data());
        ++count_of(st, *stream).open;
    }
    // Taken before the push, so it is the index the new stream gets.
    p->stream = st.streams.size();
    st.streams.push_back(std::move(stream));
    ++st.open_pcms;
    st.cv.notify_all();
    return p;
}

int pcm_close(struct pcm *p) {
    if (!p) crash_like_tinyalsa("pcm_close(NULL)");
    {
        State &st = state();
        auto l = lock(st);
        // A handle that outlived a reset has nothing to undo in the current state; only its memory
        // is freed.
        if (Stream *s = stream_of(st, p)) {
            s->info.closed = 1;
            if (s->info.ready) {
                DeviceCount &c = count_of(st, *s);
                // Makes the device available again to pcm_open.
                --c.open;
                if (s->info.started) --c.running;
                ++st.route_epoch;
            }
            // Streams without data stay out of the queue, so it names only streams whose clearing
            // frees something. The bytes are added before the budget is enforced, so this stream
            // counts at once.
            if (s->data.size() > 0) {
                s->data.shrink();
                st.closed_with_data.push_back(p->stream);
                st.closed_bytes += s->data.size();
                enforce_retain_budget(st);
            }
            --st.open_pcms;
            st.cv.notify_all();
        }
    }
    // Runs after the lock is released and for stale handles too.
    delete p;
    return 0;
}

int pcm_is_ready(struct pcm *p) {
    if (!p) crash_like_tinyalsa("pcm_is_ready(NULL)");
    return p->ready ? 1 : 0;
}

// Points into the handle: the next failure overwrites the text and pcm_close frees it.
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
    // Capture starts filling here, so frames gather before the first read; playback gets its clock
    // from pace.
    if (p->capture && st.speed > 0.0) start_clock(*s, Clock::now());
    st.cv.notify_all();
    return 0;
}

// Checks what it can, waits in pace for room, and only then stores, routes and counts the block. A
// call that fails leaves the stream's frames and counters as they were.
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
    // Each completed transfer takes one off a positive count, so 2 lets two transfers through and
    // the third fails.
    if (endpoint_of(st, p)->fail_after == 0) {
        set_error(p, "cannot write stream data: %s", std::strerror(EIO));
        return -1;
    }
    const unsigned fb = frame_bytes(p->config);
    // A trailing partial frame is ignored: 1030 bytes at 4 per frame are 257 frames, or 1028
    // bytes.
    const unsigned frames = fb ? count / fb : 0;
    const size_t bytes = size_t{frames} * fb;
    // Null is accepted when there is not even one whole frame to copy.
    if (!data && bytes) {
        set_error(p, "cannot write stream data: %s", std::strerror(EFAULT));
        return -1;
    }
    // May release the lock, so pointers looked up before this call must not be used after it.
    switch (pace(st, l, p, frames)) {
        case Paced::ok: break;
        case Paced::underrun:
            set_error(p, "cannot write stream data: %s", std::strerror(EPIPE));
            return -EPIPE;
        case Paced::gone:
            set_error(p, "cannot write stream data: %s", std::strerror(ENODEV));
            return -1;
    }
    Stream *s = stream_of(st, p);
    if (Endpoint *ep = endpoint_of(st, p); ep && ep->fail_after > 0) --ep->fail_after;
    accept_playback(st, *s, static_cast<const uint8_t *>(data), bytes);
    if (Card *card = present_card(st, static_cast<int>(p->card)))
        route_playback(st, *card, *s, static_cast<const uint8_t *>(data), frames);
    // Advanced after routing, so route_playback still sees the position at which this block
    // begins.
    s->frames += frames;
    ++s->info.writes;
    s->info.bytes_written += bytes;
    // This is the count that simcard_wait_writes compares.
    ++count_of(st, *s).calls;
    mark_started(st, *s);
    p->running = true;
    st.cv.notify_all();
    return 0;
}

// Mirrors pcm_write, but starts the stream by itself and waits until the frames have been
// produced.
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
    // Happens before the remaining checks, so a read that then fails still leaves the stream
    // running.
    if (!p->running) {
        // The legacy library starts capture on the first read.
        if (endpoint_of(st, p)->fail_start) {
            set_error(p, "cannot start channel: %s", std::strerror(EIO));
            return -EIO;
        }
        p->running = true;
        mark_started(st, *s);
        // The first read therefore waits for its full length from this moment.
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
    // Looked up again because the card or the stream may have gone while pace waited.
    s = stream_of(st, p);
    Endpoint *ep = endpoint_of(st, p);
    Card *card = present_card(st, static_cast<int>(p->card));
    if (!s || !ep || !card) {
        set_error(p, "cannot read stream data: %s", std::strerror(ENODEV));
        return -1;
    }
    if (ep->fail_after > 0) --ep->fail_after;
    // Must fill data first, as the retained copy below is taken from it.
    fill_capture(st, *card, *ep, *s, static_cast<uint8_t *>(data), frames);
    // Kept as what a playback stream receives is, under the same bounds.
    accept_playback(st, *s, static_cast<const uint8_t *>(data), bytes);
    s->frames += frames;
    ++s->info.reads;
    s->info.bytes_read += bytes;
    ++count_of(st, *s).calls;
    st.cv.notify_all();
    return 0;
}

// In frames, not bytes; 0 for a handle that is not ready.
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

// Needs no open stream and ignores whether the device is busy. Null covers an absent card or
// endpoint as well as one marked params_absent.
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
        // Only handles of the current generation are in the count.
        if (params->generation == st.generation) --st.open_params;
    }
    delete params;
}

unsigned int pcm_params_get_min(struct pcm_params *params, enum pcm_param param) {
    // Also turns away enum values outside the table, which a caller can produce with a cast.
    if (!params || param < 0 || static_cast<size_t>(param) >= kParamCount) return 0;
    return params->ranges[static_cast<size_t>(param)].min;
}

unsigned int pcm_params_get_max(struct pcm_params *params, enum pcm_param param) {
    if (!params || param < 0 || static_cast<size_t>(param) >= kParamCount) return 0;
    return params->ranges[static_cast<size_t>(param)].max;
}

void simcard_set_instant(void) {
    State &st = state();
    auto l = lock(st);
    // Both calls come before the assignment, because rebase_clocks still reads the old speed.
    rebase_clocks(st, 0.0);
    signal_set_speed(st);
    st.speed = 0.0;
    // Wakes transfers waiting in pace, which then see speed 0 and finish at once.
    st.cv.notify_all();
}

void simcard_set_speed(double speed) {
    // Written as a negation so that NaN is caught too. The handover happens before the lock is
    // taken, because simcard_set_instant takes it itself.
    if (!(speed > 0.0) || !std::isfinite(speed)) {
        simcard_set_instant();
        return;
    }
    State &st = state();
    auto l = lock(st);
    rebase_clocks(st, speed);
    signal_set_speed(st);
    st.speed = speed;
    // Waiting transfers compute their wake time again at the new speed.
    st.cv.notify_all();
}

}  // extern "C"
