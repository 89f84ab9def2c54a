// One row of the factory run as planned: the test it runs, how the station
// drives it, and what the card should carry. Known before the run; the
// station only reads it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "card/card.h"

namespace factory {

constexpr int kOutputs = card::kOutputCount;

// A stream the test should open, configured so.
struct ExpectedStream {
    unsigned device;
    bool capture;
    unsigned channels;
    unsigned rate;
    unsigned period_size;
    unsigned period_count;
};

// What one output or one capture channel should carry.
struct Want {
    enum class Kind { nothing, mic, played };
    Kind kind = Kind::nothing;
    int mic = -1;      // Kind mic: this microphone ...
    unsigned dec = 0;  // ... through this decimator
};

constexpr Want mic_via(int mic, unsigned dec) { return {Want::Kind::mic, mic, dec}; }
constexpr Want kPlayed{Want::Kind::played, -1, 0};

// How the station drives a row, and so what it observes.
enum class Kind {
    echo,       // a loopback, listened to on the outputs while it runs
    mic_level,  // a capture whose peak getMaxAmplitude reports
    tone,       // the playback worker's tone
    wav_play,   // spk.wav, played to its end
    recording,  // a capture the library writes to a WAV file
    sweep,      // stepped tones through the WAV services, the speaker route and back
};

struct Row {
    std::string test;  // the report's name: "echo main"
    Kind kind = Kind::echo;
    std::string function;             // "echoTest"
    std::vector<std::string> values;  // the start's value string, then the stop's
    std::string route;                // the route table's case the start switches
    uint32_t feature = 0;             // ... and its feature
    std::vector<ExpectedStream> streams;
    std::array<Want, kOutputs> outputs{};  // what each output should hear
    std::vector<Want> capture;             // what each channel of capture 0 should hold
    std::string recording;  // recording: the file the library writes, under the storage root
    std::string saved;      // the file the run saves in its out folder, without ".wav"
                            // (echo: one per output that heard something)
};

// The factory run's rows, in the order a station runs them.
const std::vector<Row> &plan();

}  // namespace factory
