// Signal state of a simulated card: microphone signals, output recordings
// and the card's own clock. The routing rules live in signal_model.cpp,
// documented there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "simcard.h"

namespace simcard {

// A test signal: silence, a sine tone, or 16-bit samples looped one per
// frame at the rate of whoever consumes them (no resampling).
enum class SourceKind { silence, tone, samples };

struct Source {
    SourceKind kind = SourceKind::silence;
    double frequency_hz = 0.0;
    double amplitude = 0.0;
    std::vector<int16_t> samples;  // interleaved
    unsigned channels = 0;
};

// Sample `frame` of `channel` at `rate`; a channel the source lacks is
// silent.
int16_t source_sample(const Source &src, unsigned channel, unsigned rate, uint64_t frame);

constexpr unsigned kCardRate = SIMCARD_OUTPUT_RATE;
constexpr unsigned kCardPeriod = 1024;  // frames; control changes apply per period

// Who feeds an output: host playback on device 0, or the card-internal
// loopback of the microphones' capture interface.
enum Contributor { kHost, kLoopback, kContributors };

struct OutputRecording {
    std::vector<int16_t> frames;  // mono, kCardRate
    // Where each contributor mixes in next, and whether it reached the
    // output in its previous chunk (else it starts again at the end).
    std::array<size_t, kContributors> cursor{};
    std::array<bool, kContributors> reaching{};
};

struct SignalState {
    std::array<Source, SIMCARD_MIC_COUNT> mics;
    std::array<OutputRecording, SIMCARD_OUTPUT_COUNT> outputs;
    uint64_t loopback_frames = 0;  // how far the loopback has been rendered
    const void *host_stream = nullptr;  // last device 0 stream routed to outputs
};

void init_signal(SignalState &signal, uint64_t card_clock);

}  // namespace simcard
