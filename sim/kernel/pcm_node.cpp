// The PCM nodes /dev/snd/pcmC<card>D<device><p|c>: one substream each, the
// kernel's state machine and ring-buffer pointers over a stream record of
// the model.
//
// Pointers count frames since the last prepare: appl is where the client
// is (what it transferred, moved by REWIND and FORWARD), hw what the
// hardware consumed (playback) or produced (capture). The model receives
// (gives) frames as they are transferred, so a rewound stretch of playback
// has reached it already. In instant mode the hardware keeps up at once:
// playback is consumed as written and capture has a full buffer ready, or
// as much of it as stays below the stop threshold (instant_lead), and no
// stream ever runs late. In paced mode hw follows the stream's clock (rate
// x speed), on the virtual clock the card's clock (sim/model/clock.h), and a
// stream whose avail reaches stop_threshold stops in XRUN. A blocking
// transfer or drain waits on the card clock as libsimcard's pcm_write and
// pcm_read do, and counts as settled meanwhile; a stop, free or prepare
// from another thread ends a transfer's wait, as in the kernel.
//
// mmap: the status and control pages map in any state (unless the endpoint
// refuses them, and clients use SYNC_PTR); the data buffer maps with mmap
// access, which HW_PARAMS grants beside read/write. The card keeps its
// pointers as for read/write and brings the pages up to date at every call
// on the file (ioctl, poll, read, write): it takes the caller's appl_ptr
// and avail_min from the control page first, and writes its state, hw_ptr
// and changed appl_ptr after. An application pointer the caller moves on
// (control page or SYNC_PTR) counts as a write (read); frames move between
// the buffer and the model as the hardware pointer moves over them (see
// exchange()). Interleaved transfers are refused with mmap access.
#include <fcntl.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "descriptor_table.h"
#include "model/refine.h"
#include "pcm_node.h"
#include "shared_memory.h"

namespace simcard {
namespace kernel {
namespace {

pcm_format model_format(snd_pcm_format_t f) {
    switch (f) {
        case SNDRV_PCM_FORMAT_S32_LE: return PCM_FORMAT_S32_LE;
        case SNDRV_PCM_FORMAT_S24_LE: return PCM_FORMAT_S24_LE;
        case SNDRV_PCM_FORMAT_S24_3LE: return PCM_FORMAT_S24_3LE;
        default: return PCM_FORMAT_S16_LE;
    }
}

// A frame count or error where the argument starts: the result heading
// snd_xferi and snd_xfern, the count of REWIND and FORWARD.
static_assert(offsetof(snd_xferi, result) == 0 && offsetof(snd_xfern, result) == 0,
              "the transfer result comes first");
bool put_frames(void *arg, snd_pcm_sframes_t frames) { return put(arg, frames); }

timespec now_ts(int type) {
    timespec ts{};
    clock_gettime(type == SNDRV_PCM_TSTAMP_TYPE_GETTIMEOFDAY ? CLOCK_REALTIME
                  : type == SNDRV_PCM_TSTAMP_TYPE_MONOTONIC_RAW ? CLOCK_MONOTONIC_RAW
                                                                : CLOCK_MONOTONIC,
                  &ts);
    return ts;
}

// The node's constraints: the model's, with mmap access beside.
Constraints node_constraints(const Endpoint &ep) {
    Constraints c = constraints_of(ep);
    c.access |= 1u << SNDRV_PCM_ACCESS_MMAP_INTERLEAVED;
    return c;
}

class PcmFile : public File {
public:
    PcmFile(int signal_fd, int card, unsigned device, bool capture, uint64_t generation,
            int count)
        : File(signal_fd), card_(card), device_(device), capture_(capture),
          generation_(generation), count_(count) {}

    long ioctl(int fd, unsigned long request, void *arg) override;
    // Frames: capture reads them, playback writes them.
    unsigned ops() const override { return capture_ ? kReads : kWrites; }
    ssize_t io(int fd, void *buf, size_t count, bool write) override;
    ssize_t io_vector(int fd, const std::vector<iovec> &segments, bool write) override;
    short ready(State &st) override;
    bool polled_by_front() const override { return true; }
    int map(void *addr, size_t length, int prot, int flags, off_t offset, Mapped &out) override;
    void release() override {
        State &st = state();
        auto l = lock(st);
        if (!current(st, generation_)) return;
        if (recorded_) {
            close_stream(st, stream_);
        } else {
            --st.device_counts[static_cast<size_t>(count_)].open;
            st.cv.notify_all();
            st.clock.wake_settle();
        }
    }

private:
    // The stream record, made at the first HW_PARAMS (an open that only
    // asks HW_REFINE, as pcm_params_get does, is no stream); before it, a
    // private one that never moves data.
    Stream *stream(State &st) {
        if (!current(st, generation_)) return nullptr;
        if (!recorded_) return &unrecorded_;
        return st.streams.find(stream_);
    }
    void record(State &st, const snd_pcm_hw_params &asked);
    Card *card(State &st) { return current(st, generation_) ? present_card(st, card_) : nullptr; }
    Endpoint *endpoint(State &st) {
        Card *c = card(st);
        return c ? find_endpoint(*c, device_, capture_) : nullptr;
    }

    // Moves hw to the present and stops the stream when it ran late; then
    // moves frames between a mapped buffer and the model.
    void update(State &st) {
        move_hw(st);
        exchange(st);
    }
    void move_hw(State &st);
    void exchange(State &st);
    // The caller's application pointer `ptr` (SYNC_PTR, the control page):
    // 0 or -errno.
    long apply_appl(State &st, uint64_t ptr);
    // The status and control pages, taken in before a call and brought up
    // to date after it.
    void pages_in(State &st);
    void pages_out(State &st);
    snd_pcm_mmap_status *status_page() const {
        return reinterpret_cast<snd_pcm_mmap_status *>(pages_->data());
    }
    snd_pcm_mmap_control *control_page() const {
        return reinterpret_cast<snd_pcm_mmap_control *>(pages_->data() + SharedMemory::page_size());
    }
    long dispatch(State &st, std::unique_lock<std::mutex> &l, unsigned long request, void *arg);
    long hw_refine(State &st, void *arg, bool set);
    long sw_params(State &st, void *arg);
    long set_sw_params(Stream &s, snd_pcm_sw_params &p);
    long status(State &st, void *arg);
    long channel_info(State &st, void *arg);
    long sync_ptr(State &st, void *arg);
    long prepare(State &st);
    long start(State &st);
    long drain(State &st, std::unique_lock<std::mutex> &l);
    long transfer(State &st, std::unique_lock<std::mutex> &l, void *buf, uint64_t want);
    long xferi(State &st, std::unique_lock<std::mutex> &l, void *arg);
    long xfern(State &st, void *arg);
    long delay(State &st, void *arg);
    snd_pcm_sframes_t move_appl(State &st, bool forward, uint64_t frames);
    // The kernel's hardware sync (DELAY, HWSYNC, REWIND, FORWARD): hw
    // brought to the present, and the states in which the pointers count.
    long hwsync(State &st) {
        update(st);
        switch (state_) {
            case SNDRV_PCM_STATE_PREPARED:
            case SNDRV_PCM_STATE_RUNNING:
            case SNDRV_PCM_STATE_DRAINING:
            case SNDRV_PCM_STATE_PAUSED: return 0;
            case SNDRV_PCM_STATE_XRUN: return -EPIPE;
            default: return -EBADFD;
        }
    }
    // The states in which data moves, as the kernel's transfers check them.
    long accessible() const {
        switch (state_) {
            case SNDRV_PCM_STATE_PREPARED:
            case SNDRV_PCM_STATE_RUNNING:
            case SNDRV_PCM_STATE_PAUSED: return 0;
            case SNDRV_PCM_STATE_XRUN: return -EPIPE;
            default: return -EBADFD;
        }
    }
    // A stop, free or new prepare ends the run a blocked transfer waits in,
    // and wakes it.
    void end_run(State &st) {
        ++run_;
        st.clock.wake_waiters();
    }
    // How a transfer's wait for room (data) ends, as the kernel's: a drain
    // of playback meanwhile is a broken pipe; a run that ended meanwhile
    // ends it with the state's error, or EBADFD for a stream stopped and
    // prepared again. 0: it goes on.
    long wait_ended(uint64_t run) const {
        if (!capture_ && state_ == SNDRV_PCM_STATE_DRAINING) return -EPIPE;
        if (run == run_) return 0;
        const long err = accessible();
        return err < 0 ? err : -EBADFD;
    }
    void stop(int new_state) {
        state_ = new_state;
        clocked_ = false;
        trigger_ = now_ts(tstamp_type_);
    }
    // The hardware runs on from hw, on the card's clock when that drives
    // streams.
    void run_hw(State &st, Stream &s) {
        clocked_ = st.clock.drives_streams();
        st.clock.start(s, base_ + hw_);
        s.clock.running = clocked_;
    }
    // Sleeps until the clock may have brought hw to frame `frame` since the
    // last prepare.
    void wait_hw(State &st, std::unique_lock<std::mutex> &l, uint64_t frame) {
        if (recorded_) st.clock.wait(st, l, stream_, base_ + frame);
    }
    // The avail of an instant stream, its hardware as far ahead of the
    // client as it goes: a full buffer, or the periods below the stop
    // threshold where that stops the stream sooner (playback then keeps the
    // rest queued). A client that checks avail against the threshold, as
    // alsa-lib does, would otherwise find an xrun at every look.
    uint64_t instant_lead() const {
        if (stop_threshold_ >= boundary_ || stop_threshold_ > buffer_) return buffer_;
        const uint64_t below = stop_threshold_ ? stop_threshold_ - 1 : 0;
        return below >= period_ ? below - below % period_ : below;
    }
    // Pointers as the client sees them (0 before HW_PARAMS).
    uint64_t wrap() const { return boundary_ ? boundary_ : UINT64_MAX; }
    int64_t avail() const {
        const int64_t queued = static_cast<int64_t>(appl_) - static_cast<int64_t>(hw_);
        return capture_ ? -queued : static_cast<int64_t>(buffer_) - queued;
    }
    // The first period boundary at or after `frame`.
    uint64_t period_boundary(uint64_t frame) const {
        return (frame + period_ - 1) / period_ * period_;
    }
    bool running() const {
        return state_ == SNDRV_PCM_STATE_RUNNING || state_ == SNDRV_PCM_STATE_DRAINING;
    }
    // No hardware parameters (a failed HW_PARAMS, HW_FREE): no buffer.
    void unconfigure() {
        state_ = SNDRV_PCM_STATE_OPEN;
        mmap_access_ = false;
        ring_.reset();
    }

    int card_;
    unsigned device_;
    bool capture_;
    uint64_t generation_;
    int count_;  // this node's entry in State::device_counts
    bool recorded_ = false;
    size_t stream_ = 0;
    Stream unrecorded_;
    int state_ = SNDRV_PCM_STATE_OPEN;
    // hw_params
    unsigned frame_bytes_ = 0;
    uint64_t buffer_ = 0;
    uint64_t period_ = 0;
    uint64_t boundary_ = 0;
    // sw_params
    uint64_t avail_min_ = 1;
    uint64_t start_threshold_ = 1;
    uint64_t stop_threshold_ = 0;
    int tstamp_mode_ = SNDRV_PCM_TSTAMP_NONE;
    int tstamp_type_ = SNDRV_PCM_TSTAMP_TYPE_GETTIMEOFDAY;
    // pointers
    uint64_t base_ = 0;  // stream frames at the last prepare
    uint64_t appl_ = 0;
    uint64_t hw_ = 0;
    uint64_t run_ = 0;  // runs ended (end_run)
    bool clocked_ = false;
    bool in_transfer_ = false;  // inside a transfer, past its first update
    timespec trigger_{};
    std::vector<uint8_t> bounce_;
    // mmap
    bool mmap_access_ = false;
    std::unique_ptr<SharedMemory> ring_;   // the buffer with mmap access, from HW_PARAMS
    unsigned ring_maps_ = 0;               // the caller's mappings of it
    uint64_t exchanged_ = 0;               // frames moved through it since the prepare
    std::unique_ptr<SharedMemory> pages_;  // status page, then control page
    uint64_t paged_appl_ = 0;              // what the control page says
    uint64_t paged_avail_min_ = 0;
};

void PcmFile::move_hw(State &st) {
    Stream *s = stream(st);
    if (!s || !running()) return;
    const uint64_t a = appl_;
    if (!clocked_ || !st.clock.drives_streams() || !s->clock.running) {
        clocked_ = false;
        const uint64_t lead = instant_lead();
        // Playback's hardware never goes back: a rewind takes back only
        // what it had not played.
        hw_ = capture_ ? a + lead : std::max(hw_, a - std::min(a, buffer_ - lead));
        if (state_ == SNDRV_PCM_STATE_DRAINING) {
            hw_ = a;
            stop(SNDRV_PCM_STATE_SETUP);
        }
        return;
    }
    // The hardware reports its position a period at a time, as a DMA
    // interrupt does: waits end on period boundaries, not at every frame.
    uint64_t pos = st.clock.position(*s) - base_;
    pos -= pos % period_;
    hw_ = std::max(hw_, pos);
    if (!capture_ && state_ == SNDRV_PCM_STATE_DRAINING && hw_ >= a) {
        hw_ = a;
        stop(SNDRV_PCM_STATE_SETUP);
        return;
    }
    if (stop_threshold_ < boundary_ && avail() >= static_cast<int64_t>(stop_threshold_)) {
        hw_ = capture_ ? a + stop_threshold_ : a + stop_threshold_ - buffer_;
        if (in_transfer_) {
            // The client is inside a transfer on this very stream, which
            // found it in time: only the host made it late (a wait that woke
            // late, a thread preempted between two parts of the buffer).
            // The card waits for it, as libsimcard's pacing restarts a
            // drained stream, and counts from here.
            run_hw(st, *s);
            return;
        }
        // Ran late: the hardware stopped where avail reached the threshold.
        stop(SNDRV_PCM_STATE_XRUN);
    }
}

// Capture: what the hardware produced goes into the buffer (a capture late
// by more than the buffer finds only the latest of it). Playback: what it
// consumed goes from the buffer to the model, and in instant mode, where it
// keeps up at once, all that was committed while it runs, as a write hands
// its frames at once.
void PcmFile::exchange(State &st) {
    if (!ring_) return;
    const uint64_t upto = capture_ ? hw_ : running() && !clocked_ ? appl_ : std::min(hw_, appl_);
    if (exchanged_ >= upto) return;
    Stream *s = stream(st);
    Card *c = card(st);
    Endpoint *ep = endpoint(st);
    if (!s || !c || !ep) return;
    while (exchanged_ < upto) {
        const uint64_t at = exchanged_ % buffer_;
        const auto n = static_cast<unsigned>(std::min(upto - exchanged_, buffer_ - at));
        uint8_t *frames = ring_->data() + at * frame_bytes_;
        if (capture_) give_capture(st, *c, *ep, *s, frames, n, false);
        else take_playback(st, *s, frames, n, false);
        exchanged_ += n;
    }
}

long PcmFile::apply_appl(State &st, uint64_t ptr) {
    if (boundary_ && ptr >= boundary_) return -EINVAL;
    // Read/write access: only transfers move it, the card keeps its own.
    if (!mmap_access_) return 0;
    const uint64_t now = appl_ % boundary_;
    if (ptr == now) return 0;
    const uint64_t ahead = (ptr + boundary_ - now) % boundary_;
    const bool forward = ahead <= boundary_ / 2;
    const uint64_t n = forward ? ahead : boundary_ - ahead;
    // Forward over what is available, back over what is rewindable (capture
    // no further than the prepare); more would move over frames the
    // hardware has not done with.
    int64_t room = forward ? avail() : static_cast<int64_t>(buffer_) - avail();
    if (!forward && capture_) room = std::min(room, static_cast<int64_t>(appl_));
    if (static_cast<int64_t>(n) > room) return -EINVAL;
    if (!forward) {
        appl_ -= n;
        return 0;
    }
    Stream *s = stream(st);
    Endpoint *ep = endpoint(st);
    if (!s || !ep) return -ENODEV;
    if (ep->fail_after == 0) return -EIO;
    count_transfer(st, *s);
    appl_ += n;
    update(st);
    return 0;
}

void PcmFile::pages_in(State &st) {
    if (!pages_) return;
    const snd_pcm_mmap_control *c = control_page();
    const uint64_t appl = __atomic_load_n(&c->appl_ptr, __ATOMIC_ACQUIRE);
    const uint64_t avail_min = __atomic_load_n(&c->avail_min, __ATOMIC_ACQUIRE);
    // A pointer the card cannot take stays the card's, written back after.
    if (appl != paged_appl_ && apply_appl(st, appl) < 0) paged_appl_ = UINT64_MAX;
    if (avail_min != paged_avail_min_ && avail_min) avail_min_ = avail_min;
}

void PcmFile::pages_out(State &st) {
    if (!pages_) return;
    // The kernel's status page follows the hardware between calls too.
    update(st);
    snd_pcm_mmap_status *status = status_page();
    __atomic_store_n(&status->state, static_cast<snd_pcm_state_t>(state_), __ATOMIC_RELEASE);
    __atomic_store_n(&status->hw_ptr, static_cast<snd_pcm_uframes_t>(hw_ % wrap()),
                     __ATOMIC_RELEASE);
    status->tstamp = now_ts(tstamp_type_);
    // The caller's own writes stand unless the card moved the value.
    snd_pcm_mmap_control *c = control_page();
    if (appl_ % wrap() != paged_appl_) {
        paged_appl_ = appl_ % wrap();
        __atomic_store_n(&c->appl_ptr, static_cast<snd_pcm_uframes_t>(paged_appl_),
                         __ATOMIC_RELEASE);
    }
    if (avail_min_ != paged_avail_min_) {
        paged_avail_min_ = avail_min_;
        __atomic_store_n(&c->avail_min, static_cast<snd_pcm_uframes_t>(avail_min_),
                         __ATOMIC_RELEASE);
    }
}

int PcmFile::map(void *addr, size_t length, int prot, int flags, off_t offset, Mapped &out) {
    State &st = state();
    auto l = lock(st);
    Endpoint *ep = endpoint(st);
    if (!stream(st) || !ep) return -ENODEV;
    const size_t page = SharedMemory::page_size();
    void *p;
    if (offset == SNDRV_PCM_MMAP_OFFSET_STATUS || offset == SNDRV_PCM_MMAP_OFFSET_CONTROL) {
        if (ep->status_pages_refused) return -ENXIO;
        if (!(prot & PROT_READ) || length != page) return -EINVAL;
        if (!pages_) {
            pages_ = SharedMemory::make(2 * page);
            if (!pages_) return -ENOMEM;
            paged_appl_ = paged_avail_min_ = UINT64_MAX;
            pages_out(st);
        }
        // The status page is the card's to write, whatever the caller asked.
        const bool status = offset == SNDRV_PCM_MMAP_OFFSET_STATUS;
        p = pages_->map(addr, length, status ? prot & ~PROT_WRITE : prot, flags,
                        status ? 0 : static_cast<off_t>(page));
    } else {
        if (!(prot & (capture_ ? PROT_READ : PROT_READ | PROT_WRITE))) return -EINVAL;
        if (state_ == SNDRV_PCM_STATE_OPEN) return -EBADFD;
        if (!mmap_access_) return -EINVAL;
        if (offset < 0 || length > ring_->size() ||
            static_cast<size_t>(offset) > ring_->size() - length)
            return -EINVAL;
        p = ring_->map(addr, length, prot, flags, offset);
        if (p != MAP_FAILED) {
            ++ring_maps_;
            out.keep = std::shared_ptr<void>(this, [](void *f) {
                auto l = lock(state());
                --static_cast<PcmFile *>(f)->ring_maps_;
            });
        }
    }
    if (p == MAP_FAILED) return -errno;
    out.addr = p;
    return 0;
}

short PcmFile::ready(State &st) {
    Stream *s = stream(st);
    if (!s) return POLLERR;
    pages_in(st);
    update(st);
    pages_out(st);
    switch (state_) {
        case SNDRV_PCM_STATE_PREPARED:
        case SNDRV_PCM_STATE_RUNNING:
        case SNDRV_PCM_STATE_PAUSED:
            if (avail() >= static_cast<int64_t>(avail_min_))
                return capture_ ? POLLIN | POLLRDNORM : POLLOUT | POLLWRNORM;
            return 0;
        case SNDRV_PCM_STATE_DRAINING:
            return capture_ && avail() > 0 ? POLLIN | POLLRDNORM : 0;
        default: return POLLERR;
    }
}

long PcmFile::hw_refine(State &st, void *arg, bool set) {
    Endpoint *ep = endpoint(st);
    if (!ep) return -ENODEV;
    // The kernel copies the request in before it looks at the state.
    auto p = std::make_unique<snd_pcm_hw_params>();
    if (!get(*p, arg)) return -EFAULT;
    if (set && state_ != SNDRV_PCM_STATE_OPEN && state_ != SNDRV_PCM_STATE_SETUP &&
        state_ != SNDRV_PCM_STATE_PREPARED)
        return -EBADFD;
    // The buffer the caller maps stays while it is mapped.
    if (set && ring_maps_ > 0) return -EBADFD;
    // A device whose capabilities cannot be read answers no query.
    if (!set && ep->params_absent) return -EINVAL;
    if (set && !recorded_) record(st, *p);
    const Constraints c = node_constraints(*ep);
    const int rc = set ? choose(c, *p) : refine(c, *p);
    if (rc < 0) {
        // A failed HW_PARAMS leaves the stream unconfigured.
        if (set) unconfigure();
        return put(arg, *p) ? rc : -EFAULT;
    }
    if (set) {
        Stream *s = stream(st);
        if (!s) return -ENODEV;
        const snd_mask &fm = p->masks[SNDRV_PCM_HW_PARAM_FORMAT - SNDRV_PCM_HW_PARAM_FIRST_MASK];
        const auto format = static_cast<snd_pcm_format_t>(
            __builtin_ctzll(fm.bits[0] | uint64_t{fm.bits[1]} << 32));
        simcard_pcm_config &cfg = s->info.config;
        cfg = simcard_pcm_config{};
        cfg.format = model_format(format);
        cfg.channels = value_of(interval(*p, SNDRV_PCM_HW_PARAM_CHANNELS));
        cfg.rate = value_of(interval(*p, SNDRV_PCM_HW_PARAM_RATE));
        cfg.period_size = value_of(interval(*p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE));
        cfg.period_count = value_of(interval(*p, SNDRV_PCM_HW_PARAM_PERIODS));
        frame_bytes_ = value_of(interval(*p, SNDRV_PCM_HW_PARAM_FRAME_BITS)) / 8;
        period_ = cfg.period_size;
        buffer_ = value_of(interval(*p, SNDRV_PCM_HW_PARAM_BUFFER_SIZE));
        const snd_mask &am = p->masks[SNDRV_PCM_HW_PARAM_ACCESS - SNDRV_PCM_HW_PARAM_FIRST_MASK];
        mmap_access_ = am.bits[0] == 1u << SNDRV_PCM_ACCESS_MMAP_INTERLEAVED;
        ring_.reset();
        if (mmap_access_ && !(ring_ = SharedMemory::make(buffer_ * frame_bytes_))) {
            unconfigure();
            return -ENOMEM;
        }
        boundary_ = buffer_;
        while (boundary_ * 2 <= static_cast<uint64_t>(LONG_MAX) - buffer_) boundary_ *= 2;
        // The kernel's defaults until SW_PARAMS.
        avail_min_ = period_;
        start_threshold_ = 1;
        stop_threshold_ = buffer_;
        cfg.start_threshold = 1;
        cfg.stop_threshold = static_cast<unsigned>(buffer_);
        cfg.avail_min = static_cast<int>(period_);
        if (!s->info.ready) s->info.ready = 1;
        state_ = SNDRV_PCM_STATE_SETUP;
        clocked_ = false;
    }
    return put(arg, *p) ? 0 : -EFAULT;
}

// The stream's configuration is first what was asked (the lowest value of
// each parameter), as the tinyalsa functions record what pcm_open was given.
void PcmFile::record(State &st, const snd_pcm_hw_params &asked) {
    pcm_config cfg{};
    const snd_mask &fm = asked.masks[SNDRV_PCM_HW_PARAM_FORMAT - SNDRV_PCM_HW_PARAM_FIRST_MASK];
    const uint64_t formats = fm.bits[0] | uint64_t{fm.bits[1]} << 32;
    if (formats) cfg.format = model_format(static_cast<snd_pcm_format_t>(__builtin_ctzll(formats)));
    cfg.channels = interval(asked, SNDRV_PCM_HW_PARAM_CHANNELS).min;
    cfg.rate = interval(asked, SNDRV_PCM_HW_PARAM_RATE).min;
    cfg.period_size = interval(asked, SNDRV_PCM_HW_PARAM_PERIOD_SIZE).min;
    cfg.period_count = interval(asked, SNDRV_PCM_HW_PARAM_PERIODS).min;
    stream_ = add_stream(st, card_, device_, capture_ ? PCM_IN : PCM_OUT, cfg, false);
    st.streams.find(stream_)->count = count_;
    recorded_ = true;
}

// As the kernel: the request copied in first, then checked and applied,
// and written back whatever the answer.
long PcmFile::sw_params(State &st, void *arg) {
    Stream *s = stream(st);
    if (!s) return -ENODEV;
    snd_pcm_sw_params p;
    if (!get(p, arg)) return -EFAULT;
    const long rc = set_sw_params(*s, p);
    return put(arg, p) ? rc : -EFAULT;
}

long PcmFile::set_sw_params(Stream &s, snd_pcm_sw_params &p) {
    if (state_ == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    if (p.tstamp_mode < 0 || p.tstamp_mode > SNDRV_PCM_TSTAMP_LAST) return -EINVAL;
    if (p.proto >= SNDRV_PROTOCOL_VERSION(2, 0, 12) &&
        p.tstamp_type > SNDRV_PCM_TSTAMP_TYPE_LAST)
        return -EINVAL;
    if (p.avail_min == 0) return -EINVAL;
    if (p.silence_size >= boundary_) {
        if (p.silence_threshold != 0) return -EINVAL;
    } else if (p.silence_size > p.silence_threshold || p.silence_threshold > buffer_) {
        return -EINVAL;
    }
    tstamp_mode_ = p.tstamp_mode;
    if (p.proto >= SNDRV_PROTOCOL_VERSION(2, 0, 12)) tstamp_type_ = static_cast<int>(p.tstamp_type);
    avail_min_ = p.avail_min;
    start_threshold_ = p.start_threshold;
    stop_threshold_ = p.stop_threshold;
    // The record holds what the stream runs with, as the tinyalsa functions
    // record it too: tinyalsa's defaults where its caller gave 0.
    simcard_pcm_config &cfg = s.info.config;
    cfg.start_threshold = static_cast<unsigned>(std::min<uint64_t>(p.start_threshold, UINT_MAX));
    cfg.stop_threshold = static_cast<unsigned>(std::min<uint64_t>(p.stop_threshold, UINT_MAX));
    cfg.silence_threshold = static_cast<unsigned>(std::min<uint64_t>(p.silence_threshold, UINT_MAX));
    cfg.silence_size = static_cast<unsigned>(std::min<uint64_t>(p.silence_size, UINT_MAX));
    cfg.avail_min = static_cast<int>(std::min<uint64_t>(p.avail_min, INT_MAX));
    p.boundary = boundary_;
    return 0;
}

// Where a channel's samples lie in the mapped buffer: interleaved, from
// its first bit on, a frame apart.
long PcmFile::channel_info(State &st, void *arg) {
    Stream *s = stream(st);
    if (!s) return -ENODEV;
    return in_out<snd_pcm_channel_info>(arg, [&](snd_pcm_channel_info &info) -> long {
        if (state_ == SNDRV_PCM_STATE_OPEN) return -EBADFD;
        const unsigned channels = s->info.config.channels;
        if (info.channel >= channels) return -EINVAL;
        const unsigned width = frame_bytes_ * 8 / channels;
        info.offset = SNDRV_PCM_MMAP_OFFSET_DATA;
        info.first = info.channel * width;
        info.step = frame_bytes_ * 8;
        return 0;
    });
}

long PcmFile::status(State &st, void *arg) {
    Stream *s = stream(st);
    if (!s) return -ENODEV;
    update(st);
    snd_pcm_status out{};
    out.state = state_;
    out.trigger_tstamp = trigger_;
    out.tstamp = running() ? now_ts(tstamp_type_) : timespec{};
    if (state_ != SNDRV_PCM_STATE_OPEN) {
        out.appl_ptr = appl_ % wrap();
        out.hw_ptr = hw_ % wrap();
        const int64_t av = avail();
        out.avail = static_cast<snd_pcm_uframes_t>(std::max<int64_t>(av, 0));
        out.avail_max = out.avail;
        out.delay = running() || state_ == SNDRV_PCM_STATE_PREPARED
                        ? (capture_ ? av : static_cast<int64_t>(buffer_) - av)
                        : 0;
    }
    return put(arg, out) ? 0 : -EFAULT;
}

long PcmFile::sync_ptr(State &st, void *arg) {
    Stream *s = stream(st);
    if (!s) return -ENODEV;
    snd_pcm_sync_ptr p;
    if (!get(p, arg)) return -EFAULT;
    if (p.flags & SNDRV_PCM_SYNC_PTR_HWSYNC) {
        if (long err = hwsync(st); err < 0) return err;
    }
    // Without APPL the client sets the application pointer; without
    // AVAIL_MIN the threshold.
    if (!(p.flags & SNDRV_PCM_SYNC_PTR_APPL)) {
        if (long err = apply_appl(st, p.c.control.appl_ptr); err < 0) return err;
    }
    if (!(p.flags & SNDRV_PCM_SYNC_PTR_AVAIL_MIN) && p.c.control.avail_min)
        avail_min_ = p.c.control.avail_min;
    std::memset(&p.s, 0, sizeof p.s);
    p.s.status.state = state_;
    p.s.status.hw_ptr = hw_ % wrap();
    p.s.status.tstamp = now_ts(tstamp_type_);
    p.c.control.appl_ptr = appl_ % wrap();
    p.c.control.avail_min = avail_min_;
    return put(arg, p) ? 0 : -EFAULT;
}

long PcmFile::prepare(State &st) {
    Stream *s = stream(st);
    if (!s) return -ENODEV;
    if (state_ == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    update(st);
    if (running()) return -EBUSY;
    base_ = s->frames;
    appl_ = 0;
    hw_ = 0;
    exchanged_ = 0;
    clocked_ = false;
    s->clock.running = false;
    state_ = SNDRV_PCM_STATE_PREPARED;
    end_run(st);
    return 0;
}

long PcmFile::start(State &st) {
    Stream *s = stream(st);
    Endpoint *ep = endpoint(st);
    if (!s || !ep) return -ENODEV;
    if (state_ != SNDRV_PCM_STATE_PREPARED) return -EBADFD;
    // An empty playback buffer cannot start, except on a hostless front
    // end (no host data) or with a stop threshold that never stops.
    if (!capture_ && !ep->hostless && avail() >= static_cast<int64_t>(buffer_) &&
        stop_threshold_ < boundary_)
        return -EPIPE;
    if (ep->fail_start) return -EIO;
    state_ = SNDRV_PCM_STATE_RUNNING;
    trigger_ = now_ts(tstamp_type_);
    mark_started(st, *s);
    run_hw(st, *s);
    exchange(st);
    st.calls_cv.notify_all();
    return 0;
}

long PcmFile::drain(State &st, std::unique_lock<std::mutex> &l) {
    Stream *s = stream(st);
    if (!s) return -ENODEV;
    if (state_ == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    update(st);
    if (capture_ || state_ == SNDRV_PCM_STATE_XRUN || state_ == SNDRV_PCM_STATE_SETUP) {
        stop(SNDRV_PCM_STATE_SETUP);
        return 0;
    }
    if (state_ == SNDRV_PCM_STATE_PREPARED) {
        if (appl_ == hw_) {
            stop(SNDRV_PCM_STATE_SETUP);
            return 0;
        }
        if (long rc = start(st); rc < 0) return rc;
    }
    state_ = SNDRV_PCM_STATE_DRAINING;
    for (;;) {
        update(st);
        if (state_ != SNDRV_PCM_STATE_DRAINING) return 0;
        if (nonblocking()) return -EAGAIN;
        s = stream(st);
        if (!s) return -ENODEV;
        wait_hw(st, l, period_boundary(appl_));
    }
}

long PcmFile::delay(State &st, void *arg) {
    if (long err = hwsync(st); err < 0) return err;
    const int64_t av = avail();
    const snd_pcm_sframes_t d = capture_ ? av : static_cast<int64_t>(buffer_) - av;
    return put(arg, d) ? 0 : -EFAULT;
}

// REWIND and FORWARD: the application pointer goes back by at most what
// is rewindable (playback queued, capture already read and not yet
// overwritten) or forward by at most what is available, as the kernel
// bounds them; the frames moved, or the error.
snd_pcm_sframes_t PcmFile::move_appl(State &st, bool forward, uint64_t frames) {
    if (frames == 0) return 0;
    if (long err = hwsync(st); err < 0) return err;
    int64_t room = forward ? avail() : static_cast<int64_t>(buffer_) - avail();
    // Capture goes back no further than the prepare: the card captured
    // nothing before it.
    if (!forward && capture_) room = std::min(room, static_cast<int64_t>(appl_));
    if (room <= 0) return 0;
    const uint64_t n = std::min(frames, static_cast<uint64_t>(room));
    appl_ = forward ? appl_ + n : appl_ - n;
    return static_cast<snd_pcm_sframes_t>(n);
}

// Moves up to `want` frames between the client's `buf` and the stream:
// what fits, then, blocking, what the clock makes room (data) for; the
// stream starts at start_threshold. A null buffer plays silence, and
// captures nothing. The frames moved, or the error when none were.
long PcmFile::transfer(State &st, std::unique_lock<std::mutex> &l, void *buf,
                       uint64_t want) {
    Stream *s = stream(st);
    Endpoint *ep = endpoint(st);
    if (!s || !ep) return -ENODEV;
    if (mmap_access_ || (!buf && capture_)) return -EINVAL;
    if (want == 0) return 0;
    if (long err = accessible(); err < 0) return err;
    if (ep->fail_after == 0) return -EIO;
    uint64_t done = 0;
    long err = 0;
    if (capture_ && state_ == SNDRV_PCM_STATE_PREPARED && want >= start_threshold_) {
        if ((err = start(st)) < 0) return err;
    }
    // A client late before the call finds the stream stopped at the first
    // update; lateness after it is the host's (see update()).
    struct InTransfer {
        bool &flag;
        ~InTransfer() { flag = false; }
    } in_transfer{in_transfer_};
    while (done < want) {
        update(st);
        in_transfer_ = true;
        s = stream(st);
        ep = endpoint(st);
        Card *c = card(st);
        if (!s || !ep || !c) {
            err = -ENODEV;
            break;
        }
        if ((err = accessible()) < 0) break;
        const int64_t room = avail();
        if (room <= 0) {
            // Not started and nowhere to go: the kernel's wait would end in
            // its timeout, reported as an I/O error.
            if (state_ == SNDRV_PCM_STATE_PREPARED) {
                err = -EIO;
                break;
            }
            if (state_ == SNDRV_PCM_STATE_PAUSED || nonblocking()) {
                err = -EAGAIN;
                break;
            }
            const uint64_t step = std::min<uint64_t>(std::max<uint64_t>(avail_min_, 1), want - done);
            const uint64_t needed = capture_ ? appl_ + step : appl_ + step - buffer_;
            const uint64_t run = run_;
            wait_hw(st, l, period_boundary(needed));
            if ((err = wait_ended(run)) < 0) break;
            continue;
        }
        const auto n = static_cast<unsigned>(
            std::min<uint64_t>({static_cast<uint64_t>(room), want - done, 1u << 20}));
        const size_t bytes = size_t{n} * frame_bytes_;
        bounce_.resize(bytes);
        auto *user = static_cast<uint8_t *>(buf) + done * frame_bytes_;
        if (capture_) {
            give_capture(st, *c, *ep, *s, bounce_.data(), n, done == 0);
            if (!to_user(user, bounce_.data(), bytes)) {
                err = -EFAULT;
                break;
            }
        } else {
            // Silence is 0 in every format the card takes.
            if (!buf) std::fill(bounce_.begin(), bounce_.end(), 0);
            else if (!from_user(bounce_.data(), user, bytes)) {
                err = -EFAULT;
                break;
            }
            take_playback(st, *s, bounce_.data(), n, done == 0);
        }
        appl_ += n;
        done += n;
        if (!capture_ && state_ == SNDRV_PCM_STATE_PREPARED &&
            static_cast<int64_t>(buffer_) - avail() >= static_cast<int64_t>(start_threshold_)) {
            if ((err = start(st)) < 0) break;
        }
        if (running() && !clocked_) update(st);
    }
    return done > 0 ? static_cast<long>(done) : err;
}

// WRITEI_FRAMES and READI_FRAMES, checked in the kernel's order: the
// state, the result cleared, the request read. The result written back is
// the frames moved or the error.
long PcmFile::xferi(State &st, std::unique_lock<std::mutex> &l, void *arg) {
    if (state_ == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    snd_xferi x;
    if (!put_frames(arg, 0) || !get(x, arg)) return -EFAULT;
    const long rc = transfer(st, l, x.buf, x.frames);
    if (!put_frames(arg, rc)) return -EFAULT;
    return rc < 0 ? rc : 0;
}

// WRITEN_FRAMES and READN_FRAMES: read as the kernel reads them, request
// and channel pointers, and then refused: the access is interleaved.
long PcmFile::xfern(State &st, void *arg) {
    if (state_ == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    snd_xfern x;
    if (!put_frames(arg, 0) || !get(x, arg)) return -EFAULT;
    std::vector<void *> bufs(stream(st)->info.config.channels);
    if (!from_user(bufs.data(), x.bufs, bufs.size() * sizeof(void *))) return -EFAULT;
    return -EINVAL;
}

long PcmFile::ioctl(int, unsigned long request, void *arg) {
    State &st = state();
    auto l = lock(st);
    if (!stream(st)) return -ENODEV;
    pages_in(st);
    const long rc = dispatch(st, l, request, arg);
    pages_out(st);
    return rc;
}

long PcmFile::dispatch(State &st, std::unique_lock<std::mutex> &l, unsigned long request,
                       void *arg) {
    switch (request) {
        case SNDRV_PCM_IOCTL_PVERSION: {
            const int v = SNDRV_PCM_VERSION;
            return put(arg, v) ? 0 : -EFAULT;
        }
        case SNDRV_PCM_IOCTL_INFO: {
            Card *c = card(st);
            Endpoint *ep = endpoint(st);
            if (!c || !ep) return -ENODEV;
            snd_pcm_info info{};
            fill_pcm_info(card_, *c, *ep, true, info);
            return put(arg, info) ? 0 : -EFAULT;
        }
        case SNDRV_PCM_IOCTL_TSTAMP: return 0;  // kept for old clients; its argument is not read
        case SNDRV_PCM_IOCTL_TTSTAMP: {
            int v;
            if (!get(v, arg)) return -EFAULT;
            if (v < 0 || v > SNDRV_PCM_TSTAMP_TYPE_LAST) return -EINVAL;
            tstamp_type_ = v;
            // tinyalsa asks monotonic stamps exactly when opened with
            // PCM_MONOTONIC: the record shows the flag as libsimcard's does.
            if (recorded_ && v == SNDRV_PCM_TSTAMP_TYPE_MONOTONIC)
                st.streams.find(stream_)->info.flags |= PCM_MONOTONIC;
            return 0;
        }
        case SNDRV_PCM_IOCTL_USER_PVERSION: {
            int v;
            return get(v, arg) ? 0 : -EFAULT;
        }
        case SNDRV_PCM_IOCTL_HW_REFINE: return hw_refine(st, arg, false);
        case SNDRV_PCM_IOCTL_HW_PARAMS: return hw_refine(st, arg, true);
        case SNDRV_PCM_IOCTL_HW_FREE:
            update(st);
            if (state_ != SNDRV_PCM_STATE_SETUP && state_ != SNDRV_PCM_STATE_PREPARED)
                return -EBADFD;
            if (ring_maps_ > 0) return -EBADFD;
            unconfigure();
            end_run(st);
            return 0;
        case SNDRV_PCM_IOCTL_SW_PARAMS: return sw_params(st, arg);
        case SNDRV_PCM_IOCTL_CHANNEL_INFO: return channel_info(st, arg);
        case SNDRV_PCM_IOCTL_STATUS:
        case SNDRV_PCM_IOCTL_STATUS_EXT: return status(st, arg);
        case SNDRV_PCM_IOCTL_DELAY: return delay(st, arg);
        case SNDRV_PCM_IOCTL_HWSYNC: {
            snd_pcm_sframes_t ignored;
            return delay(st, &ignored);
        }
        case SNDRV_PCM_IOCTL_SYNC_PTR: return sync_ptr(st, arg);
        case SNDRV_PCM_IOCTL_PREPARE: return prepare(st);
        case SNDRV_PCM_IOCTL_RESET:
            update(st);
            if (state_ == SNDRV_PCM_STATE_OPEN || state_ == SNDRV_PCM_STATE_SETUP ||
                state_ == SNDRV_PCM_STATE_XRUN)
                return -EBADFD;
            // The application pointer goes to the hardware's: what was
            // queued is dropped.
            if (!capture_) hw_ = exchanged_ = appl_;
            return 0;
        case SNDRV_PCM_IOCTL_START: return start(st);
        case SNDRV_PCM_IOCTL_DROP:
            if (state_ == SNDRV_PCM_STATE_OPEN) return -EBADFD;
            if (state_ != SNDRV_PCM_STATE_SETUP) stop(SNDRV_PCM_STATE_SETUP);
            end_run(st);
            return 0;
        case SNDRV_PCM_IOCTL_DRAIN: return drain(st, l);
        case SNDRV_PCM_IOCTL_PAUSE: {
            // The flag is the argument's value, as alsa-lib passes it.
            const bool on = arg != nullptr;
            // The pause capability comes with the first hardware parameters.
            if (buffer_ == 0) return -ENOSYS;
            update(st);
            Stream *s = stream(st);
            if (on && state_ == SNDRV_PCM_STATE_RUNNING) {
                stop(SNDRV_PCM_STATE_PAUSED);
                return 0;
            }
            if (!on && state_ == SNDRV_PCM_STATE_PAUSED) {
                state_ = SNDRV_PCM_STATE_RUNNING;
                run_hw(st, *s);
                return 0;
            }
            return -EBADFD;
        }
        case SNDRV_PCM_IOCTL_RESUME: return -ENOSYS;
        case SNDRV_PCM_IOCTL_XRUN:
            update(st);
            if (state_ == SNDRV_PCM_STATE_XRUN) return 0;
            if (!running()) return -EBADFD;
            stop(SNDRV_PCM_STATE_XRUN);
            end_run(st);
            return 0;
        case SNDRV_PCM_IOCTL_REWIND:
        case SNDRV_PCM_IOCTL_FORWARD: {
            // The count read, the answer cleared, then the frames moved (or
            // the error) written back, as the kernel does.
            snd_pcm_uframes_t n;
            if (!get(n, arg) || !put_frames(arg, 0)) return -EFAULT;
            const snd_pcm_sframes_t moved =
                move_appl(st, request == SNDRV_PCM_IOCTL_FORWARD, n);
            if (!put_frames(arg, moved)) return -EFAULT;
            return moved < 0 ? moved : 0;
        }
        case SNDRV_PCM_IOCTL_WRITEI_FRAMES:
            if (capture_) return -EINVAL;
            return xferi(st, l, arg);
        case SNDRV_PCM_IOCTL_READI_FRAMES:
            if (!capture_) return -EINVAL;
            return xferi(st, l, arg);
        case SNDRV_PCM_IOCTL_WRITEN_FRAMES:
        case SNDRV_PCM_IOCTL_READN_FRAMES: return xfern(st, arg);
        case SNDRV_PCM_IOCTL_LINK: {
            // The argument is the other stream's descriptor. Linking is
            // accepted; each stream still starts and stops by itself.
            const int other = static_cast<int>(reinterpret_cast<intptr_t>(arg));
            return find(other) ? 0 : -EBADFD;
        }
        case SNDRV_PCM_IOCTL_UNLINK: return 0;
        default: return -ENOTTY;
    }
}

// read(2) and write(2): whole frames, moved as READI_FRAMES and
// WRITEI_FRAMES move them.
ssize_t PcmFile::io(int, void *buf, size_t count, bool) {
    State &st = state();
    auto l = lock(st);
    if (!stream(st)) return -ENODEV;
    if (state_ == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    if (count % frame_bytes_ != 0) return -EINVAL;
    // A null buffer is silence only to the transfer ioctls.
    if (!buf && count > 0) return -EFAULT;
    pages_in(st);
    const long rc = transfer(st, l, buf, count / frame_bytes_);
    pages_out(st);
    return rc < 0 ? rc : rc * static_cast<ssize_t>(frame_bytes_);
}

// readv(2) and writev(2) are the kernel's non-interleaved transfers, which
// the interleaved access refuses.
ssize_t PcmFile::io_vector(int, const std::vector<iovec> &, bool) {
    State &st = state();
    auto l = lock(st);
    if (!stream(st)) return -ENODEV;
    return state_ == SNDRV_PCM_STATE_OPEN ? -EBADFD : -EINVAL;
}

}  // namespace

void fill_pcm_info(int card, const Card &c, const Endpoint &ep, bool busy, snd_pcm_info &info) {
    info.device = ep.device;
    info.subdevice = 0;
    info.stream = ep.capture ? SNDRV_PCM_STREAM_CAPTURE : SNDRV_PCM_STREAM_PLAYBACK;
    info.card = card;
    std::snprintf(reinterpret_cast<char *>(info.id), sizeof info.id, "%s %u",
                  ep.hostless ? "hostless" : "MultiMedia", ep.device);
    std::snprintf(reinterpret_cast<char *>(info.name), sizeof info.name, "%.40s %s %u",
                  c.name.c_str(), ep.hostless ? "hostless" : "MultiMedia", ep.device);
    std::snprintf(reinterpret_cast<char *>(info.subname), sizeof info.subname, "subdevice #0");
    info.dev_class = SNDRV_PCM_CLASS_GENERIC;
    info.dev_subclass = SNDRV_PCM_SUBCLASS_GENERIC_MIX;
    info.subdevices_count = 1;
    info.subdevices_avail = busy ? 0 : 1;
}

// A busy node fails with EBUSY under O_NONBLOCK; otherwise the open waits
// until the node is closed (or goes away).
int open_pcm(unsigned card, unsigned device, bool capture, int flags) {
    State &st = state();
    auto l = lock(st);
    const auto present = [&]() -> Endpoint * {
        Card *c = card < SIMCARD_MAX_CARDS ? present_card(st, static_cast<int>(card)) : nullptr;
        Endpoint *ep = c ? find_endpoint(*c, device, capture) : nullptr;
        return ep && ep->present ? ep : nullptr;
    };
    // A failed open of a present card still leaves a record (not ready,
    // closed), as libsimcard keeps one of every pcm_open; its settings
    // never reached the card.
    const auto refused = [&](int error) {
        if (card < SIMCARD_MAX_CARDS && present_card(st, static_cast<int>(card)))
            close_stream(st, add_stream(st, static_cast<int>(card), device,
                                        capture ? PCM_IN : PCM_OUT, pcm_config{}, false));
        return error;
    };
    if (!present()) return refused(-ENOENT);
    while (busy(st, card, device, capture)) {
        if (flags & O_NONBLOCK) return refused(-EBUSY);
        st.cv.wait(l);
        if (!present()) return refused(-ENOENT);
    }
    int signal_fd;
    const int fd = new_descriptor(flags, &signal_fd);
    if (fd < 0) return fd;
    const int count = hold_device(st, static_cast<int>(card), device, capture);
    return install(std::make_shared<PcmFile>(signal_fd, static_cast<int>(card), device, capture,
                                             st.generation, count),
                   fd);
}

}  // namespace kernel
}  // namespace simcard
