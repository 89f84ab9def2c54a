// Measurements of 16-bit audio: what the front end and the factory run
// report about the sound a stream carried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Little-endian 16-bit samples of `bytes` (an odd last byte is dropped).
std::vector<int16_t> samples_s16(const std::vector<uint8_t> &bytes);
// Channel `c` of interleaved samples.
std::vector<int16_t> channel_of(const std::vector<int16_t> &interleaved, unsigned channels,
                                unsigned c);

// Level relative to 16-bit full scale (32768 = 0 dBFS); -inf for silence.
double dbfs(double magnitude);
// "-14.0 dBFS" (one decimal), "-inf dBFS" for silence.
std::string dbfs_text(double db);

struct Level {
    int peak = 0;  // largest magnitude, -32768 counting as 32768
    double peak_dbfs = 0;
    double rms_dbfs = 0;
};
Level measure_level(const std::vector<int16_t> &samples);

// Frequency of a tone from its rising zero crossings (interpolated between
// samples) over the whole signal; 0 when there are fewer than two.
double measure_frequency(const std::vector<int16_t> &samples, unsigned rate);

// `frames` frames of a sine of `amplitude` (1.0 = 32767) on every channel.
std::vector<int16_t> make_sine(unsigned rate, unsigned channels, size_t frames,
                               double frequency_hz, double amplitude);
