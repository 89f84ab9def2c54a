// Observation of the card for tests and tools: journal, values, streams,
// handle counts, and waits on events.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "model/card_model.h"
#include "model/controls.h"
#include "signal/outputs.h"

using namespace simcard;

namespace {

// Sleeps on `which` of the state's conditions: the one its events notify.
template <class Pred>
int wait_for(std::condition_variable State::*which, int timeout_ms, Pred pred) {
    State &st = state();
    auto l = lock(st);
    // A zero or negative timeout gives a deadline of now, so the condition is tested without
    // sleeping. The deadline is fixed once, so wake-ups for other events do not extend the wait.
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    // The predicate runs with the lock held, and its last result decides: a condition that has
    // come true by the deadline still returns 0.
    return (st.*which).wait_until(l, deadline, [&] { return pred(st); }) ? 0 : -ETIMEDOUT;
}

// Only playback streams write and only capture streams read.
unsigned long long device_calls(const State &st, int card, unsigned device, bool reads) {
    // A device with no count yet reads as 0 calls, so a wait for n = 0 succeeds at once.
    const DeviceCount *c = find_device_count(st, card, device, reads);
    return c ? c->calls : 0;
}

}  // namespace

extern "C" {

// Counts dropped entries too, so indices stay valid while the journal is trimmed. After 5 writes
// under a limit of 3, first_entry is 2, the size is 5, and entries 2 to 4 can be read.
size_t simcard_journal_size(void) {
    State &st = state();
    auto l = lock(st);
    return st.first_entry + st.journal.size();
}

size_t simcard_journal_first(void) {
    State &st = state();
    auto l = lock(st);
    return st.first_entry;
}

int simcard_journal_get(size_t i, struct simcard_ctl_write *out) {
    if (!out) return -EINVAL;
    State &st = state();
    auto l = lock(st);
    // With first_entry 2 and 3 entries held, index 2 reads slot 0, while 1 (dropped) and 5 (not
    // written yet) both give -ENOENT.
    if (i < st.first_entry || i - st.first_entry >= st.journal.size()) return -ENOENT;
    *out = st.journal[i - st.first_entry];
    return 0;
}

void simcard_journal_clear(void) {
    State &st = state();
    auto l = lock(st);
    st.journal.clear();
    // Numbering starts again at 0, so an index taken before the clear no longer names the same
    // entry.
    st.first_entry = 0;
}

void simcard_set_journal_limit(size_t entries) {
    State &st = state();
    auto l = lock(st);
    st.journal_limit = entries;
    // A lowered limit drops the oldest entries now. With a limit of 0, later writes are still
    // counted in first_entry, but none is kept.
    journal_trim(st);
}

int simcard_ctl_value(int card, const char *name, unsigned int index, int *value) {
    if (!name || !value) return -ENOENT;
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, card);
    Control *ctl = c ? find_control(*c, name) : nullptr;
    // An absent card, an unknown control and an index out of range all look the same to the
    // caller.
    if (!ctl || index >= ctl->values.size()) return -ENOENT;
    *value = ctl->values[index];
    return 0;
}

int simcard_ctl_enum_value(int card, const char *name, char *buf, size_t size) {
    if (!name) return -ENOENT;
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, card);
    Control *ctl = c ? find_control(*c, name) : nullptr;
    if (!ctl) return -ENOENT;
    if (ctl->type != MIXER_CTL_TYPE_ENUM || !buf || size == 0) return -EINVAL;
    // Only the first value is reported. A name longer than the buffer is cut to size - 1
    // characters and still returns 0.
    std::snprintf(buf, size, "%s", ctl->items[static_cast<size_t>(ctl->values[0])].c_str());
    return 0;
}

size_t simcard_stream_count(void) {
    State &st = state();
    auto l = lock(st);
    return st.streams.opened();
}

size_t simcard_stream_first(void) {
    State &st = state();
    auto l = lock(st);
    return st.streams.first();
}

int simcard_stream_get(size_t i, struct simcard_stream *out) {
    if (!out) return -EINVAL;
    State &st = state();
    auto l = lock(st);
    const Stream *s = st.streams.find(i);
    // An index not opened yet and a record already dropped both give -ENOENT; compare with
    // simcard_stream_count to tell them apart.
    if (!s) return -ENOENT;
    *out = s->info;
    return 0;
}

size_t simcard_stream_data(size_t i, size_t offset, void *buf, size_t size) {
    State &st = state();
    auto l = lock(st);
    const Stream *s = st.streams.find(i);
    // A return of 0 can also mean that there is no such record or no buffer.
    if (!s || !buf) return 0;
    return s->data.copy(offset, buf, size);
}

void simcard_set_stream_limit(size_t records) {
    State &st = state();
    auto l = lock(st);
    st.stream_limit = records;
    trim_stream_records(st);
}

unsigned long long simcard_transfers(int card, unsigned int device, int capture) {
    State &st = state();
    auto l = lock(st);
    return device_calls(st, card, device, capture != 0);
}

void simcard_set_retain_limit(size_t bytes) {
    State &st = state();
    auto l = lock(st);
    st.retain_limit = bytes;
    resize_output_rings(st);
}

void simcard_set_retain_budget(size_t bytes) {
    State &st = state();
    auto l = lock(st);
    st.retain_budget = bytes;
    enforce_retain_budget(st);
}

size_t simcard_retained_bytes(void) {
    State &st = state();
    auto l = lock(st);
    // Rings and sample data count by their bytes, journal entries and stream records by their
    // struct size; other heap memory those records own is left out.
    size_t bytes = output_ring_bytes(st) + st.journal.size() * sizeof(simcard_ctl_write) +
                   st.streams.held() * sizeof(Stream);
    for (const auto &s : st.streams) bytes += s->data.size();
    return bytes;
}

unsigned int simcard_open_pcms(void) {
    State &st = state();
    auto l = lock(st);
    return st.open_pcms;
}

unsigned int simcard_open_mixers(void) {
    State &st = state();
    auto l = lock(st);
    return st.open_mixers;
}

unsigned int simcard_open_params(void) {
    State &st = state();
    auto l = lock(st);
    return st.open_params;
}

unsigned int simcard_mixer_opens(int card) {
    // Checked first because the card number indexes the slots directly. The slot is read without
    // present_card, so the count does not depend on the card being present.
    if (card < 0 || card >= SIMCARD_MAX_CARDS) return 0;
    State &st = state();
    auto l = lock(st);
    return st.slots[static_cast<size_t>(card)].mixer_opens;
}

int simcard_wait_writes(int card, unsigned int device, unsigned int n, int timeout_ms) {
    // Transfers are waited for on calls_cv, opens and closes on cv. The count is a total, not one
    // from now on: to wait for 2 more writes after simcard_transfers gave 5, pass n = 7.
    return wait_for(&State::calls_cv, timeout_ms,
                    [&](const State &st) { return device_calls(st, card, device, false) >= n; });
}

int simcard_wait_reads(int card, unsigned int device, unsigned int n, int timeout_ms) {
    return wait_for(&State::calls_cv, timeout_ms,
                    [&](const State &st) { return device_calls(st, card, device, true) >= n; });
}

int simcard_wait_streams(size_t n, int timeout_ms) {
    return wait_for(&State::cv, timeout_ms, [&](const State &st) { return st.streams.opened() >= n; });
}

int simcard_wait_closed(size_t i, int timeout_ms) {
    return wait_for(&State::cv, timeout_ms, [&](const State &st) {
        // Only closed records are ever dropped.
        const Stream *s = st.streams.find(i);
        // An index not opened yet has no record either; without the first test it would pass for a
        // closed stream.
        return i < st.streams.opened() && (!s || s->info.closed);
    });
}

int simcard_wait_idle(int timeout_ms) {
    // True at once when nothing is open, so a caller expecting a stream must first know that it
    // was opened.
    return wait_for(&State::cv, timeout_ms, [&](const State &st) { return st.open_pcms == 0; });
}

}  // extern "C"
