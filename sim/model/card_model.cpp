// Cards, their controls and PCM endpoints; lifecycle and fault switches.
#include "model/card_model.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/era.h"
#include "signal/signal_model.h"

namespace simcard {

// The function-local static is built once even when several threads call first. It holds no card
// yet: the first lock() fills it through reset_locked().
State &state() {
    static State *const st = new State;
    return *st;
}

void crash_like_tinyalsa(const char *call) {
    std::fprintf(stderr, "simcard: %s crashes the real tinyalsa\n", call);
    std::abort();
}

namespace {

// An enumerated control stores the position in its list, so the order here is part of the
// behaviour: "Two" is stored as 1, and KHZ_48 below as 4.
const std::vector<std::string> kChannelCounts = {"One", "Two",   "Three", "Four",
                                                 "Five", "Six", "Seven", "Eight"};
const std::vector<std::string> kSampleRates = {"KHZ_8",    "KHZ_16", "KHZ_32",
                                               "KHZ_44P1", "KHZ_48", "KHZ_88P2",
                                               "KHZ_96",   "KHZ_176P4", "KHZ_192"};

// Gives 21 items: ZERO is 0, DMIC0 to DMIC7 are 1 to 8, and SWR_MIC0 to SWR_MIC11 are 9 to 20.
std::vector<std::string> dmic_mux_items() {
    std::vector<std::string> items = {"ZERO"};
    for (int i = 0; i < 8; ++i) items.push_back("DMIC" + std::to_string(i));
    for (int i = 0; i < 12; ++i) items.push_back("SWR_MIC" + std::to_string(i));
    return items;
}

// Gives 13 items: ZERO is 0, ADC0 to ADC3 are 1 to 4, and SWR_DMIC0 to SWR_DMIC7 are 5 to 12.
std::vector<std::string> smic_mux_items() {
    std::vector<std::string> items = {"ZERO", "ADC0", "ADC1", "ADC2", "ADC3"};
    for (int i = 0; i < 8; ++i) items.push_back("SWR_DMIC" + std::to_string(i));
    return items;
}

const std::vector<std::string> kRxMacroMux = {"ZERO", "AIF1_PB", "AIF2_PB", "AIF3_PB",
                                              "AIF4_PB"};
const std::vector<std::string> kRxIntMixInput = {"ZERO", "DEC0", "DEC1", "IIR0",
                                                 "IIR1", "RX0",  "RX1",  "RX2",
                                                 "RX3",  "RX4",  "RX5"};
const std::vector<std::string> kDemMux = {"NORMAL_DSM_OUT", "CLSH_DSM_OUT"};
const std::vector<std::string> kDecMux = {"MSM_DMIC", "SWR_MIC", "ANC_FB_TUNE1"};
const std::vector<std::string> kAdcMux = {"ZERO", "INP2", "INP3"};
const std::vector<std::string> kEarGain = {"G_6_DB",    "G_4P5_DB",  "G_3_DB",
                                           "G_1P5_DB",  "G_0_DB",    "G_M1P5_DB",
                                           "G_M3_DB",   "G_M4P5_DB", "G_M6_DB"};

// Appends controls to one card, with ids from the state's counter, so the order of calls sets both
// the list order and the ids. It keeps references, so state and card must outlive it.
class Builder {
public:
    Builder(State &st, Card &card) : st_(st), card_(card) {}

    void enumerated(const std::string &name, const std::vector<std::string> &items,
                    const std::string &initial) {
        // A name missing from the items leaves index 0, the first item, without any error.
        // "G_0_DB" in kEarGain gives 4, within a range of 0 to 8.
        int index = 0;
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i] == initial) index = static_cast<int>(i);
        add(name, MIXER_CTL_TYPE_ENUM, 1, 0, static_cast<int>(items.size()) - 1, items,
            index);
    }
    // `initial` is a raw value, not decibels, and goes into each of the `values` slots. Leaving
    // out the two dB arguments gives a control without a scale.
    void integer(const std::string &name, unsigned values, int min, int max, int initial,
                 int db_min = 0, int db_step = 0) {
        add(name, MIXER_CTL_TYPE_INT, values, min, max, {}, initial);
        // add() has just pushed the control, so it is the last in the list.
        card_.controls.back().db_min = db_min;
        card_.controls.back().db_step = db_step;
    }
    void boolean(const std::string &name) {
        add(name, MIXER_CTL_TYPE_BOOL, 1, 0, 1, {}, 0);
    }
    void bytes(const std::string &name, unsigned count) {
        add(name, MIXER_CTL_TYPE_BYTE, count, 0, 255, {}, 0);
    }

private:
    // Takes the next id and pushes at the end in one step. That keeps the list sorted by id, which
    // the binary search in find_control_id() depends on.
    void add(const std::string &name, mixer_ctl_type type, unsigned values, int min, int max,
             std::vector<std::string> items, int initial) {
        Control c;
        c.id = st_.next_control_id++;
        c.name = name;
        c.type = type;
        c.num_values = values;
        c.min = min;
        c.max = max;
        c.items = std::move(items);
        c.values.assign(values, initial);
        card_.controls.push_back(std::move(c));
    }

    State &st_;
    Card &card_;
};

// The position of a call decides the id of its control, so a line inserted in the middle moves up
// the ids of all controls after it.
void build_controls(State &st, Card &card) {
    Builder b(st, card);
    // Playback side: digital and analog gains first, so that numbers do not
    // follow the route table's order.
    b.integer("RX_RX0 Digital Volume", 1, 0, 124, 84, -8400, 100);
    // Raw 84 is 0 dB (-8400 + 84 * 100 = 0), and the top value 124 is +40 dB.
    b.integer("RX_RX1 Digital Volume", 1, 0, 124, 84, -8400, 100);
    b.integer("RX_RX2 Digital Volume", 1, 0, 124, 84, -8400, 100);
    // Starts at the top of its range, which is 0 dB: -3000 + 20 * 150 = 0. The lowest value is -30
    // dB.
    b.integer("HPHL Volume", 1, 0, 20, 20, -3000, 150);
    b.integer("HPHR Volume", 1, 0, 20, 20, -3000, 150);
    b.enumerated("EAR PA Gain", kEarGain, "G_0_DB");
    b.boolean("RX_COMP1 Switch");
    b.boolean("RX_COMP2 Switch");
    b.boolean("HPHL_COMP Switch");
    b.boolean("HPHR_COMP Switch");
    b.boolean("HPHL_RDAC Switch");
    b.boolean("HPHR_RDAC Switch");
    b.boolean("EAR_RDAC Switch");
    b.enumerated("RX_MACRO RX0 MUX", kRxMacroMux, "ZERO");
    b.enumerated("RX_MACRO RX1 MUX", kRxMacroMux, "ZERO");
    b.enumerated("RX_MACRO RX2 MUX", kRxMacroMux, "ZERO");
    b.enumerated("RX INT0_1 MIX1 INP0", kRxIntMixInput, "ZERO");
    b.enumerated("RX INT0_1 MIX1 INP1", kRxIntMixInput, "ZERO");
    b.enumerated("RX INT1_1 MIX1 INP0", kRxIntMixInput, "ZERO");
    b.enumerated("RX INT1_1 MIX1 INP1", kRxIntMixInput, "ZERO");
    b.enumerated("RX INT2_1 MIX1 INP0", kRxIntMixInput, "ZERO");
    b.enumerated("RX INT0 DEM MUX", kDemMux, "NORMAL_DSM_OUT");
    b.enumerated("RX INT1 DEM MUX", kDemMux, "NORMAL_DSM_OUT");
    b.enumerated("RX_CDC_DMA_RX_0 Channels", kChannelCounts, "One");
    b.enumerated("RX_CDC_DMA_RX_0 SampleRate", kSampleRates, "KHZ_48");
    b.boolean("RX_CDC_DMA_RX_0_DL_HL Switch");
    b.boolean("RX_CDC_DMA_RX_0 Port Mixer TX_CDC_DMA_TX_3");
    b.boolean("RX_CDC_DMA_RX_0 Audio Mixer MultiMedia1");

    // Capture side.
    b.enumerated("TX_CDC_DMA_TX_3 Channels", kChannelCounts, "One");
    b.enumerated("TX_CDC_DMA_TX_3 SampleRate", kSampleRates, "KHZ_48");
    for (int i = 0; i < 8; ++i) b.boolean("TX_AIF1_CAP Mixer DEC" + std::to_string(i));
    // Built once here, then copied into each of the eight muxes below.
    const auto dmic_items = dmic_mux_items();
    for (int i = 0; i < 8; ++i)
        b.enumerated("TX DMIC MUX" + std::to_string(i), dmic_items, "ZERO");
    for (int i = 0; i < 8; ++i)
        b.enumerated("TX DEC" + std::to_string(i) + " MUX", kDecMux, "MSM_DMIC");
    const auto smic_items = smic_mux_items();
    for (int i = 0; i < 8; ++i)
        b.enumerated("TX SMIC MUX" + std::to_string(i), smic_items, "ZERO");
    // Decimator gains are stereo controls on this codec.
    for (int i = 0; i < 8; ++i)
        b.integer("TX_DEC" + std::to_string(i) + " Volume", 2, 0, 124, 84, -8400, 100);
    // The analog ADC gains: 12, the default, is 0 dB.
    for (int i = 1; i <= 3; ++i) b.integer("ADC" + std::to_string(i) + " Volume", 1, 0, 20, 12, -1200, 100);
    for (int i = 1; i <= 3; ++i) b.boolean("ADC" + std::to_string(i) + "_MIXER Switch");
    b.enumerated("ADC2 MUX", kAdcMux, "ZERO");

    // Front-end and back-end routing.
    b.boolean("MultiMedia1 Mixer TX_CDC_DMA_TX_3");
    b.boolean("MultiMedia2 Mixer TX_CDC_DMA_TX_3");
    b.boolean("Singlemic Test");
    b.boolean("TERT_MI2S_RX Audio Mixer MultiMedia1");
    b.boolean("TERT_MI2S_RX Audio Mixer MultiMedia2");
    b.boolean("TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3");
    b.boolean("TERT_MI2S_RX_DL_HL Switch");
    b.enumerated("TERT_MI2S_RX Channels", kChannelCounts, "Two");
    // Speaker amplifiers: 0 both, 1 top, 2 bottom.
    b.integer("TFA_CHIP_SELECTOR", 1, 0, 2, 0);
    b.bytes("ANC Params", 16);
}

// The first limits (bits, channels, rate, period size, periods) are chosen; the byte, buffer and
// time limits are worked out from them by hand. Change one of the chosen limits and the products
// below must follow.
std::array<Range, kParamCount> default_ranges() {
    std::array<Range, kParamCount> r{};  // masks (ACCESS, FORMAT, SUBFORMAT) stay 0
    r[PCM_PARAM_SAMPLE_BITS] = {16, 32};
    // From one channel of 16 bits to eight of 32: 8 * 32 = 256 bits, or 32 bytes a frame.
    r[PCM_PARAM_FRAME_BITS] = {16, 256};
    r[PCM_PARAM_CHANNELS] = {1, 8};
    r[PCM_PARAM_RATE] = {8000, 192000};
    r[PCM_PARAM_PERIOD_SIZE] = {32, 8192};
    r[PCM_PARAM_PERIODS] = {2, 16};
    // Here the 2 is bytes per frame, the smallest frame being 16 bits: 64 up to 262144 bytes.
    r[PCM_PARAM_PERIOD_BYTES] = {32 * 2, 8192 * 32};
    // Here the 2 is the smallest number of periods, so this is in frames: 64 up to 131072.
    r[PCM_PARAM_BUFFER_SIZE] = {32 * 2, 8192 * 16};
    // Smallest period, times two periods, times two bytes: 128. The largest is 131072 frames of 32
    // bytes, 4194304.
    r[PCM_PARAM_BUFFER_BYTES] = {32 * 2 * 2, 8192 * 16 * 32};
    // Microseconds: the shortest period at the highest rate gives 166, rounded down, and the
    // longest at 8000 Hz gives 1024000. The maximum is written as 1000 / 8 because 8192 * 1000000
    // would overflow 32 bits.
    r[PCM_PARAM_PERIOD_TIME] = {32u * 1000000u / 192000u, 8192u * 1000u / 8u};
    r[PCM_PARAM_BUFFER_TIME] = {64u * 1000000u / 192000u, 8192u * 16u * 1000u / 8u};
    r[PCM_PARAM_TICK_TIME] = {0, UINT_MAX};  // no constraint: the kernel leaves it whole
    return r;
}

// Device number and direction together name an endpoint, so device 0 has two entries, each with
// its own ranges and fault switches.
void build_endpoints(Card &card) {
    struct Def {
        unsigned device;
        bool capture;
        bool hostless;
    };
    static const Def defs[] = {
        {0, false, false}, {0, true, false}, {30, false, true},
        {31, true, true},  {40, false, true},
    };
    for (const Def &d : defs) {
        Endpoint ep;
        ep.device = d.device;
        ep.capture = d.capture;
        ep.hostless = d.hostless;
        ep.ranges = default_ranges();
        // Capture device 0 (MultiMedia1) carries what the routes bring it.
        ep.routed = d.capture && d.device == 0;
        card.endpoints.push_back(std::move(ep));
    }
}

}  // namespace

// Rebuilds the card from nothing, with the state lock held by the caller. Ids continue from the
// counter and are not used again, so an id kept from the former card finds no control in the new
// one. `name` must not point into `card`, which is cleared before the name is copied.
void build_default_card(State &st, Card &card, const char *name) {
    card = Card{};
    card.present = true;
    card.name = name;
    // Must be read before build_controls() moves the counter on.
    card.control_base = st.next_control_id;
    build_controls(st, card);
    build_endpoints(card);
    init_signal(card.signal, st.clock.frames());
}

// Gives null both for a number outside the slots and for an empty slot, so callers need a single
// check. The pointer is good only while the state lock is held.
Card *present_card(State &st, int card) {
    if (card < 0 || card >= SIMCARD_MAX_CARDS) return nullptr;
    Card &c = st.slots[static_cast<size_t>(card)].card;
    return c.present ? &c : nullptr;
}

// Does not look at `present`: an endpoint that was switched off is still found, which is how
// simcard_set_pcm_present() can switch it on again.
Endpoint *find_endpoint(Card &card, unsigned device, bool capture) {
    for (Endpoint &ep : card.endpoints)
        if (ep.device == device && ep.capture == capture) return &ep;
    return nullptr;
}

// Returns the first control of that name. The pointer goes stale when a control is removed or the
// card is rebuilt, since both change the vector.
Control *find_control(Card &card, const std::string &name) {
    for (Control &c : card.controls)
        if (c.name == name) return &c;
    return nullptr;
}

Control *find_control_id(Card &card, unsigned id) {
    // Finds the first id not below the wanted one, which may be a different control. With ids 1, 2
    // and 4 left after a removal, a search for 3 lands on 4, and the test below turns that into
    // null.
    const auto it = std::lower_bound(card.controls.begin(), card.controls.end(), id,
                                     [](const Control &c, unsigned v) { return c.id < v; });
    return it != card.controls.end() && it->id == id ? &*it : nullptr;
}

// Puts the whole model back to its defaults. The caller holds the lock and does the notifying; the
// first lock_state() call runs this too.
void reset_locked(State &st) {
    // Raised rather than set back, so handles and waits from before the reset can tell that the
    // state they knew is gone.
    ++st.generation;
    reset_era();
    // Comes before the card is built, because build_default_card() passes the clock's frame count
    // to init_signal().
    st.clock.reset();
    // Replaces whole slots, so the mixer-open fault and the open counts go together with the
    // cards. Afterwards only slot 0 gets a card.
    for (Slot &slot : st.slots) slot = Slot{};
    build_default_card(st, st.slots[0].card, SIMCARD_CARD_NAME);
    st.streams.clear();
    st.stream_limit = kDefaultStreamLimit;
    st.device_counts.clear();
    st.journal.clear();
    st.first_entry = 0;
    st.journal_limit = kDefaultJournalLimit;
    st.closed_with_data.clear();
    st.closed_bytes = 0;
    st.retain_budget = kDefaultRetainBudget;
    st.output_window = kDefaultOutputWindow;
    // Moves forward instead of returning to 1, so an epoch remembered from before the reset cannot
    // match a later one.
    ++st.route_epoch;
    // Handles still open now belong to an older generation and drop out of these counts.
    st.open_pcms = 0;
    st.open_mixers = 0;
    st.open_params = 0;
    st.retain_limit = kDefaultRetainLimit;
}

namespace {

// A card lives in its slot from the first call on, also before any reset.
std::unique_lock<std::mutex> lock_state(State &st) {
    std::unique_lock<std::mutex> lock(st.mu);
    // A plain flag is enough, since it is read and written only with the mutex held. It cannot be
    // replaced by a reset in state(), because reset_locked() expects the lock.
    static bool initialised = false;
    if (!initialised) {
        initialised = true;
        reset_locked(st);
    }
    // Runs on every lock, before the caller sees the state. The lock is then handed over and stays
    // held until the caller's variable goes out of scope.
    signal_catch_up(st);
    return lock;
}

// Null covers a bad card number, an empty slot and an unknown device alike. Callers either report
// -ENODEV or quietly do nothing.
Endpoint *endpoint_of(State &st, int card, unsigned device, bool capture) {
    Card *c = present_card(st, card);
    return c ? find_endpoint(*c, device, capture) : nullptr;
}

}  // namespace

std::unique_lock<std::mutex> lock(State &st) { return lock_state(st); }

}  // namespace simcard

using namespace simcard;

extern "C" {

void simcard_reset(void) {
    State &st = state();
    auto l = lock(st);
    reset_locked(st);
    // Wakes sleeping waits so that they notice the new generation. They continue only once this
    // function gives up the mutex.
    notify_everyone(st);
}

// A name builds a fresh default card in the slot, and null empties it. Only the card is replaced:
// the slot's mixer-open fault and open count stay, and so does the generation.
int simcard_set_card(int slot, const char *name) {
    if (slot < 0 || slot >= SIMCARD_MAX_CARDS) return -EINVAL;
    // The ALSA card info holds the short name in 80 bytes.
    if (name && std::strlen(name) > 79) return -EINVAL;
    State &st = state();
    auto l = lock(st);
    Card &card = st.slots[static_cast<size_t>(slot)].card;
    if (name)
        build_default_card(st, card, name);
    else
        card = Card{};
    // The routes went with the old card's controls, so anything worked out from them is out of
    // date.
    ++st.route_epoch;
    notify_everyone(st);
    return 0;
}

// Changes only the flag; ranges and fault switches stay as set for when the endpoint comes back.
int simcard_set_pcm_present(int card, unsigned int device, int capture, int present) {
    State &st = state();
    auto l = lock(st);
    Endpoint *ep = endpoint_of(st, card, device, capture != 0);
    if (!ep) return -ENODEV;
    ep->present = present != 0;
    return 0;
}

int simcard_remove_control(int card, const char *name) {
    if (!name) return -ENOENT;
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, card);
    if (!c) return -ENOENT;
    for (auto it = c->controls.begin(); it != c->controls.end(); ++it) {
        if (it->name == name) {
            // Erasing invalidates the iterator and moves the later controls, so the loop must not
            // go on from here. The remaining ids keep their order.
            c->controls.erase(it);
            // Mixers open now keep the table they have; later ones get the
            // shorter list.
            c->mixer_table.reset();
            // The removed control may have been part of a route.
            ++st.route_epoch;
            return 0;
        }
    }
    return -ENOENT;
}

// The switch is kept in the control itself, so rebuilding the card or resetting clears it.
int simcard_refuse_writes(int card, const char *name, int refuse) {
    if (!name) return -ENOENT;
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, card);
    if (!c) return -ENOENT;
    for (Control &control : c->controls) {
        if (control.name == name) {
            control.refuse_writes = refuse != 0;
            return 0;
        }
    }
    return -ENOENT;
}

// Works on an empty slot too. The fault belongs to the slot, so it outlasts simcard_set_card() and
// ends with a reset or a zero `fail`.
void simcard_fail_mixer_open(int card, int fail) {
    if (card < 0 || card >= SIMCARD_MAX_CARDS) return;
    State &st = state();
    auto l = lock(st);
    st.slots[static_cast<size_t>(card)].fail_mixer_open = fail != 0;
}

// An unknown card or device is ignored without a report, unlike in simcard_set_pcm_present().
void simcard_fail_pcm_start(int card, unsigned int device, int capture, int fail) {
    State &st = state();
    auto l = lock(st);
    if (Endpoint *ep = endpoint_of(st, card, device, capture != 0)) ep->fail_start = fail != 0;
}

void simcard_fail_write_after(int card, unsigned int device, int n) {
    State &st = state();
    auto l = lock(st);
    // Any negative number is stored as -1, the value a new endpoint starts with. Zero is kept as a
    // real count.
    if (Endpoint *ep = endpoint_of(st, card, device, false)) ep->fail_after = n < 0 ? -1 : n;
}

// Same field as for writes but on the capture endpoint, so device 0 can have a separate countdown
// in each direction.
void simcard_fail_read_after(int card, unsigned int device, int n) {
    State &st = state();
    auto l = lock(st);
    if (Endpoint *ep = endpoint_of(st, card, device, true)) ep->fail_after = n < 0 ? -1 : n;
}

void simcard_set_params_absent(int card, unsigned int device, int capture, int absent) {
    State &st = state();
    auto l = lock(st);
    if (Endpoint *ep = endpoint_of(st, card, device, capture != 0))
        ep->params_absent = absent != 0;
}

void simcard_refuse_status_pages(int card, unsigned int device, int capture, int refuse) {
    State &st = state();
    auto l = lock(st);
    if (Endpoint *ep = endpoint_of(st, card, device, capture != 0))
        ep->status_pages_refused = refuse != 0;
}

// Replaces one range only. Related ranges are not recalculated: narrowing the rate leaves the
// period time as it was. Equal `min` and `max` pin the parameter to one value.
int simcard_set_param_range(int card, unsigned int device, int capture,
                            enum pcm_param param, unsigned int min, unsigned int max) {
    // The masks come before PCM_PARAM_SAMPLE_BITS and are refused. The upper bound keeps the index
    // below inside the array.
    if (param < PCM_PARAM_SAMPLE_BITS || param > PCM_PARAM_TICK_TIME || min > max)
        return -EINVAL;
    State &st = state();
    auto l = lock(st);
    Endpoint *ep = endpoint_of(st, card, device, capture != 0);
    if (!ep) return -ENODEV;
    ep->ranges[static_cast<size_t>(param)] = {min, max};
    return 0;
}

}  // extern "C"
