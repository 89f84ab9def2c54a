#include "thread_count.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "support/poll.h"

namespace {
std::atomic<int> g_created{0};
std::atomic<int> g_joined{0};
std::atomic<int> g_fail{0};
std::atomic<int> g_joined_twice{0};
std::atomic<int> g_joining{0};
std::atomic<bool> g_hold_create{false};
std::atomic<int> g_create_held{0};

// Handles being joined now, and handles joined and not created again since.
std::mutex g_handles_mutex;
std::set<pthread_t> g_being_joined;
std::set<pthread_t> g_joined_handles;
}  // namespace

extern "C" {
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                          void *(*start)(void *), void *arg);
int __real_pthread_join(pthread_t thread, void **result);

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                          void *(*start)(void *), void *arg) {
    if (g_hold_create.exchange(false)) {
        g_create_held.fetch_add(1);
        poll_until([] { return g_create_held.load() == 0; }, 60000);
    }
    int pending = g_fail.load();
    while (pending > 0) {
        if (g_fail.compare_exchange_weak(pending, pending - 1)) return EAGAIN;
    }
    const int rc = __real_pthread_create(thread, attr, start, arg);
    if (rc == 0) {
        g_created.fetch_add(1);
        std::lock_guard<std::mutex> lock(g_handles_mutex);
        g_joined_handles.erase(*thread);
    }
    return rc;
}

int __wrap_pthread_join(pthread_t thread, void **result) {
    {
        // A second join of one thread is undefined behaviour (its handle may
        // already name a newer thread): refused here, so that a test sees it
        // instead of hanging.
        std::lock_guard<std::mutex> lock(g_handles_mutex);
        if (g_being_joined.count(thread) || g_joined_handles.count(thread)) {
            g_joined_twice.fetch_add(1);
            return ESRCH;
        }
        g_being_joined.insert(thread);
    }
    g_joining.fetch_add(1);
    const int rc = __real_pthread_join(thread, result);
    g_joining.fetch_sub(1);
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_being_joined.erase(thread);
    if (rc == 0) {
        g_joined.fetch_add(1);
        g_joined_handles.insert(thread);
    }
    return rc;
}
}

int threads_created() { return g_created.load(); }
int threads_joined() { return g_joined.load(); }
int threads_joined_twice() { return g_joined_twice.load(); }
void thread_count_reset() {
    g_created = 0;
    g_joined = 0;
    g_fail = 0;
    g_joined_twice = 0;
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_joined_handles.clear();
}
void fail_next_pthread_create(int n) { g_fail = n; }

void hold_next_pthread_create() { g_hold_create = true; }
bool wait_pthread_create_held(int timeout_ms) {
    return poll_until([] { return g_create_held.load() > 0; }, timeout_ms);
}
void release_pthread_create() { g_create_held = 0; }
bool wait_joins_in_progress(int n, int timeout_ms) {
    return poll_until([n] { return g_joining.load() >= n; }, timeout_ms);
}
