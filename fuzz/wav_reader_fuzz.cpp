// libFuzzer target of the RIFF/WAVE chunk walk: bytes in, either "not
// RIFF/WAVE" or the format and the position of the first sample out.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "wave/wav_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (file == nullptr) return 0;
    wav_data_info info;
    if (wav_read_header(file, &info)) {
        // The samples start inside the input, after the RIFF header, at least
        // one 16-byte format and a "data" header whose size was reported.
        const long pos = std::ftell(file);
        if (pos < 44 || static_cast<size_t>(pos) > size) __builtin_trap();
        const uint8_t *head = data + pos - 8;
        if (std::memcmp(head, "data", 4) != 0) __builtin_trap();
        const uint32_t sz = static_cast<uint32_t>(head[4]) | (static_cast<uint32_t>(head[5]) << 8) |
                            (static_cast<uint32_t>(head[6]) << 16) |
                            (static_cast<uint32_t>(head[7]) << 24);
        if (sz != info.data_sz) __builtin_trap();
        if (std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
            __builtin_trap();
    }
    std::fclose(file);
    return 0;
}
