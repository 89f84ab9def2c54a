// Shared by the benchmarks that run the library's workers against the
// simulated card with paced streams: process CPU time, the card's stream
// counters, the files the tests read from the storage root, and settings
// taken from the environment.
#pragma once

#include <simcard.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/pcm_config.h"
#include "wave/wav_format.h"

namespace paced {

// Card 0 is the card the library finds; every stream below is on it.
constexpr int kCard = 0;
// The library's stream buffers: 4 periods of 1024 frames (the ultrasound
// receiver's 2 x 2048 is the same size).
constexpr unsigned kBufferFrames = 4096;

// A stream as the library opens one: 4 periods of 1024 frames, 16-bit.
inline pcm_config stream_config(unsigned channels, unsigned rate) {
    return make_pcm_config(channels, rate, 1024, 4);
}

inline double env_double(const char *name, double fallback) {
    const char *text = std::getenv(name);
    if (!text || !*text) return fallback;
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && value > 0 && std::isfinite(value) ? value : fallback;
}

// User plus system time of every thread of the process, in ns. The library's
// threads run the simulated card's pcm_read and pcm_write themselves, so the
// card's share of the work is in here too.
inline double process_cpu_ns() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval &t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Successful pcm_write (or pcm_read) calls on card 0, `device`, over every
// stream of that direction since the last reset.
inline unsigned long long transfers(unsigned device, bool capture) {
    return simcard_transfers(kCard, device, capture ? 1 : 0);
}

// Waits until the transfers on `device` in that direction reach `n` (only
// playback streams write and only capture streams read, so the card's count
// over the device number is this direction's count).
inline bool wait_transfers(unsigned device, bool capture, unsigned long long n,
                           int timeout_ms = 10000) {
    const unsigned target = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(n);
    return (capture ? simcard_wait_reads(kCard, device, target, timeout_ms)
                    : simcard_wait_writes(kCard, device, target, timeout_ms)) == 0;
}

// After a wait that timed out: instant mode ends any paced read or write
// still blocked in the card, so the stop command that follows can join its
// thread instead of hanging the benchmark.
inline void release_blocked_streams() { simcard_set_instant(); }

// Interleaved 16-bit samples of a sine at `amplitude` of full scale on every
// channel.
inline std::vector<int16_t> tone_samples(unsigned rate, unsigned channels, size_t frames,
                                         double frequency_hz, double amplitude) {
    std::vector<int16_t> samples(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        const double phase = 2.0 * M_PI * frequency_hz * static_cast<double>(f) / rate;
        const auto v = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(phase)));
        for (unsigned c = 0; c < channels; ++c) samples[f * channels + c] = v;
    }
    return samples;
}

// A 16-bit PCM WAV file of `seconds` of a 1 kHz tone, with the library's own
// 44-byte header. Returns false when it cannot be written.
inline bool write_tone_wav(const std::string &path, unsigned rate, unsigned channels,
                           double seconds) {
    const auto frames = static_cast<size_t>(seconds * rate);
    const std::vector<int16_t> samples = tone_samples(rate, channels, frames, 1000.0, 0.5);
    wav_header header = wav_header_make(channels, rate, 16);
    wav_header_set_data_size(&header, static_cast<uint32_t>(samples.size() * 2));
    std::vector<uint8_t> bytes(kWavHeaderBytes + samples.size() * 2);
    wav_header_encode(header, bytes.data());
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<uint16_t>(samples[i]);
        bytes[kWavHeaderBytes + 2 * i] = static_cast<uint8_t>(v);
        bytes[kWavHeaderBytes + 2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// What capture device 0 delivers to the capture benchmarks: a stereo loop of
// exactly 10 cycles of 1 kHz at 44100 Hz.
inline bool capture_source_tone() {
    const std::vector<int16_t> loop = tone_samples(44100, 2, 441, 1000.0, 0.5);
    return simcard_source_samples(kCard, 0, loop.data(), 441, 2) == 0;
}

// The storage root of this build, with the folder the microphone seal test
// writes into (the platform has it; the library creates no folder).
inline std::string storage(const char *relative) {
    return std::string(AET_STORAGE_ROOT) + "/" + relative;
}

inline bool make_storage_folders() {
    const std::string parts[] = {storage(""), storage("qelo_log"), storage("qelo_log/MMI_test")};
    for (const std::string &dir : parts) {
        if (mkdir(dir.c_str(), 0755) != 0) {
            struct stat st {};
            if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        }
    }
    return true;
}

// Back to the default card with paced streams; the destructor leaves the
// card as the other benchmarks expect it (default, instant mode). Nothing of
// the library may still run when either happens.
class PacedCard {
public:
    explicit PacedCard(double speed) {
        simcard_reset();
        simcard_set_speed(speed);
    }
    ~PacedCard() { simcard_reset(); }
    PacedCard(const PacedCard &) = delete;
    PacedCard &operator=(const PacedCard &) = delete;
};

}  // namespace paced
