// What capture streams deliver: silence, a tone, or looped 16-bit samples
// (given directly or read from a WAV file).
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "state.h"

namespace simcard {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Little-endian, in the stream's physical sample width; wider formats carry
// the 16-bit value in their high bits.
uint32_t widen(int16_t value, enum pcm_format format) {
    const int32_t v = value;
    switch (format) {
        case PCM_FORMAT_S32_LE: return static_cast<uint32_t>(v) << 16;
        case PCM_FORMAT_S24_LE:  // 24 bits in the low three bytes of four, sign-extended
        // Multiplying instead of shifting keeps the sign: the product is negative for a negative
        // value, which fills the fourth byte of S24_LE with ones.
        case PCM_FORMAT_S24_3LE: return static_cast<uint32_t>(v * 256);
        default: return static_cast<uint16_t>(v);
    }
}

uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

}  // namespace

// Walks the RIFF chunks in file order until "data" is found. A file that ends before one fails the
// chunk header read and gives -EINVAL, so the loop always finishes.
int read_wav(const char *path, std::vector<int16_t> &samples, unsigned &channels) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "rb"));
    if (!f) return -errno;
    uint8_t riff[12];
    if (std::fread(riff, 1, 12, f.get()) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return -EINVAL;
    bool have_format = false;
    for (;;) {
        uint8_t chunk[8];
        if (std::fread(chunk, 1, 8, f.get()) != 8) return -EINVAL;
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            uint8_t fmt[16];
            if (size < 16 || std::fread(fmt, 1, 16, f.get()) != 16) return -EINVAL;
            const uint16_t audio_format = le16(fmt);
            channels = le16(fmt + 2);
            const uint16_t bits = le16(fmt + 14);
            // Takes plain PCM (1) or the extensible tag (0xFFFE), at 16 bits only. Refusing zero
            // channels also keeps the frame division below from dividing by zero.
            if ((audio_format != 1 && audio_format != 0xFFFE) || bits != 16 || channels == 0)
                return -EINVAL;
            have_format = true;
            // Skips whatever the format chunk has beyond the 16 bytes read, plus the pad byte
            // after an odd size: RIFF chunks start at even offsets. A size of 18 leaves 2 to skip.
            const long rest = static_cast<long>(size - 16) + (size & 1);
            if (rest && std::fseek(f.get(), rest, SEEK_CUR) != 0) return -EINVAL;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The channel count is needed to split the data into frames, so the format chunk must
            // come first.
            if (!have_format) return -EINVAL;
            // A truncated file keeps what it has.
            std::vector<uint8_t> bytes(size);
            bytes.resize(std::fread(bytes.data(), 1, size, f.get()));
            // Rounds down, so a partial last frame is dropped: 10 bytes of stereo give 2 frames
            // and the last 2 bytes are ignored.
            const size_t frames = bytes.size() / (2u * channels);
            if (frames == 0) return -EINVAL;
            samples.resize(frames * channels);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<int16_t>(le16(&bytes[2 * i]));
            return 0;
        } else {
            const long skip = static_cast<long>(size) + (size & 1);
            if (std::fseek(f.get(), skip, SEEK_CUR) != 0) return -EINVAL;
        }
    }
}

namespace {

// The result points into the shared state, so callers hold the state lock for as long as they use
// it.
Endpoint *capture_endpoint(State &st, int card, unsigned device) {
    Card *c = present_card(st, card);
    return c ? find_endpoint(*c, device, true) : nullptr;
}

// The source arrives complete, so copying samples or reading a file happens before the lock is
// taken. Streams keep their source_frame, so one already open continues in the new source at its
// current frame.
int set_source(int card, unsigned device, Source src) {
    State &st = state();
    auto l = lock(st);
    Endpoint *ep = capture_endpoint(st, card, device);
    if (!ep) return -ENODEV;
    ep->source = std::move(src);
    // fill_capture looks at this flag first; left set, it would keep the new source from being
    // heard.
    ep->routed = false;
    return 0;
}

}  // namespace

// Depends only on its arguments, so the result is the same however reads are split. A tone is
// identical on every channel.
int16_t source_sample(const Source &src, unsigned channel, unsigned rate, uint64_t frame) {
    switch (src.kind) {
        case SourceKind::silence: return 0;
        case SourceKind::tone: {
            // Phase from the frame number, so long streams do not drift.
            const double cycles = std::fmod(static_cast<double>(frame) * src.frequency_hz /
                                                static_cast<double>(rate),
                                            1.0);
            // At 48000 Hz, frame 12 of a 1000 Hz tone is 0.25 cycles in, the peak: 32767 at
            // amplitude 1. Amplitudes up to 1 keep the result within 16 bits.
            return static_cast<int16_t>(
                std::lround(src.amplitude * 32767.0 * std::sin(kTwoPi * cycles)));
        }
        case SourceKind::samples: {
            // Also covers a source with no channels, which would otherwise divide by zero below.
            if (channel >= src.channels) return 0;
            const uint64_t frames = src.samples.size() / src.channels;
            // With 3 stereo frames, frame 7 wraps to frame 1, so channel 1 reads index 1 * 2 + 1 =
            // 3.
            return src.samples[(frame % frames) * src.channels + channel];
        }
    }
    return 0;
}

// Moves `out` past the sample, so successive calls lay out interleaved frames.
void put_sample(uint8_t *&out, enum pcm_format format, int16_t value) {
    const uint32_t u = widen(value, format);
    const unsigned bytes = format_bits(format) / 8;
    for (unsigned i = 0; i < bytes; ++i) *out++ = static_cast<uint8_t>(u >> (8 * i));
}

// Undoes put_sample and advances `in` likewise. For S24_LE the cast discards the fourth byte:
// 0xFFFFFE00 gives -2 again.
int16_t get_sample(const uint8_t *&in, enum pcm_format format) {
    const unsigned bytes = format_bits(format) / 8;
    uint32_t u = 0;
    for (unsigned i = 0; i < bytes; ++i) u |= uint32_t{*in++} << (8 * i);
    // The top 16 bits of the sample's significant bits.
    switch (format) {
        case PCM_FORMAT_S32_LE: return static_cast<int16_t>(u >> 16);
        case PCM_FORMAT_S24_LE:
        case PCM_FORMAT_S24_3LE: return static_cast<int16_t>(u >> 8);
        default: return static_cast<int16_t>(u);
    }
}

void fill_capture(Card &card, Endpoint &ep, Stream &stream, uint8_t *out, unsigned frames) {
    if (ep.routed) {
        render_routed_capture(card, stream, out, frames);
        return;
    }
    const pcm_config &cfg = stream.info.config;
    for (unsigned f = 0; f < frames; ++f) {
        const uint64_t frame = stream.source_frame + f;
        for (unsigned c = 0; c < cfg.channels; ++c)
            put_sample(out, cfg.format, source_sample(ep.source, c, cfg.rate, frame));
    }
    // Advanced only after the whole block, since the loop adds `f` to the starting position; the
    // next read then continues without a gap or repeat.
    stream.source_frame += frames;
}

}  // namespace simcard

using namespace simcard;

extern "C" {

int simcard_source_silence(int card, unsigned int device) {
    return set_source(card, device, Source{});
}

int simcard_source_tone(int card, unsigned int device, double frequency_hz, double amplitude) {
    // The comparisons are negated so that NaN, which fails every comparison, is refused too. An
    // infinite frequency would make the phase NaN.
    if (!(frequency_hz > 0.0) || !std::isfinite(frequency_hz) || !(amplitude >= 0.0) ||
        amplitude > 1.0)
        return -EINVAL;
    Source src;
    src.kind = SourceKind::tone;
    src.frequency_hz = frequency_hz;
    src.amplitude = amplitude;
    return set_source(card, device, std::move(src));
}

int simcard_source_samples(int card, unsigned int device, const int16_t *samples,
                           size_t frames, unsigned int channels) {
    // The division tests whether frames * channels would overflow without computing it. Zero
    // frames are refused because source_sample takes the frame number modulo the frame count.
    if (!samples || frames == 0 || channels == 0 || frames > SIZE_MAX / channels)
        return -EINVAL;
    Source src;
    src.kind = SourceKind::samples;
    src.samples.assign(samples, samples + frames * channels);
    src.channels = channels;
    return set_source(card, device, std::move(src));
}

int simcard_source_wav(int card, unsigned int device, const char *path) {
    if (!path) return -EINVAL;
    Source src;
    src.kind = SourceKind::samples;
    // A file that cannot be read returns here, leaving the endpoint's current source and routing
    // as they were.
    if (int rc = read_wav(path, src.samples, src.channels); rc != 0) return rc;
    return set_source(card, device, std::move(src));
}

int simcard_source_routed(int card, unsigned int device) {
    State &st = state();
    auto l = lock(st);
    Endpoint *ep = capture_endpoint(st, card, device);
    if (!ep) return -ENODEV;
    // Only the flag changes; the stored source stays but is not read while the flag is set.
    // Setting any source clears it again.
    ep->routed = true;
    return 0;
}

}  // extern "C"
