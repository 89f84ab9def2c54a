// Sound files read on the host with libsndfile (built where the simulated
// card is: it feeds the card's capture streams and microphones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kit {

struct SoundFile {
    unsigned channels = 0;
    unsigned rate = 0;
    std::vector<int16_t> samples;  // interleaved, full scale 32768
};

// What a reader accepts beyond a PCM WAV file with samples.
struct SoundFileLimits {
    size_t max_samples;  // frames times channels
    // False, with `why` set, for a rate the reader cannot use.
    bool (*rate_ok)(unsigned rate, std::string *why);
};

// Any PCM WAV file (8 to 32-bit integers, floats or doubles) read a block
// at a time to its end, whatever its header claims. 0, or a negative errno
// with `error` saying why in words: -EINVAL not a PCM WAV file, no samples
// or a rate refused; -EFBIG more than `limits.max_samples`; -EIO no sample
// could be read.
int read_sound_file(const std::string &path, const SoundFileLimits &limits, SoundFile *out, std::string *error);

}  // namespace kit
