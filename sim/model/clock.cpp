// The card's clock in its three modes, and its control API.
#include "model/clock.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>

#include "model/card_model.h"
#include "signal/signal_model.h"

namespace simcard {

// The rules of one clock mode. Modes hold no data: the clock passes its own Time in, so one
// constant object of each kind is enough and its address tells which mode is on.
struct Clock::Mode {
    virtual bool drives_streams() const = 0;
    virtual uint64_t position(const Time &t, const Stream &s, Steady::time_point now) const = 0;
    // Sleeps until stream `s` may have reached `frame`.
    virtual void sleep(const Time &t, std::condition_variable &waiters,
                       std::condition_variable &settled, std::unique_lock<std::mutex> &l,
                       const Stream &s, uint64_t frame) const = 0;
    // Moves the card clock to the present.
    virtual void catch_up(Time &) const {}
    // By default a wait lasts until its deadline. This suits modes where the card clock moves only
    // through advance(), since simcard_advance() wakes the waiters itself.
    virtual Steady::time_point wake_time(const Time &, uint64_t, Steady::time_point deadline) const {
        return deadline;
    }

protected:
    // Protected and not virtual: modes are constants and cannot be deleted through a Mode pointer.
    ~Mode() = default;
};

namespace {

// A time this far ahead, at the latest: a crawling speed cannot overflow the
// clock (the caller waits again).
constexpr double kMaxWaitSeconds = 3600.0;

Steady::duration seconds(double s) {
    return std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(std::min(s, kMaxWaitSeconds)));
}

struct Instant final : Clock::Mode {
    bool drives_streams() const override { return false; }
    // The hardware keeps up with the host at once.
    uint64_t position(const Clock::Time &, const Stream &s, Steady::time_point) const override {
        return s.frames;
    }
    // Returns at once with the lock still held, as there is nothing to wait for.
    void sleep(const Clock::Time &, std::condition_variable &, std::condition_variable &,
               std::unique_lock<std::mutex> &, const Stream &, uint64_t) const override {}
};

struct Paced final : Clock::Mode {
    bool drives_streams() const override { return true; }
    static double frames_per_second(const Clock::Time &t, const Stream &s) {
        return static_cast<double>(s.info.config.rate) * t.speed;
    }
    uint64_t position(const Clock::Time &t, const Stream &s, Steady::time_point now) const override {
        // A `now` earlier than the anchor counts as no time passed, because a negative number must
        // not be converted to unsigned. A stream anchored at frame 1000 with rate 48000 and speed
        // 1 stands at 1480 after 10 ms.
        const double elapsed = std::chrono::duration<double>(now - s.clock.anchor).count();
        return s.clock.anchor_frames +
               static_cast<uint64_t>(std::max(0.0, elapsed * frames_per_second(t, s)));
    }
    void sleep(const Clock::Time &t, std::condition_variable &waiters, std::condition_variable &,
               std::unique_lock<std::mutex> &l, const Stream &s, uint64_t frame) const override {
        // Subtracting the smaller of the two makes a frame already behind the anchor due at once,
        // instead of wrapping to a huge number.
        const double due = static_cast<double>(frame - std::min(frame, s.clock.anchor_frames)) /
                           frames_per_second(t, s);
        // Converting to clock ticks rounds down, so without the extra microsecond the sleeper
        // could wake just short of its frame. Nothing reads the stream after the wait, since it
        // may be gone once the lock has been released.
        waiters.wait_until(l, s.clock.anchor + seconds(due) + std::chrono::microseconds(1));
    }
    // When the card clock reaches `card_frame`.
    static Steady::time_point time_of(const Clock::Time &t, uint64_t card_frame) {
        return t.anchor +
               seconds(static_cast<double>(card_frame - std::min(card_frame, t.anchor_frames)) /
                       (kCardRate * t.speed));
    }
    void catch_up(Clock::Time &t) const override {
        const double elapsed = std::chrono::duration<double>(Steady::now() - t.anchor).count();
        // Counts whole periods from the anchor, not from the last call, so rounding errors do not
        // add up. The maximum below keeps the clock from running backwards.
        const auto periods =
            static_cast<uint64_t>(std::max(0.0, elapsed) * kCardRate * t.speed / kCardPeriod);
        t.frames = std::max(t.frames, t.anchor_frames + periods * kCardPeriod);
    }
    Steady::time_point wake_time(const Clock::Time &t, uint64_t frame,
                                 Steady::time_point deadline) const override {
        // Rounds up to a whole period because catch_up() moves only in such steps: one frame past
        // the anchor waits a full period. `frame` must not lie before the anchor, or the
        // subtraction wraps; simcard_wait_clock() asks only for frames still ahead.
        const uint64_t periods = (frame - t.anchor_frames + kCardPeriod - 1) / kCardPeriod;
        return std::min(deadline, time_of(t, t.anchor_frames + periods * kCardPeriod) +
                                      std::chrono::microseconds(1));
    }
};

struct Virtual final : Clock::Mode {
    bool drives_streams() const override { return true; }
    uint64_t position(const Clock::Time &t, const Stream &s, Steady::time_point) const override {
        const uint64_t ticks = t.frames - std::min(t.frames, s.clock.anchor_card);
        // Multiplies before dividing to keep the fraction: a stream at half of kCardRate moves 500
        // frames for 1000 of the card.
        return s.clock.anchor_frames + ticks * s.info.config.rate / kCardRate;
    }
    void sleep(const Clock::Time &, std::condition_variable &waiters, std::condition_variable &settled,
               std::unique_lock<std::mutex> &l, const Stream &, uint64_t) const override {
        // Clock::wait() has already marked the stream as waiting, so wait_settled() can count it.
        // The mutex stays held until the wait below begins, so no advance can slip in between.
        settled.notify_all();
        waiters.wait(l);
    }
};

const Instant kInstant;
const Paced kPaced;
const Virtual kVirtual;

}  // namespace

Clock::Clock() : mode_(&kInstant) {}

// Going from paced to paced keeps running streams going at the new speed; any other change stops
// them.
void Clock::set_mode(StreamRecords &streams, const Mode &mode, double speed) {
    const auto now = Steady::now();
    for (auto &s : streams) {
        if (!s->clock.running) continue;
        if (mode_ != &kPaced || &mode != &kPaced) {
            s->clock.running = false;
            continue;
        }
        // The order matters: position() still needs the old anchor of the stream and the old mode
        // and speed, all of which are replaced afterwards.
        s->clock.anchor_frames = position(*s, now);
        s->clock.anchor = now;
    }
    time_.anchor = now;
    // The card clock goes on from its present count, and the new speed applies only from here.
    time_.anchor_frames = time_.frames;
    time_.speed = speed;
    mode_ = &mode;
}

void Clock::set_instant(StreamRecords &streams) { set_mode(streams, kInstant, 0.0); }
void Clock::set_paced(StreamRecords &streams, double speed) { set_mode(streams, kPaced, speed); }
void Clock::set_virtual(StreamRecords &streams) { set_mode(streams, kVirtual, 0.0); }
bool Clock::is_virtual() const { return mode_ == &kVirtual; }
bool Clock::drives_streams() const { return mode_->drives_streams(); }

// Notes both the wall time, which the paced mode measures from, and the card frame, which the
// virtual mode measures from.
void Clock::start(Stream &s, uint64_t frame, Steady::time_point now) const {
    s.clock.running = true;
    s.clock.anchor = now;
    s.clock.anchor_frames = frame;
    s.clock.anchor_card = time_.frames;
}

uint64_t Clock::position(const Stream &s, Steady::time_point now) const {
    return mode_->position(time_, s, now);
}

// May return before `frame` is reached, so the caller has to check again in a loop.
void Clock::wait(State &st, std::unique_lock<std::mutex> &l, size_t index, uint64_t frame) {
    Stream *record = st.streams.find(index);
    if (!record) return;
    const uint64_t generation = st.generation;
    record->clock.waiting = true;
    mode_->sleep(time_, waiters_, settled_, l, *record, frame);
    // The lock was released during the sleep, so the old pointer may be dead. After a reset the
    // same index could name another stream, hence the test of the generation.
    if (Stream *after = st.generation == generation ? st.streams.find(index) : nullptr)
        after->clock.waiting = false;
}

uint64_t Clock::catch_up() {
    mode_->catch_up(time_);
    return time_.frames;
}

Steady::time_point Clock::wake_time(uint64_t frame, Steady::time_point deadline) const {
    return mode_->wake_time(time_, frame, deadline);
}

void Clock::advance(StreamRecords &streams, uint64_t frames) {
    time_.frames += frames;
    // The anchor moves as well; otherwise a paced clock would stand still after the jump until
    // real time caught up with it.
    time_.anchor_frames += frames;
    // Cleared here and not left to the woken threads, so that a wait_settled() right after this
    // does not count sleeps that are already over.
    for (auto &s : streams) s->clock.waiting = false;
    waiters_.notify_all();
}

// Returns -1 while a stream that counts is not yet waiting, otherwise how many wait, which is 0
// when none counts.
int Clock::settled(State &st) const {
    int waiting = 0;
    for (const auto &s : st.streams) {
        if (!s->info.ready || s->info.closed) continue;
        Card *card = present_card(st, s->info.card);
        const Endpoint *ep = card ? find_endpoint(*card, s->info.device, s->capture) : nullptr;
        // Hostless streams and those whose card or endpoint is gone are left out, so they cannot
        // hold the answer at -1.
        if (!ep || ep->hostless) continue;
        if (!s->clock.waiting) return -1;
        ++waiting;
    }
    return waiting;
}

int Clock::wait_settled(State &st, std::unique_lock<std::mutex> &l, unsigned min_waiting,
                        Steady::time_point deadline) {
    int waiting = -1;
    // The test runs with the lock held, and once more when the deadline passes. With `min_waiting`
    // 0 it is met when no stream counts, but not by the -1 of an unsettled one.
    const bool met = settled_.wait_until(l, deadline, [&] {
        waiting = settled(st);
        return waiting >= static_cast<int>(min_waiting);
    });
    return met ? waiting : -ETIMEDOUT;
}

// Leaves streams alone and wakes nobody: reset_locked() clears the streams, and its caller
// notifies.
void Clock::reset() {
    time_ = Time{};
    time_.anchor = Steady::now();
    mode_ = &kInstant;
}

void Clock::renew_after_fork() {
    // In the child only the forking thread exists, but the old objects may still count sleepers of
    // the parent. New ones are built over them without running the destructors, which could wait
    // for those threads forever.
    new (&waiters_) std::condition_variable;
    new (&settled_) std::condition_variable;
}

namespace {

// A negative timeout counts as zero: the condition is checked, but there is no sleep.
Steady::time_point deadline_in(int timeout_ms) {
    return Steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
}

// A mode change, after which every wait looks again.
template <class Change>
void change_mode(Change change) {
    State &st = state();
    auto l = lock(st);
    change(st.clock, st.streams);
    notify_everyone(st);
}

}  // namespace

}  // namespace simcard

using namespace simcard;

extern "C" {

void simcard_set_instant(void) {
    change_mode([](Clock &clock, StreamRecords &streams) { clock.set_instant(streams); });
}

void simcard_set_virtual_clock(void) {
    change_mode([](Clock &clock, StreamRecords &streams) { clock.set_virtual(streams); });
}

int simcard_virtual_clock(void) {
    State &st = state();
    auto l = lock(st);
    return st.clock.is_virtual() ? 1 : 0;
}

void simcard_set_speed(double speed) {
    // Written as a negation so that NaN is caught too. Zero, negative and infinite speeds also
    // select the instant mode.
    if (!(speed > 0.0) || !std::isfinite(speed)) {
        simcard_set_instant();
        return;
    }
    change_mode([speed](Clock &clock, StreamRecords &streams) { clock.set_paced(streams, speed); });
}

int simcard_wait_settled(unsigned int min_waiting, int timeout_ms) {
    State &st = state();
    auto l = lock(st);
    return st.clock.wait_settled(st, l, min_waiting, deadline_in(timeout_ms));
}

void simcard_advance(unsigned int frames) {
    State &st = state();
    auto l = lock(st);
    // The clock moves first, then the signal model follows, and only then are the observers woken,
    // so they find both up to date.
    st.clock.advance(st.streams, frames);
    signal_catch_up(st);
    st.calls_cv.notify_all();
}

unsigned long long simcard_clock(void) {
    State &st = state();
    auto l = lock(st);
    signal_catch_up(st);
    return st.clock.frames();
}

int simcard_wait_clock(unsigned long long frame, int timeout_ms) {
    State &st = state();
    auto l = lock(st);
    const auto deadline = deadline_in(timeout_ms);
    for (;;) {
        signal_catch_up(st);
        // Looks at the clock before the deadline, so a timeout of 0 works as a poll and a frame
        // reached late still counts as success.
        if (st.clock.frames() >= frame) return 0;
        if (Steady::now() >= deadline) return -ETIMEDOUT;
        // In paced mode this sleeps to the period that covers `frame`; in the others to the
        // deadline, unless simcard_advance() wakes it. An early wake just goes round the loop
        // again.
        st.calls_cv.wait_until(l, st.clock.wake_time(frame, deadline));
    }
}

}  // extern "C"
