/*
 * Builds, parses and checks WAV files with a fixed 44-byte header, and provides the file handling
 * beneath them. Writing goes from samples to bytes to header plus data, and ends in a temporary
 * file renamed over the target. Reading is split in two: one step loads the fields as stored,
 * another judges whether they agree. A separate length check walks the chunks on disk, so it also
 * accepts headers longer than 44 bytes. Descriptors are held by a move-only owner that closes them
 * on every exit path.
 */
#include "kit/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Low byte first; bits above the lowest 16 are dropped.
void put16(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

void put_id(std::vector<uint8_t> &out, const char *id) { out.insert(out.end(), id, id + 4); }

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(get16(p)) | static_cast<uint32_t>(get16(p + 2)) << 16;
}

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

}  // namespace

std::vector<uint8_t> wav_header(const WavFormat &format, uint32_t data_bytes) {
    const uint32_t block_align = format.bits / 8 * format.channels;
    std::vector<uint8_t> h;
    h.reserve(44);
    put_id(h, "RIFF");
    // The RIFF size leaves out its own first 8 bytes, so it is 44 - 8 = 36 plus the data.
    put32(h, data_bytes + 36);
    put_id(h, "WAVE");
    put_id(h, "fmt ");
    put32(h, 16);
    put16(h, 1);
    put16(h, format.channels);
    put32(h, format.rate);
    // For 2 channels of 16 bits at 48000, block align is 4 and the byte rate 192000.
    put32(h, block_align * format.rate);
    put16(h, block_align);
    put16(h, format.bits);
    put_id(h, "data");
    put32(h, data_bytes);
    return h;
}

bool wav_write(const std::string &path, const WavFormat &format, const void *data,
               size_t bytes, std::string *error) {
    // Leaves room for the 36 header bytes that wav_header() adds to the 32-bit RIFF size, which
    // would wrap otherwise.
    if (bytes > 0xffffffffu - 36) {
        *error = path + ": too much data for a WAV file";
        return false;
    }
    const std::vector<uint8_t> header = wav_header(format, static_cast<uint32_t>(bytes));
    // The parts are views, not copies; `header` and `data` both outlive the call.
    return replace_file(path,
                        {{reinterpret_cast<const char *>(header.data()), header.size()},
                         {static_cast<const char *>(data), bytes}},
                        error);
}

bool wav_write_s16(const std::string &path, unsigned channels, unsigned rate, const std::vector<int16_t> &samples,
                   std::string *error) {
    std::vector<uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    // The cast keeps the two's complement bits: -2 is stored as 0xFE 0xFF.
    for (const int16_t s : samples) put16(bytes, static_cast<uint16_t>(s));
    return wav_write(path, {channels, rate, 16}, bytes.data(), bytes.size(), error);
}

bool wav_read(const std::string &path, WavFile *out, std::string *error) {
    File f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    // fread returns 0 both at the end and on an error, so the two are told apart here.
    if (std::ferror(f.get())) {
        *error = path + ": read error";
        return false;
    }
    if (bytes.size() < 44) {
        *error = path + ": " + std::to_string(bytes.size()) + " bytes, shorter than a WAV header";
        return false;
    }
    const uint8_t *h = bytes.data();
    *out = WavFile{};
    // Set before the ids are compared, so the size is available even when the layout is refused.
    out->file_size = bytes.size();
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 ||
        std::memcmp(h + 12, "fmt ", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0) {
        *error = path + ": not a RIFF/WAVE file with a 44-byte header";
        return false;
    }
    // Fields are copied from fixed offsets without being compared with each other; wav_check()
    // does that.
    out->riff_size = get32(h + 4);
    out->fmt_size = get32(h + 16);
    out->audio_format = get16(h + 20);
    out->format.channels = get16(h + 22);
    out->format.rate = get32(h + 24);
    out->byte_rate = get32(h + 28);
    out->block_align = get16(h + 32);
    out->format.bits = get16(h + 34);
    out->data_size = get32(h + 40);
    out->data.assign(bytes.begin() + 44, bytes.end());
    return true;
}

std::string wav_check(const WavFile &file) {
    // Computed in 64 bits so that the byte rate product below cannot wrap and match a wrong field
    // by accident.
    const uint64_t block_align = uint64_t{file.format.bits} / 8 * file.format.channels;
    if (file.fmt_size != 16) return "fmt chunk of " + std::to_string(file.fmt_size) + " bytes";
    if (file.audio_format != 1) return "audio format " + std::to_string(file.audio_format);
    // Must come before the frame check at the end: whole bytes and at least one channel keep
    // block_align above zero, and it is a divisor there.
    if (file.format.channels == 0 || file.format.bits == 0 || file.format.bits % 8 != 0)
        return "no sample layout";
    if (file.block_align != block_align)
        return "block align " + std::to_string(file.block_align) + ", not " +
               std::to_string(block_align);
    if (file.byte_rate != block_align * file.format.rate)
        return "byte rate " + std::to_string(file.byte_rate) + ", not " +
               std::to_string(block_align * file.format.rate);
    // Relies on file_size being at least 44, which wav_read() ensures before it fills the struct.
    if (file.data_size != file.file_size - 44)
        return "data size " + std::to_string(file.data_size) + ", file holds " +
               std::to_string(file.file_size - 44);
    if (file.riff_size != file.file_size - 8)
        return "RIFF size " + std::to_string(file.riff_size) + ", not " +
               std::to_string(file.file_size - 8);
    if (file.data_size % block_align != 0) return "data not a whole number of frames";
    return "";
}

bool make_dirs(const std::string &dir, std::string *error) {
    // Each prefix ending at a slash is created in turn: "a/b/c" makes "a", "a/b", then "a/b/c".
    // Starting at 1 keeps a leading slash from producing an empty path.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        // EEXIST is also returned when a plain file has that name; the stat after the loop catches
        // this for the final path.
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot create " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + " is not a folder";
        return false;
    }
    return true;
}

bool wav_sizes_agree(const std::string &path) {
    std::string why;
    const Fd fd = open_regular(path, &why);
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    const auto size = static_cast<uint64_t>(st.st_size);
    uint8_t h[12];
    // The RIFF size plus 8 must equal the length exactly, so extra bytes at the end fail as well
    // as missing ones.
    if (::pread(fd.get(), h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || std::memcmp(h, "RIFF", 4) != 0 ||
        std::memcmp(h + 8, "WAVE", 4) != 0 || uint64_t{get32(h + 4)} + 8 != size)
        return false;
    // The chunks up to "data", each padded to an even length.
    for (uint64_t at = sizeof h; at + 8 <= size;) {
        uint8_t chunk[8];
        if (::pread(fd.get(), chunk, sizeof chunk, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof chunk))
            return false;
        // The 64-bit sum cannot wrap for a chunk size near 4 GiB, and each step advances by at
        // least 8 bytes, so the walk ends.
        const uint64_t end = at + 8 + get32(chunk + 4);
        // Other chunks may follow the data, so its end need not be the end of the file.
        if (std::memcmp(chunk, "data", 4) == 0) return end <= size;
        // A 5-byte chunk at offset 12 ends at 25, and the next one starts at 26.
        at = end + (end & 1);
    }
    return false;
}

Fd &Fd::operator=(Fd &&other) noexcept {
    // Without this test, moving an object to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// The number is forgotten before close(2) runs, so the destructor does not close it again, even if
// the call fails.
int Fd::close() { return fd_ < 0 ? 0 : ::close(release()); }

Fd open_regular(const std::string &path, std::string *why) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    // fstat looks at the descriptor already open, so the type checked belongs to the very file
    // that will be read.
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        *why = std::string("cannot be read: ") + std::strerror(errno);
        return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return Fd();
    }
    return fd;
}

bool replace_file(const std::string &path, std::initializer_list<std::string_view> parts, std::string *error) {
    static std::atomic<unsigned> serial{0};
    // Without a slash, npos + 1 wraps to 0, leaving the folder empty and the whole path as the
    // name. "out/a.wav" splits into "out/" and "a.wav".
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash + 1), name = path.substr(slash + 1);
    std::string temporary;
    Fd fd;
    // A name another process holds (or planted) is passed over.
    for (int attempt = 0; !fd && attempt < 100; ++attempt) {
        // The temporary file sits beside the target because rename cannot cross file systems. The
        // process id separates processes, and the atomic counter separates calls and retries
        // within one.
        temporary = folder + "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        fd = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        // Only a name already taken is worth another attempt; any other error would come back for
        // the next name too.
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (const std::string_view &part : parts) {
        // write may accept only part of the data, so it resumes at `done`; an interrupted call is
        // repeated from the same place.
        for (size_t done = 0; ok && done < part.size();) {
            const ssize_t n = ::write(fd.get(), part.data() + done, part.size() - done);
            if (n > 0) done += static_cast<size_t>(n);
            else if (n == 0) errno = EIO;
            ok = n > 0 || (n < 0 && errno == EINTR);
        }
    }
    // Closing comes before the rename because close can still report a write error, and then the
    // old file must stay in place.
    ok = ok && fd.close() == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
    // The message is built before unlink, which could overwrite errno.
    if (!ok) {
        *error = path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
    }
    return ok;
}
