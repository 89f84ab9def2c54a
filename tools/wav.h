// WAV files of the front end: the 44-byte PCM header it writes for what
// playback streams played, and the checks it makes on recorded files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct WavFormat {
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;
};

// The 44-byte header: "RIFF", size, "WAVE", a 16-byte "fmt " chunk of
// integer PCM, then the "data" chunk header for `data_bytes`.
std::vector<uint8_t> wav_header(const WavFormat &format, uint32_t data_bytes);

// Writes header and samples; false with `error` set on failure.
bool wav_write(const std::string &path, const WavFormat &format, const void *data,
               size_t bytes, std::string *error);

// A file read as the 44-byte layout: every field as stored.
struct WavFile {
    uint64_t file_size = 0;
    uint32_t riff_size = 0;
    uint32_t fmt_size = 0;
    uint16_t audio_format = 0;
    WavFormat format;
    uint32_t byte_rate = 0;
    uint16_t block_align = 0;
    uint32_t data_size = 0;
    std::vector<uint8_t> data;  // the bytes after the header
};

// False with `error` set when the file cannot be read or is shorter than a
// header.
bool wav_read(const std::string &path, WavFile *out, std::string *error);

// Empty when the header describes the file exactly (ids, PCM, sizes, byte
// rate and block align consistent); otherwise the first problem found.
std::string wav_check(const WavFile &file);

// Creates `dir` and any missing parent folders (mkdir -p).
bool make_dirs(const std::string &dir, std::string *error);
