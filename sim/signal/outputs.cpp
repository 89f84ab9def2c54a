// The outputs of the simulated card: each mixes its contributors (host
// playback, the loopback) on one timeline, where a contributor that starts
// reaching an output starts at its current end, and keeps the most recent
// frames of that timeline in a ring (simcard_set_output_window).
#include "signal/outputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "model/card_model.h"
#include "signal/signal_model.h"
#include "signal/speaker_response.h"

namespace simcard {
namespace {

const char *const kOutputNames[SIMCARD_OUTPUT_COUNT] = {
    "top speaker", "bottom speaker", "headphone left", "headphone right", "receiver"};


// The retain limit is in bytes and the window in frames, so the smaller wins once both are in
// frames. Zero means no ring at all.
size_t window_frames(const State &st) {
    return std::min(st.output_window, st.retain_limit / sizeof(int16_t));
}

// Zeroes ring slots of timeline frames [from, to), to - from < ring size.
void zero_slots(OutputRecording &rec, uint64_t from, uint64_t to) {
    const size_t cap = rec.ring.size();
    // The run may wrap: with 8 slots, frames 6 to 8 clear slots 6 and 7, then slot 0.
    size_t at = static_cast<size_t>(from % cap), left = static_cast<size_t>(to - from);
    while (left > 0) {
        const size_t n = std::min(left, cap - at);
        std::memset(rec.ring.data() + at, 0, n * sizeof(int16_t));
        left -= n;
        at = 0;
    }
}

// Extends the timeline with silence up to `end`; the oldest frames fall out
// of the ring. The ring is allocated (and touched) whole at the first
// frame, so the output's memory does not grow afterwards.
void extend(const State &st, OutputRecording &rec, uint64_t end) {
    // A contributor mixing behind the end lands on frames that already exist, so nothing is added.
    if (end <= rec.total) return;
    if (rec.ring.empty() && window_frames(st) > 0) rec.ring.assign(window_frames(st), 0);
    const size_t cap = rec.ring.size();
    if (cap > 0) {
        const uint64_t added = end - rec.total;
        // Here every slot is replaced. Taking this branch also keeps zero_slots within its limit
        // of less than one ring.
        if (added >= cap)
            std::fill(rec.ring.begin(), rec.ring.end(), int16_t{0});
        else
            zero_slots(rec, rec.total, end);
        rec.held = std::min<uint64_t>(cap, rec.held + added);
    }
    // The total advances even without a ring, so frame counts and waits still work when the window
    // is zero.
    rec.total = end;
}

// Keeps the most recent frames that fit a ring of `cap` frames.
void relayout(OutputRecording &rec, size_t cap) {
    // An empty ring stays empty, since extend allocates it at the window then in force. `cap` must
    // not be zero, as it divides below.
    if (rec.ring.empty() || rec.ring.size() == cap) return;
    const uint64_t keep = std::min<uint64_t>(rec.held, cap);
    std::vector<int16_t> ring(cap, 0);
    // A frame's slot depends on the ring size, so a plain copy would misplace frames. Going from 8
    // slots to 4 with a total of 10, frames 6 to 9 land in slots 2, 3, 0 and 1.
    for (uint64_t k = rec.total - keep; k < rec.total; ++k)
        ring[static_cast<size_t>(k % cap)] = rec.ring[static_cast<size_t>(k % rec.ring.size())];
    rec.ring = std::move(ring);
    rec.held = keep;
}

// The result points into the card's own state, so callers use it only while they hold the lock.
const OutputRecording *recording(State &st, int card, int output) {
    if (output < 0 || output >= SIMCARD_OUTPUT_COUNT) return nullptr;
    Card *c = present_card(st, card);
    return c ? &c->signal.outputs[static_cast<size_t>(output)] : nullptr;
}

}  // namespace

// Each source channel occupies kCardPeriod samples of `planar`, whatever `frames` is. Contributors
// keep separate cursors, so two that start when the total is 5000 both write from frame 5000 and
// are summed; only the first to get there extends the timeline.
void mix_into_outputs(const State &st, Card &card, Contributor who, bool restart,
                      const Feeds &feeds, const int16_t *planar, unsigned channels, size_t frames) {
    int32_t *mono = card.signal.mono.data();
    for (size_t o = 0; o < SIMCARD_OUTPUT_COUNT; ++o) {
        OutputRecording &rec = card.signal.outputs[o];
        if (!feeds[o].reached) {
            // Forgetting the contributor makes its next arrival fresh, so it joins at the end
            // instead of at an outdated cursor.
            rec.reaching[who] = false;
            continue;
        }
        const bool fresh = !rec.reaching[who] || restart;
        if (fresh) rec.cursor[who] = rec.total;
        rec.reaching[who] = true;
        const uint64_t from = rec.cursor[who];
        // The cursor and the timeline move before any early exit, so a reached output with no
        // source channels still records silence.
        rec.cursor[who] += frames;
        extend(st, rec, from + frames);
        const uint32_t mask = feeds[o].channels & ((1u << channels) - 1);
        const uint64_t first_held = rec.total - rec.held;
        // Frames that already fell out of the ring are skipped. With a 500-frame window, a first
        // block of 1024 skips 524. Without a ring, `held` is 0 and the whole block is skipped, so
        // the modulo by `cap` below is never reached with zero.
        const size_t skip =
            from < first_held ? static_cast<size_t>(std::min<uint64_t>(frames, first_held - from)) : 0;
        if (mask == 0 || skip == frames) continue;
        // One source channel is added as it is; several are summed first.
        const int16_t *single = nullptr;
        if ((mask & (mask - 1)) == 0) {
            unsigned c = 0;
            while (!(mask & (1u << c))) ++c;
            single = planar + size_t{c} * kCardPeriod;
        } else {
            // The sum is 32-bit because several full-scale channels exceed 16 bits; it is clamped
            // only when it is added to the ring.
            std::memset(mono, 0, frames * sizeof *mono);
            for (unsigned c = 0; c < channels; ++c) {
                if (!(mask & (1u << c))) continue;
                const int16_t *in = planar + size_t{c} * kCardPeriod;
                for (size_t i = skip; i < frames; ++i) mono[i] += in[i];
            }
        }
        // Only host playback is shaped, the loopback is not. The mix then reads `mono`, which is
        // why `single` is cleared.
        if (who == kHost && speaker_shaped(card.signal, o)) {
            shape_speaker(card.signal, o, fresh, single, mono, frames);
            single = nullptr;
        }
        const size_t cap = rec.ring.size();
        size_t at = static_cast<size_t>((from + skip) % cap);
        for (size_t i = skip; i < frames;) {
            // A contiguous stretch of the ring.
            const size_t n = frames - i < cap - at ? frames - i : cap - at;
            int16_t *to = rec.ring.data() + at;
            for (size_t k = 0; k < n; ++k) {
                // Clamping happens per contributor, so the order matters: 30000 plus 10000 is
                // stored as 32767, and a later -10000 gives 22767, not 30000.
                const int32_t v = to[k] + (single ? single[i + k] : mono[i + k]);
                to[k] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
            }
            i += n;
            at = 0;
        }
    }
}

void resize_output_rings(State &st) {
    const size_t cap = window_frames(st);
    for (Slot &slot : st.slots)
        for (OutputRecording &rec : slot.card.signal.outputs) {
            // Zero is handled apart because relayout would divide by it. The total is kept, so
            // frame numbers continue if a window is set again.
            if (cap == 0) {
                rec.ring.clear();
                rec.ring.shrink_to_fit();
                rec.held = 0;
            } else {
                relayout(rec, cap);
            }
        }
}

size_t output_ring_bytes(State &st) {
    size_t bytes = 0;
    for (Slot &slot : st.slots)
        for (const OutputRecording &rec : slot.card.signal.outputs)
            bytes += rec.ring.size() * sizeof(int16_t);
    return bytes;
}

}  // namespace simcard

using namespace simcard;

extern "C" {

const char *simcard_output_name(int output) {
    return output >= 0 && output < SIMCARD_OUTPUT_COUNT ? kOutputNames[output] : nullptr;
}

size_t simcard_output_frames(int card, int output) {
    State &st = state();
    auto l = lock(st);
    const OutputRecording *rec = recording(st, card, output);
    return rec ? static_cast<size_t>(rec->total) : 0;
}

// Equals simcard_output_frames when nothing is held.
size_t simcard_output_first(int card, int output) {
    State &st = state();
    auto l = lock(st);
    const OutputRecording *rec = recording(st, card, output);
    return rec ? static_cast<size_t>(rec->total - rec->held) : 0;
}

// `offset` is a frame number on the timeline, not a ring position. With a total of 5000 and 4096
// held, the first readable offset is 904, and asking for 1000 frames at 4500 returns 500. An
// offset outside the held range returns 0.
size_t simcard_output_data(int card, int output, size_t offset, int16_t *buf, size_t frames) {
    if (!buf) return 0;
    State &st = state();
    auto l = lock(st);
    const OutputRecording *rec = recording(st, card, output);
    if (!rec || offset < rec->total - rec->held || offset >= rec->total) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, rec->total - offset));
    const size_t cap = rec->ring.size();
    for (size_t done = 0; done < n;) {
        const size_t at = static_cast<size_t>((offset + done) % cap);
        const size_t take = std::min(n - done, cap - at);
        std::memcpy(buf + done, rec->ring.data() + at, take * sizeof(int16_t));
        done += take;
    }
    return n;
}

void simcard_set_output_window(size_t frames) {
    State &st = state();
    auto l = lock(st);
    st.output_window = frames;
    resize_output_rings(st);
}

// `frames` is compared with the timeline's total, not with what the ring holds. An invalid output
// fails at once, whereas an absent card is looked up again until the deadline. A negative timeout
// checks once.
int simcard_wait_output(int card, int output, size_t frames, int timeout_ms) {
    if (output < 0 || output >= SIMCARD_OUTPUT_COUNT) return -ETIMEDOUT;
    State &st = state();
    auto l = lock(st);
    const auto deadline = Steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        // Looked up on every pass, because the wait releases the lock and the card may change
        // meanwhile.
        const OutputRecording *rec = recording(st, card, output);
        if (rec && rec->total >= frames) return 0;
        if (Steady::now() >= deadline) return -ETIMEDOUT;
        // Until the clock reaches its next period.
        st.calls_cv.wait_until(l, st.clock.wake_time(st.clock.frames() + kCardPeriod, deadline));
        // Renders the loopback that has come due, so an output fed only by it can reach the count
        // while the caller waits.
        signal_catch_up(st);
    }
}

}  // extern "C"
