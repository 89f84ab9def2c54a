// WAV test files beyond the shared builder and readers: a recognisable
// payload, and the header check as one expectation per file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/wav_files.h"

// A recognisable byte pattern (no period shorter than 251 bytes).
inline std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return v;
}

// The 44-byte header the capture service writes for `channels` x `bits` at
// `rate` before `data_sz` bytes of samples, field by field.
inline void expect_wav_header(const std::vector<uint8_t> &file, uint32_t channels,
                              uint32_t rate, uint32_t bits, uint32_t data_sz) {
    EXPECT_TRUE(wav_header_is(file, channels, rate, bits, data_sz));
}
