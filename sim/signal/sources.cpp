// What capture streams deliver: silence, a tone, or looped 16-bit samples
// (given directly or read from a WAV file).
#include "signal/sources.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <samplerate.h>

#include "model/card_model.h"
#include "signal/signal_model.h"

namespace simcard {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// A tone is rotated sample to sample from an exact phase at every multiple
// of this many frames.
constexpr uint64_t kToneAnchor = 1024;

void render_tone(const Source &src, unsigned rate, uint64_t first, size_t n, int16_t *out) {
    const double step = kTwoPi * src.frequency_hz / static_cast<double>(rate);
    const double cw = std::cos(step), sw = std::sin(step);
    const double scale = src.amplitude * 32767.0;
    uint64_t frame = first - first % kToneAnchor;
    size_t done = 0;
    while (done < n) {
        // Phase from the frame number, so long streams do not drift.
        const double cycles = std::fmod(static_cast<double>(frame) * src.frequency_hz /
                                            static_cast<double>(rate),
                                        1.0);
        double s = std::sin(kTwoPi * cycles), c = std::cos(kTwoPi * cycles);
        for (const uint64_t end = frame + kToneAnchor; frame < end && done < n; ++frame) {
            if (frame >= first) {
                // Rounded half away from zero, as lround; within 16 bits.
                const double v = scale * s;
                out[done++] = static_cast<int16_t>(v >= 0.0 ? static_cast<int>(v + 0.5)
                                                            : -static_cast<int>(0.5 - v));
            }
            const double next = s * cw + c * sw;
            c = c * cw - s * sw;
            s = next;
        }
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

int read_wav(const char *path, std::vector<int16_t> &samples, unsigned &channels, unsigned *rate) {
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
            if (rate) *rate = le32(fmt + 4);
            const uint16_t bits = le16(fmt + 14);
            if ((audio_format != 1 && audio_format != 0xFFFE) || bits != 16 || channels == 0)
                return -EINVAL;
            have_format = true;
            const long rest = static_cast<long>(size - 16) + (size & 1);
            if (rest && std::fseek(f.get(), rest, SEEK_CUR) != 0) return -EINVAL;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return -EINVAL;
            // The chunk's size is only a claim: what the file holds of it,
            // a block at a time (a truncated file keeps what it has).
            samples.clear();
            uint8_t block[8192];
            for (uint32_t left = size; left > 0;) {
                const size_t got = std::fread(block, 1, std::min<size_t>(left, sizeof block), f.get());
                for (size_t i = 0; i + 1 < got; i += 2) samples.push_back(static_cast<int16_t>(le16(block + i)));
                if (samples.size() > SIMCARD_MAX_SOURCE_SAMPLES) return -EFBIG;
                if (got < std::min<size_t>(left, sizeof block)) break;
                left -= static_cast<uint32_t>(got);
            }
            const size_t frames = samples.size() / channels;
            if (frames == 0) return -EINVAL;
            samples.resize(frames * channels);
            return 0;
        } else {
            const long skip = static_cast<long>(size) + (size & 1);
            if (std::fseek(f.get(), skip, SEEK_CUR) != 0) return -EINVAL;
        }
    }
}

namespace {

Endpoint *capture_endpoint(State &st, int card, unsigned device) {
    Card *c = present_card(st, card);
    return c ? find_endpoint(*c, device, true) : nullptr;
}

int set_source(int card, unsigned device, Source src) {
    State &st = state();
    auto l = lock(st);
    Endpoint *ep = capture_endpoint(st, card, device);
    if (!ep) return -ENODEV;
    ep->source = std::move(src);
    ep->routed = false;
    return 0;
}

}  // namespace

int make_tone_source(double frequency_hz, double amplitude, Source &out) {
    if (!(frequency_hz > 0.0) || !std::isfinite(frequency_hz) || !(amplitude >= 0.0) ||
        amplitude > 1.0)
        return -EINVAL;
    out = Source{};
    out.kind = SourceKind::tone;
    out.frequency_hz = frequency_hz;
    out.amplitude = amplitude;
    return 0;
}

int make_samples_source(const int16_t *samples, size_t frames, unsigned channels, Source &out) {
    if (!samples || frames == 0 || channels == 0 || frames > SIZE_MAX / channels)
        return -EINVAL;
    if (frames * channels > SIMCARD_MAX_SOURCE_SAMPLES) return -EFBIG;
    out = Source{};
    out.kind = SourceKind::samples;
    out.samples.assign(samples, samples + frames * channels);
    out.channels = channels;
    return 0;
}

void render_source(const Source &src, unsigned channel, unsigned rate, uint64_t first,
                   size_t n, int16_t *out) {
    switch (src.kind) {
        case SourceKind::tone: render_tone(src, rate, first, n, out); return;
        case SourceKind::samples:
            if (channel < src.channels) {
                const size_t frames = src.samples.size() / src.channels;
                const int16_t *from = src.samples.data() + channel;
                size_t at = static_cast<size_t>(first % frames);
                for (size_t i = 0; i < n; ++i) {
                    out[i] = from[at * src.channels];
                    if (++at == frames) at = 0;
                }
                return;
            }
            break;
        case SourceKind::silence: break;
    }
    std::memset(out, 0, n * sizeof *out);
}

unsigned high16_offset(enum pcm_format format) {
    switch (format) {
        case PCM_FORMAT_S32_LE: return 2;
        case PCM_FORMAT_S24_LE:
        case PCM_FORMAT_S24_3LE: return 1;
        default: return 0;
    }
}

// Little-endian, in the stream's physical sample width; wider formats carry
// the 16-bit value in their high bits (S24_LE: the low three bytes of four,
// sign-extended).
void store_channel(uint8_t *out, unsigned stride, enum pcm_format format, const int16_t *in,
                   size_t n) {
    const unsigned at = high16_offset(format);  // below it, zero bytes
    const bool sign_byte = format == PCM_FORMAT_S24_LE;
    for (size_t i = 0; i < n; ++i, out += stride) {
        const int v = in ? in[i] : 0;
        for (unsigned k = 0; k < at; ++k) out[k] = 0;
        out[at] = static_cast<uint8_t>(v);
        out[at + 1] = static_cast<uint8_t>(v >> 8);
        if (sign_byte) out[3] = v < 0 ? 0xff : 0;
    }
}

// The top 16 bits of each sample's significant bits.
void load_channel(const uint8_t *in, unsigned stride, enum pcm_format format, int16_t *out,
                  size_t n) {
    in += high16_offset(format);
    for (size_t i = 0; i < n; ++i, in += stride)
        out[i] = static_cast<int16_t>(in[0] | in[1] << 8);
}

// Samples of a source's own rate as the stream reading them at another gets
// them: libsamplerate's streaming converter fed the source's frames a block
// at a time, looped, so that it holds about a period's worth whatever the
// source's length and the ratio, and converts as much as the stream reads.
// What a stream reads does not depend on how its reads split the frames.
struct RateConverter {
    size_t stream = 0;        // the stream's index
    unsigned rate = 0;        // its rate
    unsigned channels = 0;    // the source's channels it reads
    uint64_t next_frame = 0;  // the stream's source frame `pending` begins at
    size_t in_at = 0;         // the source frame fed next
    std::unique_ptr<SRC_STATE, SRC_STATE *(*)(SRC_STATE *)> state{nullptr, src_delete};
    std::vector<float> in, out;
    std::vector<int16_t> pending;  // converted, not read yet; interleaved
};

namespace {

// The converter of `src` for frames from `frame` on of `stream` at `rate`,
// made anew unless the source has it; null when libsamplerate cannot make one.
RateConverter *converter_for(Source &src, const Stream &stream, unsigned rate, unsigned channels,
                             uint64_t frame) {
    RateConverter *c = src.converter.get();
    if (c && c->stream == stream.index && c->rate == rate && c->channels == channels && c->next_frame == frame)
        return c;
    auto made = std::make_shared<RateConverter>();
    int error = 0;
    made->state.reset(src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error));
    if (!made->state) return nullptr;
    made->stream = stream.index;
    made->rate = rate;
    made->channels = channels;
    made->next_frame = frame;
    const size_t frames = src.samples.size() / src.channels;
    made->in_at = static_cast<size_t>(static_cast<long double>(frame) * src.rate / rate) % frames;
    src.converter = std::move(made);
    return src.converter.get();
}

// The next `n` frames of `c`'s conversion, interleaved with c.channels
// channels, valid until take_converted(); null when libsamplerate fails.
const int16_t *convert(RateConverter &c, const Source &src, size_t n) {
    const double ratio = static_cast<double>(c.rate) / src.rate;
    const size_t frames = src.samples.size() / src.channels;
    // About a period out per block; downward, at most four periods in.
    const size_t feed = std::clamp<size_t>(static_cast<size_t>(kCardPeriod / ratio), 1, 4 * kCardPeriod);
    const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(feed) * ratio)) + 16;
    c.in.resize(feed * c.channels);
    c.out.resize(room * c.channels);
    while (c.pending.size() < n * c.channels) {
        for (size_t f = 0; f < feed; ++f, c.in_at = (c.in_at + 1) % frames)
            for (unsigned ch = 0; ch < c.channels; ++ch)
                c.in[f * c.channels + ch] = src.samples[c.in_at * src.channels + ch] / 32768.0f;
        SRC_DATA data{};
        data.data_in = c.in.data();
        data.input_frames = static_cast<long>(feed);
        data.src_ratio = ratio;
        while (data.input_frames > 0) {
            data.data_out = c.out.data();
            data.output_frames = static_cast<long>(room);
            if (src_process(c.state.get(), &data) != 0 ||
                (data.input_frames_used == 0 && data.output_frames_gen == 0))
                return nullptr;
            const size_t got = static_cast<size_t>(data.output_frames_gen) * c.channels;
            c.pending.resize(c.pending.size() + got);
            src_float_to_short_array(c.out.data(), c.pending.data() + c.pending.size() - got, static_cast<int>(got));
            data.data_in += data.input_frames_used * static_cast<long>(c.channels);
            data.input_frames -= data.input_frames_used;
        }
    }
    return c.pending.data();
}

void take_converted(RateConverter &c, size_t n) {
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(n * c.channels));
    c.next_frame += n;
}

}  // namespace

void fill_capture(State &st, Card &card, Endpoint &ep, Stream &stream, uint8_t *out,
                  unsigned frames) {
    if (ep.routed) {
        render_routed_capture(st, card, stream, out, frames);
        return;
    }
    const simcard_pcm_config &cfg = stream.info.config;
    const unsigned fb = frame_bytes(cfg), sample = format_bits(cfg.format) / 8;
    Source &src = ep.source;
    // Samples of another rate are converted; should libsamplerate fail,
    // they pass as they are.
    const bool other_rate = src.kind == SourceKind::samples && src.rate != 0 && src.rate != cfg.rate;
    const unsigned converted_channels = std::min(src.channels, cfg.channels);
    if (src.kind == SourceKind::silence) {
        std::memset(out, 0, size_t{frames} * fb);
    } else {
        int16_t block[kCardPeriod];
        for (unsigned done = 0; done < frames;) {
            const unsigned n = std::min(frames - done, kCardPeriod);
            const uint64_t first = stream.source_frame + done;
            RateConverter *converter =
                other_rate ? converter_for(src, stream, cfg.rate, converted_channels, first) : nullptr;
            const int16_t *converted = converter ? convert(*converter, src, n) : nullptr;
            for (unsigned c = 0; c < cfg.channels; ++c) {
                if (converted && c < converted_channels) {
                    for (unsigned i = 0; i < n; ++i) block[i] = converted[size_t{i} * converted_channels + c];
                } else if (c == 0 || src.kind != SourceKind::tone) {
                    // A tone is the same on every channel.
                    render_source(src, c, cfg.rate, first, n, block);
                }
                const bool silent = src.kind == SourceKind::samples && c >= src.channels;
                store_channel(out + size_t{done} * fb + c * sample, fb, cfg.format,
                              silent ? nullptr : block, n);
            }
            if (converted) take_converted(*converter, n);
            done += n;
        }
    }
    stream.source_frame += frames;
}

}  // namespace simcard

using namespace simcard;

extern "C" {

int simcard_source_silence(int card, unsigned int device) {
    return set_source(card, device, Source{});
}

int simcard_source_tone(int card, unsigned int device, double frequency_hz, double amplitude) {
    Source src;
    if (int rc = make_tone_source(frequency_hz, amplitude, src); rc != 0) return rc;
    return set_source(card, device, std::move(src));
}

int simcard_source_samples(int card, unsigned int device, const int16_t *samples,
                           size_t frames, unsigned int channels) {
    Source src;
    if (int rc = make_samples_source(samples, frames, channels, src); rc != 0) return rc;
    return set_source(card, device, std::move(src));
}

int simcard_source_samples_at(int card, unsigned int device, const int16_t *samples,
                              size_t frames, unsigned int channels, unsigned int rate) {
    Source src;
    if (int rc = make_samples_source(samples, frames, channels, src); rc != 0) return rc;
    src.rate = rate;
    return set_source(card, device, std::move(src));
}

int simcard_source_wav(int card, unsigned int device, const char *path) {
    if (!path) return -EINVAL;
    Source src;
    src.kind = SourceKind::samples;
    if (int rc = read_wav(path, src.samples, src.channels, &src.rate); rc != 0) return rc;
    return set_source(card, device, std::move(src));
}

int simcard_source_routed(int card, unsigned int device) {
    State &st = state();
    auto l = lock(st);
    Endpoint *ep = capture_endpoint(st, card, device);
    if (!ep) return -ENODEV;
    ep->routed = true;
    return 0;
}

}  // extern "C"
