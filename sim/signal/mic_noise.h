// The microphones' noise floor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simcard {

struct SignalState;

// Adds microphone `mic`'s noise floor (SignalState::mic_noise) to frames
// first..first+n-1 of what it picked up.
void add_mic_noise(const SignalState &signal, int mic, uint64_t first, size_t n, int16_t *out);

}  // namespace simcard
