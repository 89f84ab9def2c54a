// Signal state of a simulated card: microphone signals, output recordings,
// the card's own clock and the routes read from the controls. The routing
// rules live in codec_routes.cpp, documented there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "signal/fixture.h"
#include "signal/sources.h"
#include "signal/speaker_response.h"
#include "simcard.h"

namespace simcard {

struct State;
struct Card;
struct Stream;
struct Listener;
// Where each output's timeline ends.
using OutputEnds = std::array<uint64_t, SIMCARD_OUTPUT_COUNT>;

constexpr unsigned kCardRate = SIMCARD_OUTPUT_RATE;
constexpr unsigned kCardPeriod = 1024;  // frames; control changes apply per period
constexpr unsigned kMaxChannels = 8;

// Who feeds an output: host playback on device 0, or the card-internal
// loopback of the microphones' capture interface.
enum Contributor { kHost, kLoopback, kContributors };

// The most recent frames of one output's timeline.
struct OutputRecording {
    std::vector<int16_t> ring;  // frame k at ring[k % ring.size()]; allocated whole
    uint64_t total = 0;         // frames on the timeline since the reset
    uint64_t held = 0;          // the last `held` of them are in `ring`
    // Where each contributor mixes in next, and whether it reached the
    // output in its previous chunk (else it starts again at the end).
    std::array<uint64_t, kContributors> cursor{};
    std::array<bool, kContributors> reaching{};
};

// A decimator's input: a microphone and its gain, or silence.
struct Tap {
    int mic = -1;  // -1: silence
    double gain = 0.0;
};

// The channels of TX_CDC_DMA_TX_3.
struct TxRoute {
    unsigned channels = 0;
    std::array<Tap, kMaxChannels> ch{};
};

// What reaches one output from one source: the source channels summed.
struct Feed {
    bool reached = false;
    uint32_t channels = 0;  // bit c: source channel c
};
using Feeds = std::array<Feed, SIMCARD_OUTPUT_COUNT>;

// Routes read from the controls and the running streams, valid while the
// card's route epoch (State::route_epoch) stays the one they were read at.
struct RouteCache {
    uint64_t epoch = 0;  // 0: never read
    bool capture_routed = false;  // capture device 0 takes the interface's channels
    TxRoute tx;
    Feeds loopback{};
    uint64_t host_epoch = 0;
    unsigned host_channels = 0;  // the playback channel count `host` is for
    Feeds host{};
};

struct SignalState {
    std::array<Source, SIMCARD_MIC_COUNT> mics;
    double mic_noise = 0.0;  // the microphones' noise floor, RMS (1.0 = full scale)
    SpeakerPath speaker;
    // The test fixture: as set (file, defects), the unit's spread seed, and
    // the two together, which the card renders.
    Fixture fixture_base;
    uint64_t unit_seed = 0;
    Fixture fixture;
    std::shared_ptr<Listener> loopback_listener;
    std::array<OutputRecording, SIMCARD_OUTPUT_COUNT> outputs;
    uint64_t loopback_frames = 0;  // how far the loopback has been rendered
    const void *host_stream = nullptr;  // last device 0 stream routed to outputs
    RouteCache routes;
    // One period of up to kMaxChannels planar channels, and its mono sum.
    std::vector<int16_t> planar;
    std::vector<int32_t> mono;
};

void init_signal(SignalState &signal, uint64_t card_clock);

void render_routed_capture(State &st, Card &card, Stream &stream, uint8_t *out,
                           unsigned frames);
void route_playback(State &st, Card &card, Stream &stream, const uint8_t *data,
                    unsigned frames);
// Brings the loopback of every card up to the card clock, which in paced
// mode first moves to the current time. Called with the lock held before any
// change, so a change takes effect from the next period.
void signal_catch_up(State &st);

}  // namespace simcard
