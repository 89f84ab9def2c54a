// Files for the WAV service tests: a per-test temporary folder, and WAV
// fixtures written byte by byte from the RIFF layout (little-endian fields),
// independent of the library's own reader and writer.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with its files.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/aet_wav_XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) std::abort();
        path_ = buf.data();
    }
    ~TempDir() {
        if (DIR *dir = opendir(path_.c_str())) {
            while (dirent *e = readdir(dir)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                unlink((path_ + "/" + e->d_name).c_str());
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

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

inline bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok =
        data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

inline bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Descriptors open in this process now.
inline int open_fd_count() {
    int n = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n - 1;  // the listing's own descriptor
}
