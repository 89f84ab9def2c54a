// WAV files of the front end: the 44-byte PCM header it writes for what
// playback streams played, and the checks it makes on recorded files; and
// how it opens and writes files where others may have put something first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct WavFormat {
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;
};

// The 44-byte header: "RIFF", size, "WAVE", a 16-byte "fmt " chunk of
// integer PCM, then the "data" chunk header for `data_bytes`.
std::vector<uint8_t> wav_header(const WavFormat &format, uint32_t data_bytes);

// Writes header and samples through replace_file(); false with `error` set
// on failure.
bool wav_write(const std::string &path, const WavFormat &format, const void *data,
               size_t bytes, std::string *error);

// 16-bit samples, `channels` interleaved, written little-endian whatever
// the host's order, through wav_write().
bool wav_write_s16(const std::string &path, unsigned channels, unsigned rate, const std::vector<int16_t> &samples,
                   std::string *error);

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

// Whether the file at `path` (a link followed) is a regular file whose RIFF
// header and "data" chunk size fit its length: false for one cut short.
bool wav_sizes_agree(const std::string &path);

// Creates `dir` and any missing parent folders (mkdir -p).
bool make_dirs(const std::string &dir, std::string *error);

// An open file descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    // close(2)'s result; 0 when there was nothing to close.
    int close();

private:
    int fd_;
};

// `path` opened to read, a link followed, without waiting (a FIFO, a
// device or a terminal never blocks the open) and only when it is a regular
// file. Invalid, with `why` set, otherwise: "not a regular file" or
// "cannot be read: " and the system's reason.
Fd open_regular(const std::string &path, std::string *why);

// Writes `parts` to a new file in the folder of `path` (created with
// O_EXCL and O_NOFOLLOW, so nothing planted there is opened) and renames it
// to `path`, which replaces what was there: a symbolic link itself, never
// its target. A failed write removes the new file and leaves `path` as it
// was; false with `error` set to "PATH: " and the system's reason.
bool replace_file(const std::string &path, std::initializer_list<std::string_view> parts, std::string *error);
