// The card model: slots, cards, controls, PCM endpoints, and the one state
// that holds them.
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
// Concurrency: one mutex guards everything below. Waits sleep on the
// condition variable of what they wait for, and each event notifies only
// the conditions it can change: `cv` for stream opens and closes, control
// events and everything rare (resets, card and mode changes, which notify
// all four); `calls_cv` for transfers and output frames (observers' counts);
// the clock's own two (model/clock.h) for transfers waiting on the card
// clock (a paced wait sleeps to its deadline; a clock move, a close or a
// mode change wakes it) and for simcard_wait_settled. A handle belongs to
// one thread at a time (the tinyalsa rule); handles carry the reset
// generation they were made in and a handle of an older generation no
// longer touches the state.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/streams.h"
#include "signal/signal_model.h"
#include "signal/sources.h"
#include "simcard.h"

namespace simcard {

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
    bool status_pages_refused = false;  // simcard_refuse_status_pages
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

struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable calls_cv;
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
    size_t retain_limit = kDefaultRetainLimit;
    unsigned next_control_id = 1;
    Clock clock;  // the cards' one clock
};

// Never destroyed: threads of the code under test may still call in at exit.
State &state();
// Takes the state lock; the first call ever builds the default model, so the
// card is there even before any simcard_reset().
std::unique_lock<std::mutex> lock(State &st);

void build_default_card(State &st, Card &card, const char *name);
Card *present_card(State &st, int card);
Endpoint *find_endpoint(Card &card, unsigned device, bool capture);
Control *find_control(Card &card, const std::string &name);
Control *find_control_id(Card &card, unsigned id);
void reset_locked(State &st);

// Calls that crash the real (legacy) tinyalsa stop the process here too,
// loudly, so the caller's bug shows in tests.
[[noreturn]] void crash_like_tinyalsa(const char *call);

}  // namespace simcard
