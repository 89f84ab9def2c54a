// Stream records and retention of the card model, shared by both
// fronts (tinyalsa's functions in pcm.cpp, the kernel interface in kernel/).
#include "model/streams.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "model/card_model.h"
#include "model/era.h"
#include "signal/acoustics.h"
#include "signal/signal_model.h"
#include "signal/sources.h"

namespace simcard {

// Gives the width a sample takes in memory, not its significant bits: S24_LE sits in a 32-bit
// word, S24_3LE is packed into three bytes. Both frame_bytes overloads size their buffers from
// this.
unsigned format_bits(enum pcm_format format) {
    switch (format) {
        case PCM_FORMAT_S32_LE:
        case PCM_FORMAT_S24_LE: return 32;
        case PCM_FORMAT_S24_3LE: return 24;
        // The legacy library reports 16 for S8 as well (a bug of that era).
        case PCM_FORMAT_S8: return legacy_era() ? 16 : 8;
        default: return 16;
    }
}

unsigned frame_bytes(const pcm_config &config) { return frame_bytes(record_of(config)); }

// Size of one sample across all channels: two channels of S24_LE give 2 * (32 / 8) = 8 bytes, of
// S24_3LE 6.
unsigned frame_bytes(const simcard_pcm_config &config) {
    return config.channels * (format_bits(config.format) / 8);
}

// The initialiser is positional, so its order must stay that of the fields of simcard_pcm_config.
simcard_pcm_config record_of(const pcm_config &c) {
    return simcard_pcm_config{c.channels,        c.rate,           c.period_size,
                              c.period_count,    c.format,         c.start_threshold,
                              c.stop_threshold,  c.silence_threshold, c.silence_size,
                              c.avail_min};
}

// Fills the last block before adding another, so every block but the last is full and copy() can
// find a byte by dividing its offset by kBlock.
void Retained::append(const uint8_t *data, size_t n) {
    while (n > 0) {
        // Bytes in the last block: with 70000 held in two blocks, 70000 - 65536 = 4464.
        size_t used = size_ - (blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlock);
        if (blocks_.empty() || used == kBlock) {
            blocks_.emplace_back(new uint8_t[kBlock]);
            last_capacity_ = kBlock;
            used = 0;
        } else if (last_capacity_ < kBlock) {
            // Shrunk earlier: whole again, so that block i starts at i * kBlock.
            std::unique_ptr<uint8_t[]> whole(new uint8_t[kBlock]);
            // After shrink() the old block is exactly `used` bytes long, so no more than that may
            // be read from it.
            std::memcpy(whole.get(), blocks_.back().get(), used);
            blocks_.back() = std::move(whole);
            last_capacity_ = kBlock;
        }
        const size_t take = std::min(n, kBlock - used);
        std::memcpy(blocks_.back().get() + used, data, take);
        size_ += take;
        data += take;
        n -= take;
    }
}

// Returns the bytes copied, fewer than `n` near the end and 0 from the end on. The offset is
// checked first because size_ - offset is unsigned and would wrap.
size_t Retained::copy(size_t offset, void *out, size_t n) const {
    if (offset >= size_) return 0;
    n = std::min(n, size_ - offset);
    auto *to = static_cast<uint8_t *>(out);
    for (size_t done = 0; done < n;) {
        const size_t at = offset + done;
        // Stops at each block boundary: 1000 bytes from offset 65000 are copied as 536 from block
        // 0, then 464 from block 1.
        const size_t take = std::min(n - done, kBlock - at % kBlock);
        std::memcpy(to + done, blocks_[at / kBlock].get() + at % kBlock, take);
        done += take;
    }
    return n;
}

void Retained::shrink() {
    if (blocks_.empty()) return;
    const size_t used = size_ - (blocks_.size() - 1) * kBlock;
    // The block is full or already cut to size.
    if (used == last_capacity_) return;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[used]);
    std::memcpy(exact.get(), blocks_.back().get(), used);
    blocks_.back() = std::move(exact);
    last_capacity_ = used;
}

void Retained::clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    size_ = 0;
    last_capacity_ = 0;
}

// Keeps the first bytes of a stream, not the latest: with a limit of 100000 and 99000 kept, a
// write of 4096 adds 1000 and later ones nothing.
void accept_playback(State &st, Stream &stream, const uint8_t *data, size_t bytes) {
    const size_t kept = stream.data.size();
    if (kept >= st.retain_limit) return;
    stream.data.append(data, std::min(bytes, st.retain_limit - kept));
}

// Binary search works because add() appends rising indices and trim() erases without reordering.
// With 3, 5 and 8 held, looking for 4 lands on 5, and the equality test turns that into null.
Stream *StreamRecords::find(size_t index) const {
    const auto it = std::lower_bound(
        held_.begin(), held_.end(), index,
        [](const std::unique_ptr<Stream> &s, size_t i) { return s->index < i; });
    return it != held_.end() && (*it)->index == index ? it->get() : nullptr;
}

size_t StreamRecords::add(std::unique_ptr<Stream> s) {
    s->index = next_++;
    held_.push_back(std::move(s));
    return held_.back()->index;
}

void trim_stream_records(State &st) {
    st.streams.trim(st.stream_limit, [&](Stream &s) {
        // A closed record with data is in closed_with_data: its bytes go too.
        if (s.data.size() == 0) return;
        // The list is in closing order while records are dropped in opening order, so the entry
        // may be anywhere in it.
        for (auto it = st.closed_with_data.begin(); it != st.closed_with_data.end(); ++it) {
            if (*it == s.index) {
                st.closed_with_data.erase(it);
                st.closed_bytes -= s.data.size();
                break;
            }
        }
    });
}

// With a budget of 100 and closed streams of 60, 30 and 50 bytes, the 60 go and 80 remain. A
// single stream over the budget stays. Only data is dropped here; the record remains.
void enforce_retain_budget(State &st) {
    while (st.closed_bytes > st.retain_budget && st.closed_with_data.size() > 1) {
        Stream &oldest = *st.streams.find(st.closed_with_data.front());
        st.closed_with_data.pop_front();
        // Subtracted before clear(), which sets the size to 0.
        st.closed_bytes -= oldest.data.size();
        oldest.data.clear();
    }
}

const DeviceCount *find_device_count(const State &st, int card, unsigned device, bool capture) {
    for (const DeviceCount &c : st.device_counts)
        if (c.card == card && c.device == device && c.capture == capture) return &c;
    return nullptr;
}

bool busy(const State &st, unsigned card, unsigned device, bool capture) {
    const DeviceCount *c = find_device_count(st, static_cast<int>(card), device, capture);
    return c && c->open > 0;
}

// Needs a stream already counted as open, since `count` is -1 until then.
DeviceCount &count_of(State &st, const Stream &s) {
    return st.device_counts[static_cast<size_t>(s.count)];
}

// A ready stream starts running: pcm_start, or its first transfer.
void mark_started(State &st, Stream &s) {
    // take_playback calls this on every transfer; the early return keeps `running` at one per
    // stream, matching the single decrement in close_stream.
    if (s.info.started) return;
    s.info.started = 1;
    if (const Card *card = s.capture ? present_card(st, s.info.card) : nullptr) s.heard_from = output_ends(*card);
    ++count_of(st, s).running;
    ++st.route_epoch;
}

void notify_everyone(State &st) {
    st.cv.notify_all();
    st.calls_cv.notify_all();
    st.clock.wake_waiters();
    st.clock.wake_settle();
}

// Returns an index rather than a pointer because a later push_back may move the entries.
int hold_device(State &st, int card, unsigned device, bool capture) {
    const DeviceCount *c = find_device_count(st, card, device, capture);
    if (!c) {
        st.device_counts.push_back(DeviceCount{card, device, capture});
        c = &st.device_counts.back();
    }
    const auto index = static_cast<int>(c - st.device_counts.data());
    ++st.device_counts[static_cast<size_t>(index)].open;
    return index;
}

void count_open(State &st, Stream &s) {
    s.count = hold_device(st, s.info.card, s.info.device, s.capture);
}

size_t add_stream(State &st, int card, unsigned device, unsigned flags,
                  const pcm_config &config, bool ready) {
    auto s = std::make_unique<Stream>();
    s->info.card = card;
    s->info.device = device;
    s->info.flags = flags;
    s->info.config = record_of(config);
    s->capture = (flags & PCM_IN) != 0;
    if (ready) {
        s->info.ready = 1;
        // Done while `s` still owns the record; the add() below moves it away.
        count_open(st, *s);
    }
    const size_t index = st.streams.add(std::move(s));
    ++st.open_pcms;
    trim_stream_records(st);
    st.cv.notify_all();
    return index;
}

// Call once, for a record still held and open: each call lowers the open counts again.
void close_stream(State &st, size_t index) {
    Stream &s = *st.streams.find(index);
    s.info.closed = 1;
    s.listener.reset();
    // A stream never counted on a device has nothing to give back.
    if (s.count >= 0) {
        DeviceCount &c = count_of(st, s);
        --c.open;
        if (s.info.started) --c.running;
        ++st.route_epoch;
    }
    if (s.data.size() > 0) {
        s.data.shrink();
        // Queued last, so the budget pass below spares this stream's data.
        st.closed_with_data.push_back(index);
        st.closed_bytes += s.data.size();
        enforce_retain_budget(st);
    }
    --st.open_pcms;
    // Runs after the data is queued, so that dropping a record also takes its bytes off
    // closed_bytes. This very record may go, so `s` must not be used after it.
    trim_stream_records(st);
    st.cv.notify_all();
    st.clock.wake_waiters();
    st.clock.wake_settle();
}

void count_transfer(State &st, Stream &s) {
    Card *card = present_card(st, s.info.card);
    if (Endpoint *ep = card ? find_endpoint(*card, s.info.device, s.capture) : nullptr;
        ep && ep->fail_after > 0)
        --ep->fail_after;
    ++(s.capture ? s.info.reads : s.info.writes);
    ++count_of(st, s).calls;
    st.calls_cv.notify_all();
}

void take_playback(State &st, Stream &s, const uint8_t *data, unsigned frames, bool new_call) {
    // Widened to size_t before multiplying, so a large frame count does not overflow unsigned.
    const size_t bytes = size_t{frames} * frame_bytes(s.info.config);
    if (new_call) count_transfer(st, s);
    accept_playback(st, s, data, bytes);
    // Without a card in the slot the data is still retained and counted, but reaches no output.
    if (Card *card = present_card(st, s.info.card)) route_playback(st, *card, s, data, frames);
    s.frames += frames;
    s.info.bytes_written += bytes;
    mark_started(st, s);
    st.calls_cv.notify_all();
}

void give_capture(State &st, Card &card, Endpoint &ep, Stream &s, uint8_t *out,
                  unsigned frames, bool new_call) {
    if (new_call) count_transfer(st, s);
    fill_capture(st, card, ep, s, out, frames);
    const size_t bytes = size_t{frames} * frame_bytes(s.info.config);
    // Kept as what a playback stream receives is, under the same bounds.
    accept_playback(st, s, out, bytes);
    s.frames += frames;
    s.info.bytes_read += bytes;
    st.calls_cv.notify_all();
}

}  // namespace simcard
