// The card's one clock, and how streams follow it.
//
// Three modes behind one set of calls, as a sound driver's timer ops
// (start, pointer, the wait for a period):
//   - instant (the default): transfers complete at once; no stream follows
//     the clock. The card clock, which carries the loopback to the outputs,
//     moves only by advance().
//   - paced: each started stream's hardware position moves at rate x speed
//     frames per second of real time from its anchor; the card clock follows
//     real time too, a card period (kCardPeriod) at a time.
//   - virtual: no real time passes for the card. A stream's position follows
//     the card clock from the card clock's value at its anchor (rate /
//     kCardRate stream frames per card frame), and only advance() moves it.
// A write waits until the buffer has room, a read until the frames it asks
// for have been produced; both fronts ask start(), position() and wait(),
// and an underrun or overrun starts the stream's clock again, as a
// re-prepared stream does. A thread in wait() marks its stream as waiting:
// on the virtual clock a stream that carries host data (an endpoint that is
// not hostless) is "settled" while one does, and the station moves the
// clock only once every such stream is (settled(), simcard_wait_settled).
//
// Nothing but clock.cpp reads the mode. Every call is made with the state
// lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace simcard {

struct State;
struct Stream;
class StreamRecords;

using Steady = std::chrono::steady_clock;

// A stream's hardware position as the clock keeps it.
struct StreamClock {
    bool running = false;  // started, and not stopped by a mode change since
    // Position = anchor_frames + what the clock gave since the anchor (real
    // time paced, card frames since anchor_card on the virtual clock).
    Steady::time_point anchor{};
    uint64_t anchor_frames = 0;
    uint64_t anchor_card = 0;
    bool waiting = false;  // a thread waits in a transfer on it for the clock
};

class Clock {
public:
    // One mode's rules (clock.cpp).
    struct Mode;
    // The card clock, in frames at kCardRate, and the anchor it follows
    // real time from in paced mode.
    struct Time {
        uint64_t frames = 0;
        Steady::time_point anchor{};
        uint64_t anchor_frames = 0;
        double speed = 0.0;
    };

    Clock();

    // Mode changes: a started stream keeps its position from paced to
    // paced and stops following the clock at any other change (it starts
    // again at its next transfer). The caller wakes everyone after.
    void set_instant(StreamRecords &streams);
    void set_paced(StreamRecords &streams, double speed);
    void set_virtual(StreamRecords &streams);
    bool is_virtual() const;
    // Whether streams follow the clock (paced or virtual).
    bool drives_streams() const;

    // The stream's hardware runs from its frame `frame`, now.
    void start(Stream &s, uint64_t frame, Steady::time_point now = Steady::now()) const;
    // How far the hardware of a started stream has got.
    uint64_t position(const Stream &s, Steady::time_point now = Steady::now()) const;
    // Sleeps (releasing the lock) until the clock may have brought stream
    // `index` to its frame `frame`: paced, to the time that frame is due (or
    // an earlier wake-up); on the virtual clock, until the clock moves or
    // the mode changes. The stream counts as waiting meanwhile. Callers
    // check again after.
    void wait(State &st, std::unique_lock<std::mutex> &l, size_t index, uint64_t frame);

    // The card clock, first moved to the present in paced mode.
    uint64_t catch_up();
    uint64_t frames() const { return time_.frames; }
    // When a wait for card frame `frame` looks again: paced, once the clock
    // reaches the period that holds it; at `deadline` at the latest.
    Steady::time_point wake_time(uint64_t frame, Steady::time_point deadline) const;
    // Moves the card clock on by `frames` in any mode (paced, ahead of real
    // time): no stream waits on it any more until it waits again.
    void advance(StreamRecords &streams, uint64_t frames);

    // The number of open streams that carry host data and wait on the
    // clock, or -1 when one of them does not.
    int settled(State &st) const;
    // Until settled(st) >= `min_waiting`: that count, or -ETIMEDOUT at
    // `deadline`.
    int wait_settled(State &st, std::unique_lock<std::mutex> &l, unsigned min_waiting,
                     Steady::time_point deadline);
    // Wakes the transfers waiting on the clock (a close, a stop, a clock or
    // mode change), and the waits for the card to settle.
    void wake_waiters() { waiters_.notify_all(); }
    void wake_settle() { settled_.notify_all(); }

    // Instant mode, card clock at 0.
    void reset();
    // A child forked while other threads waited: the waits are theirs.
    void renew_after_fork();

private:
    void set_mode(StreamRecords &streams, const Mode &mode, double speed);

    const Mode *mode_;
    Time time_;
    std::condition_variable waiters_;
    std::condition_variable settled_;
};

}  // namespace simcard
