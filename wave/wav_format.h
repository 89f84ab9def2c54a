// RIFF/WAVE layout shared by the playback and capture services: the reader's
// chunk walk up to the samples and the 44-byte header the writer puts first.
// Every multi-byte field on disk is little-endian; the structs below hold
// host values and are never read or written as raw memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The 12 bytes at the start of every file.
struct riff_wave_header {
    char riff_id[4];  // "RIFF"
    uint32_t riff_sz; // file size - 8; never examined by the reader
    char wave_id[4];  // "WAVE"
};

// The 8 bytes before every chunk body.
struct chunk_header {
    char id[4];
    uint32_t sz;  // bytes of body that follow, used as stored (no even padding)
};

// The first 16 bytes of a "fmt " chunk body.
struct chunk_fmt {
    uint16_t audio_format;
    uint16_t num_channels;
    uint32_t sample_rate;
    uint32_t byte_rate;
    uint16_t block_align;
    uint16_t bits_per_sample;
};

// The header the capture service writes at byte 0, followed directly by the
// interleaved samples.
struct wav_header {
    uint32_t riff_sz;  // data_sz + 36
    uint16_t num_channels;
    uint32_t sample_rate;
    uint32_t byte_rate;    // block_align * sample_rate
    uint16_t block_align;  // bits_per_sample / 8 * num_channels
    uint16_t bits_per_sample;
    uint32_t data_sz;
};

inline constexpr size_t kRiffWaveHeaderBytes = 12;
inline constexpr size_t kChunkHeaderBytes = 8;
inline constexpr size_t kChunkFmtBytes = 16;
inline constexpr size_t kWavHeaderBytes = 44;
// Largest data size whose RIFF size (data + 36) still fits in 32 bits.
inline constexpr uint32_t kWavMaxDataBytes = 0xFFFFFFFFu - 36u;

// What the reader found before the samples.
struct wav_data_info {
    chunk_fmt fmt;     // the last "fmt " chunk before "data"
    uint32_t data_sz;  // the "data" chunk's stored size (0 from streaming writers)
};

// Reads the RIFF/WAVE header of `file` from its current position and walks
// the chunks up to "data". On true, `file` is positioned at the first sample
// byte and `info` is filled. False when the file is not RIFF/WAVE, ends (or
// cannot be read or sought) before a "data" chunk, or has "data" before any
// "fmt ". Only bytes actually read are ever used; every chunk moves the
// position forward by at least 8 bytes, so the walk ends on any input.
bool wav_read_header(FILE *file, wav_data_info *info) noexcept;

// A header for `num_channels` channels of `bits_per_sample` bits at
// `sample_rate` Hz, sizes 0 until wav_header_set_data_size.
wav_header wav_header_make(uint32_t num_channels, uint32_t sample_rate,
                           uint32_t bits_per_sample) noexcept;
// Sets the data size and the RIFF size that follows from it.
void wav_header_set_data_size(wav_header *header, uint32_t data_sz) noexcept;
// The 44 bytes of `header` as they go on disk.
void wav_header_encode(const wav_header &header,
                       uint8_t out[kWavHeaderBytes]) noexcept;
