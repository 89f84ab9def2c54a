// WAV files for the tests, built and checked byte by byte from the RIFF
// layout (little-endian fields), independent of the library's own reader and
// writer: a byte builder, field readers and the 44-byte header check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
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
    // The 16 bytes of a "fmt " body (integer PCM unless `tag` says
    // otherwise: 3 is IEEE float; consistent rates).
    Bytes &fmt_body(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t tag = 1) {
        const uint16_t block_align = static_cast<uint16_t>(bits / 8 * channels);
        return le16(tag).le16(channels).le32(rate).le32(block_align * rate).le16(block_align).le16(bits);
    }
    // A whole 16-byte "fmt " chunk.
    Bytes &fmt(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t tag = 1) {
        return chunk("fmt ", 16).fmt_body(channels, rate, bits, tag);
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

// The 44-byte header of integer PCM, `channels` x `bits` at `rate`, before
// `data_sz` bytes of samples. A failure names every field that differs.
inline ::testing::AssertionResult wav_header_is(const std::vector<uint8_t> &file,
                                                uint32_t channels, uint32_t rate, uint32_t bits,
                                                uint32_t data_sz) {
    if (file.size() < 44)
        return ::testing::AssertionFailure() << file.size() << " bytes, shorter than the header";
    const uint32_t block_align = bits / 8 * channels;
    struct Field {
        const char *name;
        std::string got;
        std::string want;
    };
    const auto num = [](uint64_t v) { return std::to_string(v); };
    const Field fields[] = {
        {"RIFF id", tag_at(file, 0), "RIFF"},
        {"RIFF size", num(le32_at(file, 4)), num(uint64_t{data_sz} + 36)},
        {"WAVE id", tag_at(file, 8), "WAVE"},
        {"fmt id", tag_at(file, 12), "fmt "},
        {"fmt size", num(le32_at(file, 16)), "16"},
        {"audio format", num(le16_at(file, 20)), "1"},
        {"channels", num(le16_at(file, 22)), num(channels)},
        {"sample rate", num(le32_at(file, 24)), num(rate)},
        {"byte rate", num(le32_at(file, 28)), num(uint64_t{block_align} * rate)},
        {"block align", num(le16_at(file, 32)), num(block_align)},
        {"bits per sample", num(le16_at(file, 34)), num(bits)},
        {"data id", tag_at(file, 36), "data"},
        {"data size", num(le32_at(file, 40)), num(data_sz)},
    };
    std::ostringstream wrong;
    for (const Field &field : fields) {
        if (field.got != field.want)
            wrong << "\n  " << field.name << " is " << field.got << ", expected " << field.want;
    }
    if (wrong.tellp() > 0) return ::testing::AssertionFailure() << "header:" << wrong.str();
    return ::testing::AssertionSuccess();
}

// 16-bit samples as the file holds them.
inline std::vector<uint8_t> le16_samples(const std::vector<int16_t> &samples) {
    Bytes data;
    for (int16_t s : samples) data.le16(static_cast<uint16_t>(s));
    return data.bytes();
}
