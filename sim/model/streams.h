// Stream records of the card model, shared by both fronts: what each
// stream is, carries and keeps, and the pacing of its transfers.
//
// Data flow: every pcm_open creates a Stream record (ready or not) that
// outlives its handle, for observation. Bytes written to a playback stream
// go to accept_playback() (retained, and handed to the signal model); bytes
// read from a capture stream come from fill_capture(), which renders the
// capture endpoint's source (sources.cpp) or, for a routed endpoint, what
// the signal model carries to it. The signal model owns the microphones and
// the card's own clock (signal_model.cpp), the routing rules read from the
// control values (codec_routes.cpp, the only file that routes by a
// control's name) and the outputs (outputs.cpp). Signals are rendered a
// block (at most one card period) at a time; the routes are read from the
// controls once per route epoch, which every control write, control
// removal, card change and stream start or close moves on.
//
// Memory: what the card holds for observation is bounded, so that a long
// session stays flat. Each playback stream keeps its first retain_limit
// bytes, in fixed blocks; closed streams together keep retain_budget bytes,
// the oldest closed losing its data first, except the last one closed; each
// output keeps its most recent output_window frames (no more than
// retain_limit bytes) in a ring allocated whole when the output is first
// reached; the journal keeps its last journal_limit entries; at most
// stream_limit stream records are kept, the oldest closed ones dropped
// first (an open stream's record stays whatever its age).
//
// Pacing: model/clock.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "model/clock.h"
#include "signal/signal_model.h"
#include "simcard.h"

namespace simcard {

struct State;
struct Card;
struct Endpoint;

// Bytes in fixed blocks: appending never moves what is held, and dropping
// gives whole blocks back.
class Retained {
public:
    size_t size() const { return size_; }
    void append(const uint8_t *data, size_t n);
    size_t copy(size_t offset, void *out, size_t n) const;
    // Gives back the unused tail of the last block.
    void shrink();
    void clear();

private:
    static constexpr size_t kBlock = 64u << 10;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    size_t size_ = 0;
    size_t last_capacity_ = 0;
};

// Per (card, device, direction) since the reset, independent of the card
// model in the slot: streams opened on a card stay counted when the card is
// replaced.
struct DeviceCount {
    int card;
    unsigned device;
    bool capture;
    unsigned open = 0;     // ready streams not closed
    unsigned running = 0;  // of those, started
    unsigned long long calls = 0;  // successful pcm_write or pcm_read calls
};

struct Stream {
    size_t index = 0;  // in open order since the reset
    simcard_stream info{};
    bool capture = false;
    int count = -1;  // index in State::device_counts, for a ready stream
    Retained data;   // playback bytes retained
    StreamClock clock;  // its hardware position
    uint64_t frames = 0;  // frames written or read so far
    // Source rendering position.
    uint64_t source_frame = 0;
    // A capture stream's hearing of the test fixture: where each output's
    // timeline ended when it started, and its filters (made at its first
    // routed frames).
    OutputEnds heard_from{};
    std::shared_ptr<Listener> listener;
    // Host playback handed to the signal model: frames in, card frames out.
    uint64_t routed_in = 0;
    uint64_t routed_out = 0;
};

// The stream records held, in open order. Indices count every stream opened
// since the reset; a dropped record's index is never reused. No indexing by
// position: a record is found by its index.
class StreamRecords {
public:
    using Held = std::vector<std::unique_ptr<Stream>>;
    Held::iterator begin() { return held_.begin(); }
    Held::iterator end() { return held_.end(); }
    Held::const_iterator begin() const { return held_.begin(); }
    Held::const_iterator end() const { return held_.end(); }
    // Null for a dropped record or an index not opened yet.
    Stream *find(size_t index) const;
    // Streams opened since the reset: the index the next one gets.
    size_t opened() const { return next_; }
    // Index of the oldest record held; opened() when none is.
    size_t first() const { return held_.empty() ? next_ : held_.front()->index; }
    size_t held() const { return held_.size(); }
    size_t add(std::unique_ptr<Stream> s);
    // Drops closed records, oldest first, while more than `limit` are held;
    // `dropping` sees each one before it goes.
    template <class F>
    void trim(size_t limit, F dropping) {
        for (auto it = held_.begin(); held_.size() > limit && it != held_.end();) {
            if (!(*it)->info.closed) {
                ++it;
                continue;
            }
            dropping(**it);
            it = held_.erase(it);
        }
    }
    void clear() {
        held_.clear();
        next_ = 0;
    }

private:
    Held held_;
    size_t next_ = 0;
};

// Stream records, shared by both fronts. add_stream appends a
// record in open order and returns its index; a ready stream counts as open
// on its device (count_open counts a record as open without making it
// ready: a device node opened before its parameters are set). close_stream does
// the bookkeeping of a close. take_playback hands `frames` frames the host
// wrote to the model (retained, routed; with `new_call`, counted as one
// more successful write: a call may hand its frames in parts); give_capture
// renders `frames` frames into `out` (likewise a read).
size_t add_stream(State &st, int card, unsigned device, unsigned flags,
                  const pcm_config &config, bool ready);
void count_open(State &st, Stream &s);
// Counts (card, device, direction) as open by a holder without a stream
// record yet; returns the index in State::device_counts.
int hold_device(State &st, int card, unsigned device, bool capture);
void close_stream(State &st, size_t index);
// Drops closed stream records beyond the limit, with their retained data.
void trim_stream_records(State &st);
void take_playback(State &st, Stream &s, const uint8_t *data, unsigned frames,
                   bool new_call);
void give_capture(State &st, Card &card, Endpoint &ep, Stream &s, uint8_t *out,
                  unsigned frames, bool new_call);
// One more successful write (read) of the stream, its frames moved apart:
// an mmap commit.
void count_transfer(State &st, Stream &s);
// A ready stream starts running: a start, or its first transfer.
void mark_started(State &st, Stream &s);
// A ready stream of (card, device, direction) is open.
bool busy(const State &st, unsigned card, unsigned device, bool capture);
DeviceCount &count_of(State &st, const Stream &s);
// Wakes what waits on everything: a reset, a card or mode change.
void notify_everyone(State &st);

// Takes `bytes` of playback data.
void accept_playback(State &st, Stream &stream, const uint8_t *data,
                     size_t bytes);
// The counts of (card, device, direction), or null.
const DeviceCount *find_device_count(const State &st, int card, unsigned device, bool capture);
// Drops the data of the oldest closed streams while the closed
// streams hold more than the budget (the last one closed keeps its data).
void enforce_retain_budget(State &st);
unsigned format_bits(enum pcm_format format);
unsigned frame_bytes(const pcm_config &config);
unsigned frame_bytes(const simcard_pcm_config &config);
// The card's record of a configuration: tinyalsa's fields one for one.
simcard_pcm_config record_of(const pcm_config &config);

}  // namespace simcard
