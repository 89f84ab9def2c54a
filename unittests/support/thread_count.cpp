#include "thread_count.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "support/poll.h"

namespace {
std::atomic<int> g_created{0};
std::atomic<int> g_joined{0};
std::atomic<int> g_fail{0};
std::atomic<int> g_inline{0};
std::atomic<int> g_joined_twice{0};
std::atomic<int> g_joining{0};
std::atomic<bool> g_hold_create{false};
std::atomic<int> g_create_held{0};

// Handles of the threads run inline, each with its function's result. Real
// handles are addresses of thread descriptors, never these small numbers.
constexpr int kMaxInline = 64;
void *g_inline_result[kMaxInline];
std::atomic<int> g_inline_count{0};

// Handles being joined now, and handles joined and not created again since.
std::mutex g_handles_mutex;
std::set<pthread_t> g_being_joined;
std::set<pthread_t> g_joined_handles;

bool take_one(std::atomic<int> &pending) {
    int n = pending.load();
    while (n > 0) {
        if (pending.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

bool is_inline(pthread_t thread) {
    return thread >= 1 && thread <= static_cast<pthread_t>(g_inline_count.load());
}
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
    if (take_one(g_fail)) return EAGAIN;
    if (g_inline_count.load() < kMaxInline && take_one(g_inline)) {
        const int index = g_inline_count.fetch_add(1);
        g_inline_result[index] = start(arg);
        *thread = static_cast<pthread_t>(index + 1);
        g_created.fetch_add(1);
        return 0;
    }
    // The thread-free cross test presets set AET_THREADLESS: a test that
    // starts a thread without its "threads" label stops here, so the label
    // that selects the tests stays true.
    if (std::getenv("AET_THREADLESS") != nullptr) {
        std::fputs("this test starts a thread: put it in a suite whose name ends in Threads\n",
                   stderr);
        std::abort();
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
    int rc = 0;
    if (is_inline(thread)) {
        if (result != nullptr) *result = g_inline_result[thread - 1];
    } else {
        g_joining.fetch_add(1);
        rc = __real_pthread_join(thread, result);
        g_joining.fetch_sub(1);
    }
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
    g_inline = 0;
    g_joined_twice = 0;
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_joined_handles.clear();
}
void fail_next_pthread_create(int n) { g_fail = n; }
void run_next_pthread_inline(int n) { g_inline = n; }

void hold_next_pthread_create() { g_hold_create = true; }
bool wait_pthread_create_held(int timeout_ms) {
    return poll_until([] { return g_create_held.load() > 0; }, timeout_ms);
}
void release_pthread_create() { g_create_held = 0; }
bool wait_joins_in_progress(int n, int timeout_ms) {
    return poll_until([n] { return g_joining.load() >= n; }, timeout_ms);
}
