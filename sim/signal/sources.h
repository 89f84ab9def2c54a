// What capture streams deliver: silence, a tone, or looped 16-bit samples
// (given directly or read from a WAV file), and the sample layouts of the
// card's formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "simcard.h"

namespace simcard {

struct State;
struct Card;
struct Endpoint;
struct Stream;

// A test signal: silence, a sine tone, or 16-bit samples looped one per
// frame at the rate of whoever consumes them (no resampling).
enum class SourceKind { silence, tone, samples };

// How one stream reads samples of another rate.
struct RateConverter;

struct Source {
    SourceKind kind = SourceKind::silence;
    double frequency_hz = 0.0;
    double amplitude = 0.0;
    std::vector<int16_t> samples;  // interleaved
    unsigned channels = 0;
    // Samples recorded at this rate; 0: one per frame at any stream's rate.
    unsigned rate = 0;
    // The conversion of the stream reading them at another rate, made at
    // its first read.
    std::shared_ptr<RateConverter> converter;
};

// The sources the control API builds: a tone (0 < frequency, 0 <= amplitude
// <= 1, full scale) and looped interleaved samples (copied). Both return
// -EINVAL for arguments out of range, and samples -EFBIG for more than
// SIMCARD_MAX_SOURCE_SAMPLES, and leave `out` untouched then.
int make_tone_source(double frequency_hz, double amplitude, Source &out);
int make_samples_source(const int16_t *samples, size_t frames, unsigned channels, Source &out);

// Frames first..first+n-1 of `channel` at `rate` into out[0..n-1]; a channel
// the source lacks is silent. A tone's samples depend only on the frame
// number, however the frames are split into calls, and are within one count
// of the exact sine.
void render_source(const Source &src, unsigned channel, unsigned rate, uint64_t first,
                   size_t n, int16_t *out);

// Renders `frames` frames of the endpoint's capture signal in
// the stream's configured format.
void fill_capture(State &st, Card &card, Endpoint &ep, Stream &stream, uint8_t *out,
                  unsigned frames);
// One channel of `n` frames, `stride` bytes apart, from or to
// 16-bit values (the high 16 bits of wider samples); null `in` stores
// silence.
void store_channel(uint8_t *out, unsigned stride, enum pcm_format format, const int16_t *in,
                   size_t n);
void load_channel(const uint8_t *in, unsigned stride, enum pcm_format format, int16_t *out,
                  size_t n);
// Byte offset of those 16 bits in a sample.
unsigned high16_offset(enum pcm_format format);
// Reads a 16-bit PCM RIFF/WAVE file: 0 or a negative errno.
// `rate`, when given, receives the file's sample rate.
int read_wav(const char *path, std::vector<int16_t> &samples, unsigned &channels,
             unsigned *rate = nullptr);

}  // namespace simcard
