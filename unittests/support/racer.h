// Two front-end threads made to meet where a race would hurt, without
// timing: a Racer runs one call on a thread of its own and tells when that
// call has returned or waits for a mutex another thread holds; a Gate holds
// the calls that pass it until it is opened. A test file whose racers must
// be seen waiting has WRAP pthread_mutex_lock in its entry (aet_test_needs;
// without it a racer is only ever seen done).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class Racer {
public:
    explicit Racer(std::function<void()> call);
    ~Racer();  // joins the thread
    Racer(const Racer &) = delete;
    Racer &operator=(const Racer &) = delete;

    bool done() const { return done_.load(); }
    // Until the call returned (bounded); false on a timeout.
    bool wait_done(int timeout_ms = 5000) const;
    // Until the call returned or its thread waits for a mutex held by
    // another thread (bounded); false on a timeout.
    bool wait_done_or_blocked(int timeout_ms = 5000) const;

    // Set while a racer's thread waits in pthread_mutex_lock.
    std::atomic<int> blocked_{0};

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Closed, it holds the next `hold` calls of pass() until open(); the calls
// after those pass freely.
class Gate {
public:
    void close(int hold = 1) {
        holding_ = hold;
        open_ = false;
    }
    void open() { open_ = true; }
    void pass();
    // Until `n` calls wait in the gate (bounded); false on a timeout.
    bool wait_waiting(int n, int timeout_ms = 5000) const;
    int waiting() const { return waiting_.load(); }

private:
    std::atomic<bool> open_{true};
    std::atomic<int> holding_{0};
    std::atomic<int> waiting_{0};
};
