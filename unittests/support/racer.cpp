#include "support/racer.h"

#include <pthread.h>

#include <cerrno>

#include "support/poll.h"

namespace {

// The racer whose call runs on this thread, if any.
thread_local Racer *t_racer = nullptr;

}  // namespace

extern "C" {
// Weak: executables without the link wrap never call __wrap_pthread_mutex_lock.
// Exported: with the thread sanitizer, its shared runtime binds to it too.
int __real_pthread_mutex_lock(pthread_mutex_t *mutex) __attribute__((weak));

__attribute__((visibility("default"))) int __wrap_pthread_mutex_lock(pthread_mutex_t *mutex) {
    if (t_racer == nullptr) return __real_pthread_mutex_lock(mutex);
    const int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;
    t_racer->blocked_.fetch_add(1);
    const int locked = __real_pthread_mutex_lock(mutex);
    t_racer->blocked_.fetch_sub(1);
    return locked;
}
}

Racer::Racer(std::function<void()> call)
    : thread_([this, call = std::move(call)] {
          t_racer = this;
          call();
          t_racer = nullptr;
          done_ = true;
      }) {}

Racer::~Racer() { thread_.join(); }

bool Racer::wait_done(int timeout_ms) const {
    return poll_until([this] { return done(); }, timeout_ms);
}

bool Racer::wait_done_or_blocked(int timeout_ms) const {
    return poll_until([this] { return done() || blocked_.load() > 0; }, timeout_ms);
}

void Gate::pass() {
    int hold = holding_.load();
    bool held = false;
    while (!open_.load() && hold > 0 && !(held = holding_.compare_exchange_weak(hold, hold - 1))) {
    }
    if (!held) return;
    waiting_.fetch_add(1);
    poll_until([this] { return open_.load(); }, 60000);
    waiting_.fetch_sub(1);
}

bool Gate::wait_waiting(int n, int timeout_ms) const {
    return poll_until([this, n] { return waiting_.load() >= n; }, timeout_ms);
}
