#include "common/held_pcms.h"

#include <pthread.h>

#include <cstddef>

namespace {

struct Key {
    unsigned int card;
    unsigned int device;
    bool capture;
    bool operator==(const Key &o) const {
        return card == o.card && device == o.device && capture == o.capture;
    }
};

struct Held {
    pcm *stream;
    Key key;
};

// The library opens at most one stream per worker and command at a time;
// a stream beyond the table is simply not counted.
constexpr size_t kMaxHeld = 16;
// Guards both tables, never held across a tinyalsa call.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t turn_ended = PTHREAD_COND_INITIALIZER;
Held held[kMaxHeld];

// The devices an open or a capability query is under way for. Calls for one
// device take turns, so a query never starts between another thread's open
// of that device and its entry in `held`. Calls for other devices go on: a
// legacy query blocked on a device held outside the library holds up only
// that device's opens and queries.
struct Turn {
    Key key;
    bool used;
};
Turn turns[kMaxHeld];

Key key_of(unsigned int card, unsigned int device, unsigned int flags) {
    return Key{card, device, (flags & PCM_IN) != 0};
}

class DeviceTurn {
public:
    explicit DeviceTurn(const Key &key) noexcept : slot_(nullptr) {
        pthread_mutex_lock(&table_lock);
        for (;;) {
            Turn *free_slot = nullptr;
            bool taken = false;
            for (Turn &t : turns) {
                if (t.used && t.key == key) taken = true;
                if (!t.used && !free_slot) free_slot = &t;
            }
            if (!taken && free_slot) {
                *free_slot = Turn{key, true};
                slot_ = free_slot;
                break;
            }
            pthread_cond_wait(&turn_ended, &table_lock);
        }
        pthread_mutex_unlock(&table_lock);
    }
    ~DeviceTurn() {
        pthread_mutex_lock(&table_lock);
        slot_->used = false;
        pthread_cond_broadcast(&turn_ended);
        pthread_mutex_unlock(&table_lock);
    }
    DeviceTurn(const DeviceTurn &) = delete;
    DeviceTurn &operator=(const DeviceTurn &) = delete;

private:
    Turn *slot_;
};

bool held_locked(const Key &key) {
    for (const Held &h : held)
        if (h.stream && h.key == key) return true;
    return false;
}

}  // namespace

pcm *open_held_pcm(unsigned int card, unsigned int device, unsigned int flags,
                   pcm_config *config) noexcept {
    const Key key = key_of(card, device, flags);
    const DeviceTurn turn(key);
    pcm *stream = pcm_open(card, device, flags, config);
    if (stream && pcm_is_ready(stream)) {
        pthread_mutex_lock(&table_lock);
        for (Held &h : held) {
            if (!h.stream) {
                h = Held{stream, key};
                break;
            }
        }
        pthread_mutex_unlock(&table_lock);
    }
    return stream;
}

// Takes no turn: a blocking query waiting for this close cannot hold it up.
int close_held_pcm(pcm *stream) noexcept {
    pthread_mutex_lock(&table_lock);
    for (Held &h : held)
        if (h.stream == stream) h = Held{};
    pthread_mutex_unlock(&table_lock);
    return pcm_close(stream);
}

pcm_params *params_unless_held(unsigned int card, unsigned int device,
                               unsigned int flags) noexcept {
    const Key key = key_of(card, device, flags);
    const DeviceTurn turn(key);
    pthread_mutex_lock(&table_lock);
    const bool busy = held_locked(key);
    pthread_mutex_unlock(&table_lock);
    return busy ? nullptr : pcm_params_get(card, device, flags);
}
