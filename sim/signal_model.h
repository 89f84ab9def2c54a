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

#include "simcard.h"

namespace simcard {

// A test signal: silence, a sine tone, or 16-bit samples looped one per
// frame at the rate of whoever consumes them (no resampling).
enum class SourceKind { silence, tone, samples };

// How one stream reads samples of another rate (sources.cpp).
struct RateConverter;

struct Source {
    SourceKind kind = SourceKind::silence;
    double frequency_hz = 0.0;
    double amplitude = 0.0;
    std::vector<int16_t> samples;  // interleaved
    unsigned channels = 0;
    // Samples recorded at this rate; 0: one per frame at any stream's rate.
    unsigned rate = 0;
    // The conversion of the stream reading them at another rate, made at
    // its first read.
    std::shared_ptr<RateConverter> converter;
};

// The sources the control API builds: a tone (0 < frequency, 0 <= amplitude
// <= 1, full scale) and looped interleaved samples (copied). Both return
// -EINVAL for arguments out of range, and samples -EFBIG for more than
// SIMCARD_MAX_SOURCE_SAMPLES, and leave `out` untouched then.
int make_tone_source(double frequency_hz, double amplitude, Source &out);
int make_samples_source(const int16_t *samples, size_t frames, unsigned channels, Source &out);

// Frames first..first+n-1 of `channel` at `rate` into out[0..n-1]; a channel
// the source lacks is silent. A tone's samples depend only on the frame
// number, however the frames are split into calls, and are within one count
// of the exact sine.
void render_source(const Source &src, unsigned channel, unsigned rate, uint64_t first,
                   size_t n, int16_t *out);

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

// The speaker path's response (speaker_response.cpp): filter taps, empty
// when flat, and each speaker's last inputs.
struct SpeakerPath {
    std::vector<double> taps;
    std::array<std::vector<int32_t>, 2> history;  // top, bottom speaker
};

struct SignalState {
    std::array<Source, SIMCARD_MIC_COUNT> mics;
    double mic_noise = 0.0;  // the microphones' noise floor, RMS (1.0 = full scale)
    SpeakerPath speaker;
    std::array<OutputRecording, SIMCARD_OUTPUT_COUNT> outputs;
    uint64_t loopback_frames = 0;  // how far the loopback has been rendered
    const void *host_stream = nullptr;  // last device 0 stream routed to outputs
    RouteCache routes;
    // One period of up to kMaxChannels planar channels, and its mono sum.
    std::vector<int16_t> planar;
    std::vector<int32_t> mono;
};

void init_signal(SignalState &signal, uint64_t card_clock);

// Whether host playback to `output` passes the speaker path's filter, and
// that filter over `frames` of what reaches it (`single`, or `mono` when
// `single` is null), into `mono`; `fresh`: a new stream, no history.
bool speaker_shaped(const SignalState &signal, size_t output);
void shape_speaker(SignalState &signal, size_t output, bool fresh, const int16_t *single, int32_t *mono,
                   size_t frames);

// Adds microphone `mic`'s noise floor (SignalState::mic_noise) to frames
// first..first+n-1 of what it picked up (mic_noise.cpp).
void add_mic_noise(const SignalState &signal, int mic, uint64_t first, size_t n, int16_t *out);

}  // namespace simcard
