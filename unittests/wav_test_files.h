// WAV files for the tests, built and checked byte by byte from the RIFF
// layout (little-endian fields), independent of the library's own reader and
// writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"

// Little-endian byte builder.
class Bytes {
public:
    Bytes &tag(const char (&id)[5]) {
        b_.insert(b_.end(), id, id + 4);
        return *this;
    }
    Bytes &le16(uint16_t v) {
        b_.push_back(static_cast<uint8_t>(v));
        b_.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Bytes &le32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes &raw(const std::vector<uint8_t> &v) {
        b_.insert(b_.end(), v.begin(), v.end());
        return *this;
    }
    Bytes &fill(size_t n, uint8_t value = 0) {
        b_.insert(b_.end(), n, value);
        return *this;
    }
    // "RIFF", size, "WAVE".
    Bytes &riff(uint32_t riff_sz = 0) { return tag("RIFF").le32(riff_sz).tag("WAVE"); }
    // A chunk header.
    Bytes &chunk(const char (&id)[5], uint32_t sz) { return tag(id).le32(sz); }
    // The 16 bytes of a "fmt " body (integer PCM, consistent rates).
    Bytes &fmt_body(uint16_t channels, uint32_t rate, uint16_t bits) {
        const uint16_t block_align = static_cast<uint16_t>(bits / 8 * channels);
        return le16(1).le16(channels).le32(rate).le32(block_align * rate).le16(block_align).le16(bits);
    }
    // A whole 16-byte "fmt " chunk.
    Bytes &fmt(uint16_t channels, uint32_t rate, uint16_t bits) {
        return chunk("fmt ", 16).fmt_body(channels, rate, bits);
    }

    const std::vector<uint8_t> &bytes() const { return b_; }
    size_t size() const { return b_.size(); }

private:
    std::vector<uint8_t> b_;
};

inline uint16_t le16_at(const std::vector<uint8_t> &b, size_t off) {
    return static_cast<uint16_t>(b.at(off) | (b.at(off + 1) << 8));
}
inline uint32_t le32_at(const std::vector<uint8_t> &b, size_t off) {
    return static_cast<uint32_t>(b.at(off)) | (static_cast<uint32_t>(b.at(off + 1)) << 8) |
           (static_cast<uint32_t>(b.at(off + 2)) << 16) |
           (static_cast<uint32_t>(b.at(off + 3)) << 24);
}
inline std::string tag_at(const std::vector<uint8_t> &b, size_t off) {
    return std::string(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + 4));
}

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
    ASSERT_GE(file.size(), 44u);
    const uint32_t block_align = bits / 8 * channels;
    EXPECT_EQ("RIFF", tag_at(file, 0));
    EXPECT_EQ(data_sz + 36, le32_at(file, 4));
    EXPECT_EQ("WAVE", tag_at(file, 8));
    EXPECT_EQ("fmt ", tag_at(file, 12));
    EXPECT_EQ(16u, le32_at(file, 16));
    EXPECT_EQ(1u, le16_at(file, 20));
    EXPECT_EQ(channels, le16_at(file, 22));
    EXPECT_EQ(rate, le32_at(file, 24));
    EXPECT_EQ(block_align * rate, le32_at(file, 28));
    EXPECT_EQ(block_align, le16_at(file, 32));
    EXPECT_EQ(bits, le16_at(file, 34));
    EXPECT_EQ("data", tag_at(file, 36));
    EXPECT_EQ(data_sz, le32_at(file, 40));
}
