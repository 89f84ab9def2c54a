// A bounded wait by polling: for the test's own hooks, which must never
// wait on a mutex (a racer is seen blocked by the mutex it waits for).
#pragma once

#include <chrono>
#include <thread>

template <typename Pred>
bool poll_until(Pred pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}
