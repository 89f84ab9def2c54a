/*
 * Decodes a PCM WAV file through libsndfile into interleaved 16-bit samples. The container, sample
 * encoding, basic counts and rate are checked before any audio is decoded, then blocks are read
 * until none is left. The caller's output is assigned only after everything has succeeded, so a
 * failed read leaves it as it was.
 */
#include "kit/sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

namespace kit {

int read_sound_file(const std::string &path, const SoundFileLimits &limits, SoundFile *out, std::string *error) {
    SF_INFO info{};
    // The smart pointer closes the file on every return path below.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
    // With no handle to ask, sf_strerror(nullptr) reports why the last open failed.
    if (!file) {
        *error = std::string("not a sound file libsndfile reads: ") + sf_strerror(nullptr);
        return -EINVAL;
    }
    const int major = info.format & SF_FORMAT_TYPEMASK, sub = info.format & SF_FORMAT_SUBMASK;
    const bool pcm = sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 ||
                     sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32 || sub == SF_FORMAT_FLOAT ||
                     sub == SF_FORMAT_DOUBLE;
    if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || !pcm) {
        *error = "not a PCM WAV file";
        return -EINVAL;
    }
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0) {
        *error = "the file holds no samples";
        return -EINVAL;
    }
    // The callback writes the reason into `error` itself.
    if (!limits.rate_ok(static_cast<unsigned>(info.samplerate), error)) return -EINVAL;
    // A block at a time to the end: the header's length is only a claim.
    // Read as floats, every width comes at full scale 1 (integer PCM scaled
    // by libsndfile, floats as stored); read as shorts, floats would not be
    // scaled at all.
    constexpr sf_count_t kBlockFrames = 4096;
    const auto channels = static_cast<size_t>(info.channels);
    std::vector<float> block(static_cast<size_t>(kBlockFrames) * channels);
    std::vector<int16_t> samples;
    for (sf_count_t got; (got = sf_readf_float(file.get(), block.data(), kBlockFrames)) > 0;) {
        const size_t n = static_cast<size_t>(got) * channels;
        // Checked before the block is appended, so `samples` never grows past the limit, even when
        // the header understates the length.
        if (samples.size() + n > limits.max_samples) {
            *error = "longer than a looped source may be: more than " + std::to_string(limits.max_samples) +
                     " samples (frames times channels)";
            return -EFBIG;
        }
        // 0.5 becomes 16384 and -1.0 becomes -32768, but 1.0 would become 32768, one too many for
        // int16_t, so it is clamped to 32767.
        for (size_t i = 0; i < n; ++i)
            samples.push_back(static_cast<int16_t>(std::clamp(std::lround(block[i] * 32768.0f), -32768L, 32767L)));
    }
    // The header promised frames, but not even one whole frame was decoded.
    if (samples.size() < channels) {
        *error = "cannot read its samples";
        return -EIO;
    }
    *out = SoundFile{static_cast<unsigned>(info.channels), static_cast<unsigned>(info.samplerate), std::move(samples)};
    return 0;
}

}  // namespace kit
