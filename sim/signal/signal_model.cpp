// Signals of the simulated card: the microphones' test signals, the card's
// own clock, and the signals carried along the routes (codec_routes.cpp) to
// capture streams and outputs (outputs.cpp).
//
// Time. Host playback reaches the outputs as it is written (resampled to
// the card rate, nearest frame), with the routes of the moment it is
// written. The loopback is rendered as the card's clock moves: with real
// time in paced mode, by simcard_advance in instant mode and on the virtual
// clock (where host streams follow the same clock, see model/streams.h).
// Rendering catches up before any call changes the card, in whole periods,
// so a control change takes effect from the next period. Signals are rendered and mixed
// a block of at most one period at a time.
#include "signal/signal_model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "model/card_model.h"
#include "signal/acoustics.h"
#include "signal/codec_routes.h"
#include "signal/mic_noise.h"
#include "signal/outputs.h"
#include "signal/sources.h"

namespace simcard {
namespace {

const char *const kMicNames[SIMCARD_MIC_COUNT] = {"DMIC0", "DMIC1", "DMIC2", "DMIC3", "DMIC4",
                                                  "DMIC5", "DMIC6", "DMIC7", "headset mic"};
// By default each microphone carries a tone of its own frequency and of its
// own peak level, 3 dB apart: a peak alone (all a level test reports) tells
// the microphones apart, as a frequency does.
struct DefaultTone {
    double frequency_hz;
    double peak_dbfs;
};
const DefaultTone kDefaultTones[SIMCARD_MIC_COUNT] = {
    {400, -29},  {700, -20},  {1300, -23}, {1900, -26}, {3100, -32},
    {3700, -35}, {4300, -38}, {4900, -41}, {2500, -17},
};

double default_amplitude(size_t mic) { return std::pow(10.0, kDefaultTones[mic].peak_dbfs / 20); }

// `n` frames of a decimator's input from frame `first`, at `rate`, as line
// `line` of `listener` hears them.
void render_tap(const Card &card, Listener &listener, unsigned line, const Tap &tap, unsigned rate,
                uint64_t first, size_t n, int16_t *out) {
    if (tap.mic < 0) {
        std::memset(out, 0, n * sizeof *out);
        return;
    }
    render_line(card, listener, line, tap, rate, first, n, out);
}

void render_loopback(State &st, Card &card, int index, uint64_t until) {
    SignalState &sig = card.signal;
    if (until <= sig.loopback_frames) return;
    const RouteCache &r = routes(st, card, index);
    bool reached = false;
    uint32_t used = 0;  // the interface channels some output takes
    for (const Feed &f : r.loopback) {
        reached = reached || f.reached;
        if (f.reached) used |= f.channels;
    }
    if (!reached) {
        for (OutputRecording &rec : sig.outputs) rec.reaching[kLoopback] = false;
        sig.loopback_frames = until;
        return;
    }
    int16_t *planar = sig.planar.data();
    if (!sig.loopback_listener) sig.loopback_listener = make_listener(false);
    while (sig.loopback_frames < until) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kCardPeriod, until - sig.loopback_frames));
        for (unsigned c = 0; c < r.tx.channels; ++c)
            if (used & (1u << c))
                render_tap(card, *sig.loopback_listener, c, r.tx.ch[c], kCardRate, sig.loopback_frames, n,
                           planar + size_t{c} * kCardPeriod);
        mix_into_outputs(st, card, kLoopback, false, r.loopback, planar, r.tx.channels, n);
        sig.loopback_frames += n;
    }
}

Card *card_for_mic(State &st, int card, int mic) {
    if (mic < 0 || mic >= SIMCARD_MIC_COUNT) return nullptr;
    return present_card(st, card);
}

int set_mic(int card, int mic, Source src) {
    State &st = state();
    auto l = lock(st);
    Card *c = card_for_mic(st, card, mic);
    if (!c) return -EINVAL;
    c->signal.mics[static_cast<size_t>(mic)] = std::move(src);
    return 0;
}

}  // namespace

void init_signal(SignalState &signal, uint64_t card_clock) {
    signal = SignalState{};
    for (size_t m = 0; m < SIMCARD_MIC_COUNT; ++m) {
        signal.mics[m].kind = SourceKind::tone;
        signal.mics[m].frequency_hz = kDefaultTones[m].frequency_hz;
        signal.mics[m].amplitude = default_amplitude(m);
    }
    signal.fixture_base = signal.fixture = nominal_fixture();
    signal.loopback_frames = card_clock;
    signal.planar.assign(size_t{kMaxChannels} * kCardPeriod, 0);
    signal.mono.assign(kCardPeriod, 0);
}

void render_routed_capture(State &st, Card &card, Stream &stream, uint8_t *out,
                           unsigned frames) {
    const simcard_pcm_config &cfg = stream.info.config;
    const unsigned fb = frame_bytes(cfg), sample = format_bits(cfg.format) / 8;
    const RouteCache &r = routes(st, card, stream.info.card);
    // Interface channel c is stream channel c; the other channels are silent.
    const unsigned carried = r.capture_routed ? std::min(r.tx.channels, cfg.channels) : 0;
    bool audible = false;
    for (unsigned c = 0; c < carried; ++c) audible = audible || r.tx.ch[c].mic >= 0;
    if (!audible) {
        std::memset(out, 0, size_t{frames} * fb);
    } else {
        int16_t *block = card.signal.planar.data();
        if (!stream.listener)
            stream.listener = make_listener(true, stream.info.started ? stream.heard_from : output_ends(card));
        for (unsigned done = 0; done < frames;) {
            const unsigned n = std::min(frames - done, kCardPeriod);
            for (unsigned c = 0; c < cfg.channels; ++c) {
                const bool heard = c < carried && r.tx.ch[c].mic >= 0;
                if (heard)
                    render_tap(card, *stream.listener, c, r.tx.ch[c], cfg.rate, stream.source_frame + done, n, block);
                store_channel(out + size_t{done} * fb + c * sample, fb, cfg.format,
                              heard ? block : nullptr, n);
            }
            done += n;
        }
    }
    for (unsigned i = 0; i < frames; ++i)
        if (dropped_frame(card, cfg.period_size, stream.source_frame + i)) std::memset(out + size_t{i} * fb, 0, fb);
    stream.source_frame += frames;
}

void route_playback(State &st, Card &card, Stream &stream, const uint8_t *data,
                    unsigned frames) {
    const simcard_pcm_config &cfg = stream.info.config;
    if (stream.capture || stream.info.device != 0 || cfg.rate == 0) return;
    const unsigned channels = std::min(cfg.channels, kMaxChannels);
    const unsigned fb = frame_bytes(cfg), sample = format_bits(cfg.format) / 8;
    const unsigned high = high16_offset(cfg.format);
    const uint64_t in_end = stream.routed_in + frames;
    const uint64_t out_end = in_end * kCardRate / cfg.rate;
    const Feeds &feeds = host_routes(st, card, channels);
    bool restart = card.signal.host_stream != &stream;
    card.signal.host_stream = &stream;
    int16_t *planar = card.signal.planar.data();
    for (uint64_t out = stream.routed_out; out < out_end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kCardPeriod, out_end - out));
        for (unsigned c = 0; c < channels; ++c) {
            int16_t *to = planar + size_t{c} * kCardPeriod;
            const uint8_t *base = data + c * sample;
            if (cfg.rate == kCardRate) {
                load_channel(base + (out - stream.routed_in) * fb, fb, cfg.format, to, n);
                continue;
            }
            // Nearest earlier input frame of each card frame.
            for (size_t j = 0; j < n; ++j) {
                const uint64_t in = (out + j) * cfg.rate / kCardRate - stream.routed_in;
                const uint8_t *p = base + in * fb + high;
                to[j] = static_cast<int16_t>(p[0] | p[1] << 8);
            }
        }
        mix_into_outputs(st, card, kHost, restart, feeds, planar, channels, n);
        restart = false;
        out += n;
    }
    stream.routed_in = in_end;
    stream.routed_out = out_end;
}

void signal_catch_up(State &st) {
    const uint64_t now = st.clock.catch_up();
    for (int i = 0; i < SIMCARD_MAX_CARDS; ++i)
        if (Card *card = present_card(st, i)) render_loopback(st, *card, i, now);
}

}  // namespace simcard

using namespace simcard;

extern "C" {

const char *simcard_mic_name(int mic) {
    return mic >= 0 && mic < SIMCARD_MIC_COUNT ? kMicNames[mic] : nullptr;
}

int simcard_mic_default_tone(int mic, double *frequency_hz, double *amplitude) {
    if (mic < 0 || mic >= SIMCARD_MIC_COUNT || !frequency_hz || !amplitude) return -EINVAL;
    *frequency_hz = kDefaultTones[mic].frequency_hz;
    *amplitude = default_amplitude(static_cast<size_t>(mic));
    return 0;
}

int simcard_mic_tone(int card, int mic, double frequency_hz, double amplitude) {
    Source src;
    if (int rc = make_tone_source(frequency_hz, amplitude, src); rc != 0) return rc;
    return set_mic(card, mic, std::move(src));
}

int simcard_mic_samples(int card, int mic, const int16_t *samples, size_t frames) {
    Source src;
    if (int rc = make_samples_source(samples, frames, 1, src); rc != 0) return rc;
    return set_mic(card, mic, std::move(src));
}

int simcard_mic_wav(int card, int mic, const char *path) {
    if (!path) return -EINVAL;
    std::vector<int16_t> samples;
    unsigned channels = 0;
    if (int rc = read_wav(path, samples, channels); rc != 0) return rc;
    Source src;
    src.kind = SourceKind::samples;
    src.channels = 1;
    for (size_t i = 0; i < samples.size(); i += channels) src.samples.push_back(samples[i]);
    return set_mic(card, mic, std::move(src));
}

int simcard_mic_silence(int card, int mic) { return set_mic(card, mic, Source{}); }

}  // extern "C"
