#include "thread_count.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> g_created{0};
std::atomic<int> g_joined{0};
std::atomic<int> g_fail{0};
}  // namespace

extern "C" {
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                          void *(*start)(void *), void *arg);
int __real_pthread_join(pthread_t thread, void **result);

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                          void *(*start)(void *), void *arg) {
    int pending = g_fail.load();
    while (pending > 0) {
        if (g_fail.compare_exchange_weak(pending, pending - 1)) return EAGAIN;
    }
    const int rc = __real_pthread_create(thread, attr, start, arg);
    if (rc == 0) g_created.fetch_add(1);
    return rc;
}

int __wrap_pthread_join(pthread_t thread, void **result) {
    const int rc = __real_pthread_join(thread, result);
    if (rc == 0) g_joined.fetch_add(1);
    return rc;
}
}

int threads_created() { return g_created.load(); }
int threads_joined() { return g_joined.load(); }
void thread_count_reset() {
    g_created = 0;
    g_joined = 0;
    g_fail = 0;
}
void fail_next_pthread_create(int n) { g_fail = n; }
