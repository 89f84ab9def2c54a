// Signal routing model of the simulated card: which microphone reaches which
// capture stream and which output, read from the control values.
//
// Sources. DMIC0..DMIC7 and the headset microphone, each with its own test
// signal (simcard_mic_*; by default distinct tones at -20 dBFS).
//
// Decimators DEC0..DEC7. DECk's input:
//   - "TX DECk MUX" = "MSM_DMIC": the DMIC that "TX DMIC MUXk" selects
//     ("ZERO" and the SoundWire items carry nothing);
//   - "TX DECk MUX" = "SWR_MIC": what "TX SMIC MUXk" selects. "ADC1" is the
//     codec's analog ADC2, which carries the headset microphone while
//     "ADC2 MUX" is "INP2" and "ADC2_MIXER Switch" is on, scaled by
//     "ADC2 Volume"; the other items carry nothing;
//   - anything else: nothing.
// Gains, plain dB laws: "TX_DECk Volume" v gives (v - 84) dB (its first
// value; 84 is the default, 0 dB); "ADC2 Volume" v gives (v - 12) dB.
//
// Capture interface TX_CDC_DMA_TX_3: as many channels as
// "TX_CDC_DMA_TX_3 Channels" selects; channel i is the i-th decimator, in
// DEC order, whose "TX_AIF1_CAP Mixer DECk" is on (silent if fewer are on).
//
// Capture device 0 (MultiMedia1), while routed (the default): the
// interface's channels while "MultiMedia1 Mixer TX_CDC_DMA_TX_3" is on,
// stream channel c from interface channel c (extra stream channels silent),
// otherwise silence. Microphones are sampled at the stream's rate.
//
// Outputs: top and bottom speaker amplifiers, headphone left and right,
// receiver. Paths carry a source (host playback on device 0, or the
// interface through the card-internal loopback) with some channels; a mono
// source feeds every channel of a path.
//   - Speaker path (TERT_MI2S_RX): I2S channel 0 drives the top amplifier,
//     channel 1 the bottom one; "TFA_CHIP_SELECTOR" enables them (0 both,
//     1 top, 2 bottom). It carries playback device 0 while
//     "TERT_MI2S_RX Audio Mixer MultiMedia1" is on, and the interface while
//     "TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3" and
//     "TERT_MI2S_RX_DL_HL Switch" are on and hostless capture 31 and
//     playback 40 run (opened, started, not closed).
//   - Headphone path (RX_CDC_DMA_RX_0, "RX_CDC_DMA_RX_0 Channels" wide): it
//     carries playback device 0 while "RX_CDC_DMA_RX_0 Audio Mixer
//     MultiMedia1" is on, and the interface while "RX_CDC_DMA_RX_0 Port
//     Mixer TX_CDC_DMA_TX_3" and "RX_CDC_DMA_RX_0_DL_HL Switch" are on and
//     hostless capture 31 and playback 30 run. "RX_MACRO RXp MUX" =
//     "AIF1_PB" makes port RXp its channel p; "RX INT0_1 MIX1 INP0/INP1"
//     sum ports into the left interpolator, "RX INT1_1 MIX1 INP0/INP1" into
//     the right; "HPHL_RDAC Switch" / "HPHR_RDAC Switch" connect them.
//   - Receiver: playback device 0 while neither audio mixer above routes
//     MultiMedia1 elsewhere (the receiver test cases switch no control).
//   Nothing else (compander, DEM muxes, channel counts of the speaker path)
//   changes the signal.
//
// Time. Host playback reaches the outputs as it is written (resampled to
// the card rate, nearest frame), with the routes of the moment it is
// written. The loopback is rendered as the card's clock moves: with real
// time in paced mode, by simcard_advance in instant mode. Rendering catches
// up before any call changes the card, in whole periods, so a control
// change takes effect from the next period. Each output mixes its
// contributors on one timeline: a contributor that starts reaching an
// output starts at its current end. An output keeps the most recent
// frames of its timeline (simcard_set_output_window).
//
// Cost. Routes are read from the controls once per route epoch (any
// control write, control removal, card change, stream start or close) and
// kept in the card's RouteCache; signals are rendered and mixed a block of
// at most one period at a time.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "state.h"

namespace simcard {
namespace {

const char *const kMicNames[SIMCARD_MIC_COUNT] = {"DMIC0", "DMIC1", "DMIC2", "DMIC3", "DMIC4",
                                                  "DMIC5", "DMIC6", "DMIC7", "headset mic"};
const char *const kOutputNames[SIMCARD_OUTPUT_COUNT] = {
    "top speaker", "bottom speaker", "headphone left", "headphone right", "receiver"};
const double kDefaultHz[SIMCARD_MIC_COUNT] = {400,  700,  1300, 1900, 3100,
                                              3700, 4300, 4900, 2500};
constexpr double kDefaultAmplitude = 0.1;

// A removed control reads as off, its first item, or its default gain.
int value(Card &card, const std::string &name, int fallback = 0) {
    Control *c = find_control(card, name);
    return c && !c->values.empty() ? c->values[0] : fallback;
}

const char *item(Card &card, const std::string &name) {
    Control *c = find_control(card, name);
    if (!c || c->type != MIXER_CTL_TYPE_ENUM) return "";
    return c->items[static_cast<size_t>(c->values[0])].c_str();
}

bool is(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

double gain_db(int db) { return std::pow(10.0, db / 20.0); }

// Clamped, then rounded half away from zero (lround).
int16_t saturate(double v) {
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(v >= 0.0 ? static_cast<int>(v + 0.5)
                                         : -static_cast<int>(0.5 - v));
}

Tap decimator_input(Card &card, unsigned k) {
    const std::string n = std::to_string(k);
    Tap tap;
    const char *dec_mux = item(card, "TX DEC" + n + " MUX");
    if (is(dec_mux, "SWR_MIC")) {
        if (is(item(card, "TX SMIC MUX" + n), "ADC1") && is(item(card, "ADC2 MUX"), "INP2") &&
            value(card, "ADC2_MIXER Switch"))
            tap = {SIMCARD_HEADSET_MIC, gain_db(value(card, "ADC2 Volume", 12) - 12)};
    } else if (is(dec_mux, "MSM_DMIC") || is(dec_mux, "")) {
        const char *dmic = item(card, "TX DMIC MUX" + n);
        if (std::strncmp(dmic, "DMIC", 4) == 0 && dmic[4] >= '0' && dmic[4] <= '7' && !dmic[5])
            tap = {dmic[4] - '0', 1.0};
    }
    if (tap.mic >= 0) tap.gain *= gain_db(value(card, "TX_DEC" + n + " Volume", 84) - 84);
    return tap;
}

TxRoute tx_route(Card &card) {
    TxRoute r;
    r.channels = std::min<unsigned>(
        kMaxChannels, static_cast<unsigned>(value(card, "TX_CDC_DMA_TX_3 Channels")) + 1);
    unsigned next = 0;
    for (unsigned k = 0; k < kMaxChannels && next < r.channels; ++k)
        if (value(card, "TX_AIF1_CAP Mixer DEC" + std::to_string(k)))
            r.ch[next++] = decimator_input(card, k);
    return r;
}

// `n` frames of a decimator's input from frame `first`, at `rate`.
void render_tap(const Card &card, const Tap &tap, unsigned rate, uint64_t first, size_t n,
                int16_t *out) {
    if (tap.mic < 0) {
        std::memset(out, 0, n * sizeof *out);
        return;
    }
    render_source(card.signal.mics[static_cast<size_t>(tap.mic)], 0, rate, first, n, out);
    if (tap.gain != 1.0)
        for (size_t i = 0; i < n; ++i) out[i] = saturate(out[i] * tap.gain);
}

// Source channel carried on channel j of a path; -1 for silence.
int path_channel(unsigned j, unsigned source_channels) {
    if (j < source_channels) return static_cast<int>(j);
    return source_channels == 1 ? 0 : -1;
}

void reach(Feed &feed, int channel) {
    feed.reached = true;
    if (channel >= 0) feed.channels |= 1u << channel;
}

void speaker_feeds(Card &card, unsigned source_channels, Feeds &f) {
    const int selector = value(card, "TFA_CHIP_SELECTOR");
    if (selector == 0 || selector == 1)
        reach(f[SIMCARD_SPEAKER_TOP], path_channel(0, source_channels));
    if (selector == 0 || selector == 2)
        reach(f[SIMCARD_SPEAKER_BOTTOM], path_channel(1, source_channels));
}

void headphone_feeds(Card &card, unsigned source_channels, Feeds &f) {
    const unsigned rx_channels =
        static_cast<unsigned>(value(card, "RX_CDC_DMA_RX_0 Channels")) + 1;
    constexpr int kUnconnected = -2;
    int port[3];
    for (unsigned p = 0; p < 3; ++p) {
        const bool on = is(item(card, "RX_MACRO RX" + std::to_string(p) + " MUX"), "AIF1_PB") &&
                        p < rx_channels;
        port[p] = on ? path_channel(p, source_channels) : kUnconnected;
    }
    const struct {
        const char *interpolator;
        const char *dac;
        simcard_output output;
    } sides[] = {{"RX INT0_1 MIX1 ", "HPHL_RDAC Switch", SIMCARD_HEADPHONE_LEFT},
                 {"RX INT1_1 MIX1 ", "HPHR_RDAC Switch", SIMCARD_HEADPHONE_RIGHT}};
    for (const auto &side : sides) {
        if (!value(card, side.dac)) continue;
        for (const char *input : {"INP0", "INP1"}) {
            const char *sel = item(card, std::string(side.interpolator) + input);
            if (std::strncmp(sel, "RX", 2) != 0 || sel[2] < '0' || sel[2] > '2' || sel[3]) continue;
            const int p = port[sel[2] - '0'];
            if (p != kUnconnected) reach(f[side.output], p);
        }
    }
}

// Opened, started and not closed.
bool running(const State &st, int card, unsigned device, bool capture) {
    const DeviceCount *c = find_device_count(st, card, device, capture);
    return c && c->running > 0;
}

Feeds host_feeds(Card &card, unsigned channels) {
    Feeds f{};
    const bool speaker = value(card, "TERT_MI2S_RX Audio Mixer MultiMedia1") != 0;
    const bool headphone = value(card, "RX_CDC_DMA_RX_0 Audio Mixer MultiMedia1") != 0;
    if (speaker) speaker_feeds(card, channels, f);
    if (headphone) headphone_feeds(card, channels, f);
    if (!speaker && !headphone) reach(f[SIMCARD_RECEIVER], 0);
    return f;
}

Feeds loopback_feeds(State &st, Card &card, int index, unsigned channels) {
    Feeds f{};
    const bool capture = running(st, index, 31, true);
    if (capture && value(card, "TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3") &&
        value(card, "TERT_MI2S_RX_DL_HL Switch") && running(st, index, 40, false))
        speaker_feeds(card, channels, f);
    if (capture && value(card, "RX_CDC_DMA_RX_0 Port Mixer TX_CDC_DMA_TX_3") &&
        value(card, "RX_CDC_DMA_RX_0_DL_HL Switch") && running(st, index, 30, false))
        headphone_feeds(card, channels, f);
    return f;
}

// The capture side and the loopback of card `index`, read again once the
// epoch has moved.
const RouteCache &routes(State &st, Card &card, int index) {
    RouteCache &r = card.signal.routes;
    if (r.epoch != st.route_epoch) {
        r.epoch = st.route_epoch;
        r.capture_routed = value(card, "MultiMedia1 Mixer TX_CDC_DMA_TX_3") != 0;
        r.tx = tx_route(card);
        r.loopback = loopback_feeds(st, card, index, r.tx.channels);
    }
    return r;
}

const Feeds &host_routes(State &st, Card &card, unsigned channels) {
    RouteCache &r = card.signal.routes;
    if (r.host_epoch != st.route_epoch || r.host_channels != channels) {
        r.host_epoch = st.route_epoch;
        r.host_channels = channels;
        r.host = host_feeds(card, channels);
    }
    return r.host;
}

size_t window_frames(const State &st) {
    return std::min(st.output_window, st.retain_limit / sizeof(int16_t));
}

// Zeroes ring slots of timeline frames [from, to), to - from < ring size.
void zero_slots(OutputRecording &rec, uint64_t from, uint64_t to) {
    const size_t cap = rec.ring.size();
    size_t at = static_cast<size_t>(from % cap), left = static_cast<size_t>(to - from);
    while (left > 0) {
        const size_t n = std::min(left, cap - at);
        std::memset(rec.ring.data() + at, 0, n * sizeof(int16_t));
        left -= n;
        at = 0;
    }
}

// Extends the timeline with silence up to `end`; the oldest frames fall out
// of the ring. The ring is allocated (and touched) whole at the first
// frame, so the output's memory does not grow afterwards.
void extend(const State &st, OutputRecording &rec, uint64_t end) {
    if (end <= rec.total) return;
    if (rec.ring.empty() && window_frames(st) > 0) rec.ring.assign(window_frames(st), 0);
    const size_t cap = rec.ring.size();
    if (cap > 0) {
        const uint64_t added = end - rec.total;
        if (added >= cap)
            std::fill(rec.ring.begin(), rec.ring.end(), int16_t{0});
        else
            zero_slots(rec, rec.total, end);
        rec.held = std::min<uint64_t>(cap, rec.held + added);
    }
    rec.total = end;
}

// Mixes `frames` (at most one period) of a planar source into every output
// it reaches; marks the others as no longer reached by this contributor.
void mix(const State &st, Card &card, Contributor who, bool restart, const Feeds &feeds,
         const int16_t *planar, unsigned channels, size_t frames) {
    int32_t *mono = card.signal.mono.data();
    for (size_t o = 0; o < SIMCARD_OUTPUT_COUNT; ++o) {
        OutputRecording &rec = card.signal.outputs[o];
        if (!feeds[o].reached) {
            rec.reaching[who] = false;
            continue;
        }
        if (!rec.reaching[who] || restart) rec.cursor[who] = rec.total;
        rec.reaching[who] = true;
        const uint64_t from = rec.cursor[who];
        rec.cursor[who] += frames;
        extend(st, rec, from + frames);
        const uint32_t mask = feeds[o].channels & ((1u << channels) - 1);
        const uint64_t first_held = rec.total - rec.held;
        const size_t skip =
            from < first_held ? static_cast<size_t>(std::min<uint64_t>(frames, first_held - from)) : 0;
        if (mask == 0 || skip == frames) continue;
        // One source channel is added as it is; several are summed first.
        const int16_t *single = nullptr;
        if ((mask & (mask - 1)) == 0) {
            unsigned c = 0;
            while (!(mask & (1u << c))) ++c;
            single = planar + size_t{c} * kCardPeriod;
        } else {
            std::memset(mono, 0, frames * sizeof *mono);
            for (unsigned c = 0; c < channels; ++c) {
                if (!(mask & (1u << c))) continue;
                const int16_t *in = planar + size_t{c} * kCardPeriod;
                for (size_t i = skip; i < frames; ++i) mono[i] += in[i];
            }
        }
        const size_t cap = rec.ring.size();
        size_t at = static_cast<size_t>((from + skip) % cap);
        for (size_t i = skip; i < frames;) {
            // A contiguous stretch of the ring.
            const size_t n = frames - i < cap - at ? frames - i : cap - at;
            int16_t *to = rec.ring.data() + at;
            for (size_t k = 0; k < n; ++k) {
                const int32_t v = to[k] + (single ? single[i + k] : mono[i + k]);
                to[k] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
            }
            i += n;
            at = 0;
        }
    }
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
    while (sig.loopback_frames < until) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kCardPeriod, until - sig.loopback_frames));
        for (unsigned c = 0; c < r.tx.channels; ++c)
            if (used & (1u << c))
                render_tap(card, r.tx.ch[c], kCardRate, sig.loopback_frames, n,
                           planar + size_t{c} * kCardPeriod);
        mix(st, card, kLoopback, false, r.loopback, planar, r.tx.channels, n);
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

// Keeps the most recent frames that fit a ring of `cap` frames.
void relayout(OutputRecording &rec, size_t cap) {
    if (rec.ring.empty() || rec.ring.size() == cap) return;
    const uint64_t keep = std::min<uint64_t>(rec.held, cap);
    std::vector<int16_t> ring(cap, 0);
    for (uint64_t k = rec.total - keep; k < rec.total; ++k)
        ring[static_cast<size_t>(k % cap)] = rec.ring[static_cast<size_t>(k % rec.ring.size())];
    rec.ring = std::move(ring);
    rec.held = keep;
}

}  // namespace

void init_signal(SignalState &signal, uint64_t card_clock) {
    signal = SignalState{};
    for (size_t m = 0; m < SIMCARD_MIC_COUNT; ++m) {
        signal.mics[m].kind = SourceKind::tone;
        signal.mics[m].frequency_hz = kDefaultHz[m];
        signal.mics[m].amplitude = kDefaultAmplitude;
    }
    signal.loopback_frames = card_clock;
    signal.planar.assign(size_t{kMaxChannels} * kCardPeriod, 0);
    signal.mono.assign(kCardPeriod, 0);
}

void render_routed_capture(State &st, Card &card, Stream &stream, uint8_t *out,
                           unsigned frames) {
    const pcm_config &cfg = stream.info.config;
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
        for (unsigned done = 0; done < frames;) {
            const unsigned n = std::min(frames - done, kCardPeriod);
            for (unsigned c = 0; c < cfg.channels; ++c) {
                const bool heard = c < carried && r.tx.ch[c].mic >= 0;
                if (heard) render_tap(card, r.tx.ch[c], cfg.rate, stream.source_frame + done, n, block);
                store_channel(out + size_t{done} * fb + c * sample, fb, cfg.format,
                              heard ? block : nullptr, n);
            }
            done += n;
        }
    }
    stream.source_frame += frames;
}

void route_playback(State &st, Card &card, Stream &stream, const uint8_t *data,
                    unsigned frames) {
    const pcm_config &cfg = stream.info.config;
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
        mix(st, card, kHost, restart, feeds, planar, channels, n);
        restart = false;
        out += n;
    }
    stream.routed_in = in_end;
    stream.routed_out = out_end;
}

void signal_catch_up(State &st) {
    if (st.speed > 0.0) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - st.clock_anchor).count();
        const auto periods = static_cast<uint64_t>(std::max(0.0, elapsed) * kCardRate * st.speed /
                                                   kCardPeriod);
        st.card_clock = std::max(st.card_clock, st.clock_anchor_frames + periods * kCardPeriod);
    }
    for (int i = 0; i < SIMCARD_MAX_CARDS; ++i)
        if (Card *card = present_card(st, i)) render_loopback(st, *card, i, st.card_clock);
}

void signal_set_speed(State &st, double) {
    st.clock_anchor = Clock::now();
    st.clock_anchor_frames = st.card_clock;
}

void resize_output_rings(State &st) {
    const size_t cap = window_frames(st);
    for (Slot &slot : st.slots)
        for (OutputRecording &rec : slot.card.signal.outputs) {
            if (cap == 0) {
                rec.ring.clear();
                rec.ring.shrink_to_fit();
                rec.held = 0;
            } else {
                relayout(rec, cap);
            }
        }
}

size_t output_ring_bytes(State &st) {
    size_t bytes = 0;
    for (Slot &slot : st.slots)
        for (const OutputRecording &rec : slot.card.signal.outputs)
            bytes += rec.ring.size() * sizeof(int16_t);
    return bytes;
}

}  // namespace simcard

using namespace simcard;

extern "C" {

const char *simcard_mic_name(int mic) {
    return mic >= 0 && mic < SIMCARD_MIC_COUNT ? kMicNames[mic] : nullptr;
}

const char *simcard_output_name(int output) {
    return output >= 0 && output < SIMCARD_OUTPUT_COUNT ? kOutputNames[output] : nullptr;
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

void simcard_advance(unsigned int frames) {
    State &st = state();
    auto l = lock(st);
    st.card_clock += frames;
    st.clock_anchor_frames += frames;
    signal_catch_up(st);
    st.cv.notify_all();
}

namespace {

const OutputRecording *recording(State &st, int card, int output) {
    if (output < 0 || output >= SIMCARD_OUTPUT_COUNT) return nullptr;
    Card *c = present_card(st, card);
    return c ? &c->signal.outputs[static_cast<size_t>(output)] : nullptr;
}

}  // namespace

size_t simcard_output_frames(int card, int output) {
    State &st = state();
    auto l = lock(st);
    const OutputRecording *rec = recording(st, card, output);
    return rec ? static_cast<size_t>(rec->total) : 0;
}

size_t simcard_output_first(int card, int output) {
    State &st = state();
    auto l = lock(st);
    const OutputRecording *rec = recording(st, card, output);
    return rec ? static_cast<size_t>(rec->total - rec->held) : 0;
}

size_t simcard_output_data(int card, int output, size_t offset, int16_t *buf, size_t frames) {
    if (!buf) return 0;
    State &st = state();
    auto l = lock(st);
    const OutputRecording *rec = recording(st, card, output);
    if (!rec || offset < rec->total - rec->held || offset >= rec->total) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, rec->total - offset));
    const size_t cap = rec->ring.size();
    for (size_t done = 0; done < n;) {
        const size_t at = static_cast<size_t>((offset + done) % cap);
        const size_t take = std::min(n - done, cap - at);
        std::memcpy(buf + done, rec->ring.data() + at, take * sizeof(int16_t));
        done += take;
    }
    return n;
}

void simcard_set_output_window(size_t frames) {
    State &st = state();
    auto l = lock(st);
    st.output_window = frames;
    resize_output_rings(st);
}

int simcard_wait_output(int card, int output, size_t frames, int timeout_ms) {
    if (output < 0 || output >= SIMCARD_OUTPUT_COUNT) return -ETIMEDOUT;
    State &st = state();
    auto l = lock(st);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        const OutputRecording *rec = recording(st, card, output);
        if (rec && rec->total >= frames) return 0;
        if (Clock::now() >= deadline) return -ETIMEDOUT;
        auto wake = deadline;
        if (st.speed > 0.0) {
            // When the clock reaches its next period.
            const double seconds = static_cast<double>(st.card_clock + kCardPeriod -
                                                       st.clock_anchor_frames) /
                                   (kCardRate * st.speed);
            wake = std::min(wake, st.clock_anchor + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(
                                                            std::min(seconds, 3600.0))));
        }
        st.cv.wait_until(l, wake);
        signal_catch_up(st);
    }
}

}  // extern "C"
