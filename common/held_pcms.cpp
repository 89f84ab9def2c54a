#include "common/held_pcms.h"

#include <pthread.h>

#include <cstddef>

namespace {

struct Held {
    pcm *stream;
    unsigned int card;
    unsigned int device;
    bool capture;
};

// The library opens at most one stream per worker and command at a time;
// a stream beyond the table is simply not counted.
constexpr size_t kMaxHeld = 16;
// Guards the table only, never across a tinyalsa call.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
Held held[kMaxHeld];
// Held across an open and its entry, and across the check and the
// pcm_params_get after it. A close takes only the table's lock: a blocking
// pcm_params_get waiting for that close cannot hold it up.
pthread_mutex_t open_lock = PTHREAD_MUTEX_INITIALIZER;

bool held_locked(unsigned int card, unsigned int device, bool capture) {
    for (const Held &h : held)
        if (h.stream && h.card == card && h.device == device && h.capture == capture)
            return true;
    return false;
}

}  // namespace

pcm *open_held_pcm(unsigned int card, unsigned int device, unsigned int flags,
                   pcm_config *config) noexcept {
    pthread_mutex_lock(&open_lock);
    pcm *stream = pcm_open(card, device, flags, config);
    if (stream && pcm_is_ready(stream)) {
        pthread_mutex_lock(&table_lock);
        for (Held &h : held) {
            if (!h.stream) {
                h = Held{stream, card, device, (flags & PCM_IN) != 0};
                break;
            }
        }
        pthread_mutex_unlock(&table_lock);
    }
    pthread_mutex_unlock(&open_lock);
    return stream;
}

int close_held_pcm(pcm *stream) noexcept {
    pthread_mutex_lock(&table_lock);
    for (Held &h : held)
        if (h.stream == stream) h = Held{};
    pthread_mutex_unlock(&table_lock);
    return pcm_close(stream);
}

pcm_params *params_unless_held(unsigned int card, unsigned int device,
                               unsigned int flags) noexcept {
    pthread_mutex_lock(&open_lock);
    pthread_mutex_lock(&table_lock);
    const bool busy = held_locked(card, device, (flags & PCM_IN) != 0);
    pthread_mutex_unlock(&table_lock);
    pcm_params *params = busy ? nullptr : pcm_params_get(card, device, flags);
    pthread_mutex_unlock(&open_lock);
    return params;
}
