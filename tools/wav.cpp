/*
 * Writes and reads WAV files with a fixed 44-byte PCM header and creates folders. wav_write puts
 * the bytes of wav_header before the samples. wav_read stores the header fields as found and
 * rejects a file only for its length or its chunk ids, while wav_check judges whether the fields
 * agree with each other and with the file size. It relies on wav_read having refused files below
 * 44 bytes.
 */
#include "wav.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

namespace {

void put16(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first, and put16 writes the low byte first: 0x11223344 becomes 44 33 22 11.
void put32(std::vector<uint8_t> &out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// Copies exactly four characters without the terminator, so "fmt " needs its space.
void put_id(std::vector<uint8_t> &out, const char *id) { out.insert(out.end(), id, id + 4); }

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(get16(p)) | static_cast<uint32_t>(get16(p + 2)) << 16;
}

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

}  // namespace

std::vector<uint8_t> wav_header(const WavFormat &format, uint32_t data_bytes) {
    // Bytes per frame: 16 bits on 2 channels give 4.
    const uint32_t block_align = format.bits / 8 * format.channels;
    std::vector<uint8_t> h;
    h.reserve(44);
    put_id(h, "RIFF");
    // The RIFF size leaves out its own 8 bytes of id and size: 44 - 8 = 36 on top of the data, so
    // 1000 data bytes give 1036.
    put32(h, data_bytes + 36);
    put_id(h, "WAVE");
    put_id(h, "fmt ");
    put32(h, 16);
    put16(h, 1);
    put16(h, format.channels);
    put32(h, format.rate);
    put32(h, block_align * format.rate);
    put16(h, block_align);
    put16(h, format.bits);
    put_id(h, "data");
    put32(h, data_bytes);
    return h;
}

bool wav_write(const std::string &path, const WavFormat &format, const void *data,
               size_t bytes, std::string *error) {
    // Keeps the data size plus 36 within the 32-bit RIFF field.
    if (bytes > 0xffffffffu - 36) {
        *error = path + ": too much data for a WAV file";
        return false;
    }
    File f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    const std::vector<uint8_t> header = wav_header(format, static_cast<uint32_t>(bytes));
    // Buffered data may fail to reach the disk only at fclose, so its result counts too. release()
    // is reached when both writes succeeded; otherwise the File closes itself. A failure leaves
    // the partial file in place.
    if (std::fwrite(header.data(), 1, header.size(), f.get()) != header.size() ||
        (bytes > 0 && std::fwrite(data, 1, bytes, f.get()) != bytes) ||
        std::fclose(f.release()) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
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
    if (std::ferror(f.get())) {
        *error = path + ": read error";
        return false;
    }
    // Up to here *out is untouched. It is reset after this check, so wrong ids leave it with
    // nothing but the file size.
    if (bytes.size() < 44) {
        *error = path + ": " + std::to_string(bytes.size()) + " bytes, shorter than a WAV header";
        return false;
    }
    const uint8_t *h = bytes.data();
    *out = WavFile{};
    out->file_size = bytes.size();
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 ||
        std::memcmp(h + 12, "fmt ", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0) {
        *error = path + ": not a RIFF/WAVE file with a 44-byte header";
        return false;
    }
    out->riff_size = get32(h + 4);
    out->fmt_size = get32(h + 16);
    out->audio_format = get16(h + 20);
    out->format.channels = get16(h + 22);
    out->format.rate = get32(h + 24);
    out->byte_rate = get32(h + 28);
    out->block_align = get16(h + 32);
    out->format.bits = get16(h + 34);
    out->data_size = get32(h + 40);
    // Takes everything after the header, whatever the stored data size says. wav_check compares
    // the two.
    out->data.assign(bytes.begin() + 44, bytes.end());
    return true;
}

std::string wav_check(const WavFile &file) {
    // In 64 bits, so that the product with the rate below cannot wrap around and match by
    // accident.
    const uint64_t block_align = uint64_t{file.format.bits} / 8 * file.format.channels;
    if (file.fmt_size != 16) return "fmt chunk of " + std::to_string(file.fmt_size) + " bytes";
    if (file.audio_format != 1) return "audio format " + std::to_string(file.audio_format);
    // Also guards the remainder at the end: past this check a frame has at least one byte.
    if (file.format.channels == 0 || file.format.bits == 0 || file.format.bits % 8 != 0)
        return "no sample layout";
    if (file.block_align != block_align)
        return "block align " + std::to_string(file.block_align) + ", not " +
               std::to_string(block_align);
    if (file.byte_rate != block_align * file.format.rate)
        return "byte rate " + std::to_string(file.byte_rate) + ", not " +
               std::to_string(block_align * file.format.rate);
    // A file of 1044 bytes must state 1000 here and 1036 as its RIFF size.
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
    // Starts at 1 so that the slash of an absolute path does not yield an empty name. "a/b"
    // creates "a" and then "a/b".
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        // EEXIST also comes when a plain file has that name, so the stat after the loop decides.
        // An empty path skips the loop and fails there.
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
