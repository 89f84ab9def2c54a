// The microphones' noise floor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simcard {

struct SignalState;

// The independent noises of a microphone: its noise floor
// (simcard_mic_noise), the box's ambient noise, its own hiss.
enum NoiseKind : unsigned { kNoiseFloor, kAmbient, kHiss };
// The key of one of them, and its standard normal value at `frame`.
uint64_t noise_key(int mic, unsigned kind);
double gaussian(uint64_t key, uint64_t frame);

// Adds microphone `mic`'s noise floor (SignalState::mic_noise) to frames
// first..first+n-1 of what it picked up.
void add_mic_noise(const SignalState &signal, int mic, uint64_t first, size_t n, int16_t *out);

}  // namespace simcard
