// The simulated card's clock as the station waits on it. Paced streams
// (speed > 0) follow real time, and a wait is bounded by the simulated
// duration plus slack. On the virtual clock (speed 0) the card's clock
// moves only when the station moves it: a step at a time (a worker's buffer
// at the card rate: one wake-up per transfer), each step once every stream
// waits on it, so the same frames move every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "card/card.h"

namespace factory {

// Slack on top of the simulated duration of every wait (real time).
constexpr int kWaitSlackMs = 5000;

class CardClock {
public:
    explicit CardClock(double speed) : speed_(speed) {}

    bool virtual_clock() const { return speed_ <= 0; }
    // A wait's real-time bound for `simulated_seconds` of card time.
    int timeout_ms(double simulated_seconds) const;
    // Lets `simulated_seconds` of card time go by.
    void pass_time(double simulated_seconds);
    // Until `done(timeout_ms)` is true: paced, waited for in real time (the
    // simulated duration plus slack); on the virtual clock, checked each
    // time the card has settled, the clock moving a step between checks.
    template <class Done>
    bool until(Done done, double simulated_seconds);
    // A call that waits for the card (a stop waits for the worker's buffer
    // in flight): on the virtual clock it runs on a thread of its own and
    // the clock moves only while that thread sleeps, so the worker ends
    // after the same transfer every run.
    bool call_waiting(const std::function<bool()> &call);

private:
    static constexpr unsigned kStep = 4096;
    // A wait on the virtual clock gives up after its simulated duration
    // plus this much card time.
    static constexpr double kSlackSeconds = 2.0;
    // How often a wait on the virtual clock looks again while no stream
    // waits on the clock (real time).
    static constexpr int kIdlePollMs = 10;

    double speed_;
};

template <class Done>
bool CardClock::until(Done done, double simulated_seconds) {
    if (!virtual_clock()) return done(timeout_ms(simulated_seconds));
    const auto budget = static_cast<uint64_t>((simulated_seconds + kSlackSeconds) * card::kOutputRate);
    const auto idle_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitSlackMs);
    for (uint64_t moved = 0;;) {
        const int waiting = card::wait_settled(0, kWaitSlackMs);
        if (done(0)) return true;
        if (moved >= budget) return false;
        // The clock moves only for a stream that waits on it: a worker that
        // has not opened its stream yet starts at the same clock every run.
        if (waiting <= 0) {
            if (std::chrono::steady_clock::now() >= idle_until) return false;
            card::wait_settled(1, kIdlePollMs);
            continue;
        }
        card::advance(kStep);
        moved += kStep;
    }
}

}  // namespace factory
