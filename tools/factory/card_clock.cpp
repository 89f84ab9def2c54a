#include "factory/card_clock.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace factory {
namespace {

// Whether thread `tid` of this process sleeps (blocked, state S). A stop
// sets the library's flag and joins the worker; the library says nothing
// between the two (wave_capture_stop logs before its flag, wave_playback_stop
// not at all), and the card cannot see a join, so the calling thread's state
// is what tells the station that the clock may move.
bool thread_sleeps(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE *f = std::fopen(path, "re");
    if (!f) return false;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char *name_end = std::strrchr(buf, ')');
    return name_end && name_end[1] == ' ' && name_end[2] == 'S';
}

}  // namespace

int CardClock::timeout_ms(double simulated_seconds) const {
    const double real = speed_ > 0 ? simulated_seconds / speed_ : 0;
    return static_cast<int>(real * 1000) + kWaitSlackMs;
}

void CardClock::pass_time(double simulated_seconds) {
    const auto frames = static_cast<unsigned>(simulated_seconds * card::kOutputRate);
    // Paced, the card's clock follows real time: waited for in card frames,
    // so that the outputs hold as much whatever the host's timing.
    if (!virtual_clock()) {
        card::wait_clock(card::clock() + frames, timeout_ms(simulated_seconds));
        return;
    }
    card::wait_settled(0, kWaitSlackMs);
    card::advance(frames);
    card::wait_settled(0, kWaitSlackMs);
}

bool CardClock::call_waiting(const std::function<bool()> &call) {
    if (!virtual_clock()) return call();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread caller([&] {
        tid = gettid();
        ok = call();
        done = true;
    });
    const auto budget = static_cast<uint64_t>(kSlackSeconds * 5 * card::kOutputRate);
    for (uint64_t moved = 0; !done && moved < budget;) {
        const int waiting = card::wait_settled(0, kWaitSlackMs);
        // Asleep while streams wait on the clock: the call waits for the
        // card (a worker's last transfer), its stop already requested.
        if (waiting > 0 && tid != 0 && !done && thread_sleeps(tid)) {
            card::advance(kStep);
            moved += kStep;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    caller.join();
    return ok;
}

}  // namespace factory
