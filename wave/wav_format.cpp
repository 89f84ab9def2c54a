// RIFF/WAVE reader (chunk walk up to the samples) and 44-byte header writer.
#include "wave/wav_format.h"

#include <cstring>

namespace {

// Built from single bytes with shifts, so the result depends on neither the host's byte order nor
// the alignment of `p`. Bytes 10 02 (hex) give 0x0210.
uint16_t get_le16(const uint8_t *p) noexcept {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_le32(const uint8_t *p) noexcept {
    // Each byte is widened before its shift: a plain uint8_t promotes to signed int, where a top
    // byte of 0x80 or more shifted by 24 would not fit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_le16(uint8_t *p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

bool read_exact(FILE *file, uint8_t *buf, size_t size) noexcept {
    // An early end and a read error both give a short count and so false. A size of 0 succeeds,
    // which lets empty chunks pass through skip_forward.
    return std::fread(buf, 1, size, file) == size;
}

// Small bodies are read and dropped: stdio's fseek costs a system call even
// inside its buffer. Larger ones are sought over; their sizes reach
// 0xFFFFFFFF, which does not fit a 32-bit long (ILP32 handsets), so in steps
// that fit any long.
bool skip_forward(FILE *file, uint32_t bytes) noexcept {
    constexpr uint32_t kReadBelow = 1024;
    if (bytes <= kReadBelow) {
        uint8_t scratch[kReadBelow];
        // Reading notices a file that ends inside the body. The seek below can succeed past the
        // end, so there the next header read is what fails.
        return read_exact(file, scratch, bytes);
    }
    constexpr uint32_t kMaxStep = 0x40000000u;
    while (bytes > 0) {
        // 0xFFFFFFFF bytes take three steps of 0x40000000 and a last one of 0x3FFFFFFF.
        const uint32_t step = bytes < kMaxStep ? bytes : kMaxStep;
        if (std::fseek(file, static_cast<long>(step), SEEK_CUR) != 0) return false;
        bytes -= step;
    }
    return true;
}

}  // namespace

bool wav_read_header(FILE *file, wav_data_info *info) noexcept {
    uint8_t raw[kRiffWaveHeaderBytes];
    if (!read_exact(file, raw, sizeof raw)) return false;
    riff_wave_header riff;
    std::memcpy(riff.riff_id, raw, 4);
    riff.riff_sz = get_le32(raw + 4);
    std::memcpy(riff.wave_id, raw + 8, 4);
    if (std::memcmp(riff.riff_id, "RIFF", 4) != 0 ||
        std::memcmp(riff.wave_id, "WAVE", 4) != 0)
        return false;

    bool have_fmt = false;
    chunk_fmt fmt{};
    for (;;) {
        uint8_t head[kChunkHeaderBytes];
        // Running out of chunks ends here: a file without "data" gives false, not an empty result.
        if (!read_exact(file, head, sizeof head)) return false;
        chunk_header chunk;
        std::memcpy(chunk.id, head, 4);
        chunk.sz = get_le32(head + 4);

        if (std::memcmp(chunk.id, "fmt ", 4) == 0) {
            // Always 16 bytes, whatever sz says; a shorter chunk is not
            // rewound, so its successor's header is read 16 - sz bytes late.
            uint8_t body[kChunkFmtBytes];
            if (!read_exact(file, body, sizeof body)) return false;
            fmt.audio_format = get_le16(body);
            fmt.num_channels = get_le16(body + 2);
            fmt.sample_rate = get_le32(body + 4);
            fmt.byte_rate = get_le32(body + 8);
            fmt.block_align = get_le16(body + 12);
            fmt.bits_per_sample = get_le16(body + 14);
            have_fmt = true;
            // Longer format chunks carry extra fields that are passed over unread: sz 18 skips 2
            // bytes, sz 40 skips 24.
            if (chunk.sz > kChunkFmtBytes && !skip_forward(file, chunk.sz - kChunkFmtBytes))
                return false;
        } else if (std::memcmp(chunk.id, "data", 4) == 0) {
            if (!have_fmt) return false;
            // `info` is written only on this path, so every false return leaves it untouched.
            // Nothing is read after the chunk header, which leaves the position at the first
            // sample byte.
            info->fmt = fmt;
            info->data_sz = chunk.sz;
            return true;
        } else if (!skip_forward(file, chunk.sz)) {
            return false;
        }
    }
}

wav_header wav_header_make(uint32_t num_channels, uint32_t sample_rate,
                           uint32_t bits_per_sample) noexcept {
    wav_header header{};
    header.num_channels = static_cast<uint16_t>(num_channels);
    header.sample_rate = sample_rate;
    header.bits_per_sample = static_cast<uint16_t>(bits_per_sample);
    // Must precede byte_rate, which is computed from it. 16-bit stereo at 44100 Hz gives 16 / 8 *
    // 2 = 4, then 4 * 44100 = 176400.
    header.block_align = static_cast<uint16_t>(bits_per_sample / 8 * num_channels);
    header.byte_rate = static_cast<uint32_t>(header.block_align) * sample_rate;
    wav_header_set_data_size(&header, 0);
    return header;
}

void wav_header_set_data_size(wav_header *header, uint32_t data_sz) noexcept {
    header->data_sz = data_sz;
    // 36 is the 44-byte header less the 8 bytes of the RIFF id and size field. The sum wraps above
    // kWavMaxDataBytes, so callers must stay within it.
    header->riff_sz = data_sz + 36u;
}

void wav_header_encode(const wav_header &header, uint8_t out[kWavHeaderBytes]) noexcept {
    std::memcpy(out + 0, "RIFF", 4);
    put_le32(out + 4, header.riff_sz);
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    // Size of the format body, which fills offsets 20 to 35.
    put_le32(out + 16, 16);
    // Format tag 1 is uncompressed PCM.
    put_le16(out + 20, 1);
    put_le16(out + 22, header.num_channels);
    put_le32(out + 24, header.sample_rate);
    put_le32(out + 28, header.byte_rate);
    put_le16(out + 32, header.block_align);
    put_le16(out + 34, header.bits_per_sample);
    std::memcpy(out + 36, "data", 4);
    put_le32(out + 40, header.data_sz);
}
