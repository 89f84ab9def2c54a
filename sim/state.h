// Internal state of the simulated sound card.
//
// Model
// -----
// Eight card slots. A present card has a short name, an ordered list of
// mixer controls and a set of PCM endpoints (a device number in one
// direction). The default card, "kona-mtp-snd-card" in slot 0, carries the
// codec controls the factory route table writes plus neighbours of them,
// typed as the codec has them (card_model.cpp):
//   - enumerated muxes and channel counts: one value, item names as written
//     by the table and the items beside them;
//   - integer volumes and selectors: a range and 1 (mono) or 2 (stereo)
//     values; a write outside the range is refused as ASoC does (-1, EINVAL);
//   - switches and mixer inputs: BOOL, any non-zero value stores 1;
//   - one BYTE control.
// PCM endpoints: 0 playback and capture, 30 playback, 31 capture, 40
// playback. 30, 31 and 40 are hostless loopback front ends: they start
// without data. Device 0 playback refuses pcm_start on an empty buffer
// (the kernel's EPIPE); pcm_write starts it implicitly.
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
// Pacing: speed 0 is instant mode (reads and writes complete at once),
// unless the virtual clock is on. Otherwise each stream has a hardware
// position: paced, it advances at rate x speed frames per second from an
// anchor; on the virtual clock it follows the card clock from the card
// clock's value at the anchor (rate / kCardRate stream frames per card
// frame), and only simcard_advance moves it. A write waits until the buffer
// (period_size x period_count frames) has room for a period, a read until
// the frames it asks for have been produced. An underrun or overrun
// restarts the clock, as a re-prepared stream does. On the virtual clock a
// stream that carries host data (an endpoint that is not hostless) is
// "settled" while a thread waits in a transfer on it for the clock: the
// station moves the clock only once every such stream is.
//
// Concurrency: one mutex guards everything below. Waits sleep on the
// condition variable of what they wait for, and each event notifies only
// the conditions it can change: `cv` for stream opens and closes, control
// events and everything rare (resets, card and mode changes, which notify
// all four); `calls_cv` for transfers and output frames (observers' counts);
// `clock_cv` for transfers waiting on the card clock (a paced wait sleeps
// to its deadline; a clock move, a close or a mode change wakes it);
// `settle_cv` for simcard_wait_settled. A handle belongs to one thread at a
// time (the tinyalsa rule); handles carry the reset generation they were
// made in and a handle of an older generation no longer touches the state.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signal_model.h"
#include "simcard.h"

namespace simcard {

using Clock = std::chrono::steady_clock;

constexpr size_t kParamCount = PCM_PARAM_TICK_TIME + 1;
constexpr size_t kDefaultRetainLimit = 16u << 20;
constexpr size_t kDefaultRetainBudget = 1u << 20;
constexpr size_t kDefaultOutputWindow = 1u << 19;  // frames: about 11 s at kCardRate
constexpr size_t kDefaultJournalLimit = 2048;
constexpr size_t kDefaultStreamLimit = 1024;

struct Control {
    unsigned id;  // stable across removals: mixer handles refer to it
    std::string name;
    mixer_ctl_type type;
    unsigned num_values;
    int min;
    int max;
    std::vector<std::string> items;
    std::vector<int> values;
    // dB scale of an integer gain, in 0.01 dB: value v is db_min + v *
    // db_step; no scale while db_step is 0.
    int db_min = 0;
    int db_step = 0;
    bool refuse_writes = false;  // simcard_refuse_writes
};

struct Range {
    unsigned min;
    unsigned max;
};

// One PCM device in one direction.
struct Endpoint {
    unsigned device;
    bool capture;
    bool hostless;
    bool present = true;
    bool params_absent = false;
    bool fail_start = false;
    int fail_after = -1;  // write (playback) or read (capture) fault countdown
    std::array<Range, kParamCount> ranges{};
    bool routed = false;  // capture: the signal model feeds it, not `source`
    Source source;        // capture only
};

// The shapes of a card's controls as its mixers see them (mixer.cpp).
struct ControlTable;

struct Card {
    bool present = false;
    std::string name;
    // In id order: ids rise as controls are built, and a removal keeps the
    // order.
    std::vector<Control> controls;
    // Shared by the mixers opened since the list last changed; built at the
    // next mixer_open after a change (null until then).
    std::shared_ptr<const ControlTable> mixer_table;
    unsigned control_base = 0;  // id of the first control built: number 1
    std::vector<Endpoint> endpoints;
    SignalState signal;
};

// Per slot, independent of the card in it.
struct Slot {
    Card card;
    bool fail_mixer_open = false;
    unsigned mixer_opens = 0;
};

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
    // Pacing: hardware position = anchor_frames + (now - anchor) * rate *
    // speed, or on the virtual clock anchor_frames + (card_clock -
    // anchor_clock) * rate / kCardRate.
    bool clocked = false;
    Clock::time_point anchor{};
    uint64_t anchor_frames = 0;
    uint64_t anchor_clock = 0;
    // A thread waits in a transfer on this stream for the card clock.
    bool clock_wait = false;
    uint64_t frames = 0;  // frames written or read so far
    // Source rendering position.
    uint64_t source_frame = 0;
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

struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable calls_cv;
    std::condition_variable clock_cv;
    std::condition_variable settle_cv;
    uint64_t generation = 1;
    std::array<Slot, SIMCARD_MAX_CARDS> slots;
    StreamRecords streams;
    size_t stream_limit = kDefaultStreamLimit;
    std::vector<DeviceCount> device_counts;
    // Journal entries first_entry.. in call order, the last journal_limit.
    std::deque<simcard_ctl_write> journal;
    size_t first_entry = 0;
    size_t journal_limit = kDefaultJournalLimit;
    // Closed streams holding data, in close order, and their bytes.
    std::deque<size_t> closed_with_data;
    size_t closed_bytes = 0;
    size_t retain_budget = kDefaultRetainBudget;
    size_t output_window = kDefaultOutputWindow;
    // Moves on whenever the routes may have changed; never 0.
    uint64_t route_epoch = 1;
    unsigned open_pcms = 0;
    unsigned open_mixers = 0;
    unsigned open_params = 0;
    double speed = 0.0;  // 0: instant mode
    bool virtual_clock = false;  // with speed 0: streams follow the card clock
    size_t retain_limit = kDefaultRetainLimit;
    unsigned next_control_id = 1;
    // The cards' own clock, in frames at kCardRate. In paced mode it follows
    // real time from the anchor.
    uint64_t card_clock = 0;
    Clock::time_point clock_anchor{};
    uint64_t clock_anchor_frames = 0;
};

// Never destroyed: threads of the code under test may still call in at exit.
State &state();
// Takes the state lock; the first call ever builds the default model, so the
// card is there even before any simcard_reset().
std::unique_lock<std::mutex> lock(State &st);

// card_model.cpp
void build_default_card(State &st, Card &card, const char *name);
Card *present_card(State &st, int card);
Endpoint *find_endpoint(Card &card, unsigned device, bool capture);
Control *find_control(Card &card, const std::string &name);
Control *find_control_id(Card &card, unsigned id);
void reset_locked(State &st);

// streams.cpp: stream records, shared by both fronts. add_stream appends a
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
// A ready stream starts running: a start, or its first transfer.
void mark_started(State &st, Stream &s);
// A ready stream of (card, device, direction) is open.
bool busy(const State &st, unsigned card, unsigned device, bool capture);
DeviceCount &count_of(State &st, const Stream &s);
// Pacing: whether streams follow a clock (paced or virtual), the hardware
// position of a clocked stream at `now`, and the stream's frames per second
// at the card's speed (paced mode only).
bool clock_driven(const State &st);
double frames_per_second(const State &st, const Stream &s);
uint64_t hw_position(const State &st, const Stream &s, Clock::time_point now);
void start_clock(State &st, Stream &s, Clock::time_point now);
// Sleeps (releasing the lock) until the clock may have reached frame
// `frame` of stream `index`: paced, to the time the frame is due (or an
// earlier wake-up); on the virtual clock, until the clock moves or the mode
// changes. Marks the stream settled meanwhile. Callers check again after.
void wait_for_clock(State &st, std::unique_lock<std::mutex> &l, size_t index, uint64_t frame);
// Wakes what waits on everything: a reset, a card or mode change.
void notify_everyone(State &st);

// controls.cpp: the codec's check of one value: 0 with the value as
// stored in `stored`, -EINVAL for a value it refuses, -ENOTSUP for a type
// it cannot write. store_value also stores it and moves the route epoch.
int check_value(const Control &c, int value, int &stored);
int store_value(State &st, Control &c, unsigned index, int value);
void journal_write(State &st, int card, const std::string &control, unsigned index,
                   int old_value, int new_value, int result);

// sources.cpp: renders `frames` frames of the endpoint's capture signal in
// the stream's configured format.
void fill_capture(State &st, Card &card, Endpoint &ep, Stream &stream, uint8_t *out,
                  unsigned frames);
// streams.cpp: takes `bytes` of playback data.
void accept_playback(State &st, Stream &stream, const uint8_t *data,
                     size_t bytes);
// streams.cpp: the counts of (card, device, direction), or null.
const DeviceCount *find_device_count(const State &st, int card, unsigned device, bool capture);
// streams.cpp: drops the data of the oldest closed streams while the closed
// streams hold more than the budget (the last one closed keeps its data).
void enforce_retain_budget(State &st);
// controls.cpp: appends one entry, dropping the oldest beyond the limit.
void journal_append(State &st, const simcard_ctl_write &w);
void journal_trim(State &st);

// signal_model.cpp
void render_routed_capture(State &st, Card &card, Stream &stream, uint8_t *out,
                           unsigned frames);
void route_playback(State &st, Card &card, Stream &stream, const uint8_t *data,
                    unsigned frames);
// Brings the loopback of every card up to the card clock, which in paced
// mode first moves to the current time. Called with the lock held before any
// change, so a change takes effect from the next period.
void signal_catch_up(State &st);
// When the paced card clock reaches `card_frame` (capped an hour ahead, so
// that a crawling speed cannot overflow; the caller waits again).
Clock::time_point card_time_of(const State &st, uint64_t card_frame);
// Re-anchors the paced card clock at the current time and card clock;
// called at a speed change, before the new speed is stored.
void signal_set_speed(State &st);
// codec_routes.cpp: the capture side and the loopback of card `index`, and
// what reaches each output from `channels` channels of host playback; read
// from the controls again once the route epoch has moved.
const RouteCache &routes(State &st, Card &card, int index);
const Feeds &host_routes(State &st, Card &card, unsigned channels);
// outputs.cpp: mixes `frames` (at most one period) of a planar source into
// every output it reaches; marks the others as no longer reached by `who`.
void mix_into_outputs(const State &st, Card &card, Contributor who, bool restart,
                      const Feeds &feeds, const int16_t *planar, unsigned channels, size_t frames);
// outputs.cpp: re-lays every output ring after a change of the window or
// retain limit.
void resize_output_rings(State &st);
// outputs.cpp: bytes of the output rings allocated on every card.
size_t output_ring_bytes(State &st);
// sources.cpp: one channel of `n` frames, `stride` bytes apart, from or to
// 16-bit values (the high 16 bits of wider samples); null `in` stores
// silence.
void store_channel(uint8_t *out, unsigned stride, enum pcm_format format, const int16_t *in,
                   size_t n);
void load_channel(const uint8_t *in, unsigned stride, enum pcm_format format, int16_t *out,
                  size_t n);
// Byte offset of those 16 bits in a sample.
unsigned high16_offset(enum pcm_format format);
// Reads a 16-bit PCM RIFF/WAVE file: 0 or a negative errno.
// `rate`, when given, receives the file's sample rate.
int read_wav(const char *path, std::vector<int16_t> &samples, unsigned &channels,
             unsigned *rate = nullptr);

unsigned format_bits(enum pcm_format format);
unsigned frame_bytes(const pcm_config &config);
unsigned frame_bytes(const simcard_pcm_config &config);
// The card's record of a configuration: tinyalsa's fields one for one.
simcard_pcm_config record_of(const pcm_config &config);

// Calls that crash the real (legacy) tinyalsa stop the process here too,
// loudly, so the caller's bug shows in tests.
[[noreturn]] void crash_like_tinyalsa(const char *call);

}  // namespace simcard
