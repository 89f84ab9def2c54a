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
// the card rate, nearest frame). The loopback is rendered as the card's
// clock moves: with real time in paced mode, by simcard_advance in instant
// mode. Rendering catches up before any call changes the card, in whole
// periods, so a control change takes effect from the next period. Each
// output mixes its contributors on one timeline: a contributor that starts
// reaching an output starts at its current end.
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
constexpr unsigned kMaxChannels = 8;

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

int16_t saturate(double v) {
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

struct Tap {
    int mic = -1;  // -1: silence
    double gain = 0.0;
};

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

struct TxRoute {
    unsigned channels = 0;
    std::array<Tap, kMaxChannels> ch{};
};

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

int16_t tap_sample(Card &card, const Tap &tap, unsigned rate, uint64_t frame) {
    if (tap.mic < 0) return 0;
    return saturate(source_sample(card.signal.mics[static_cast<size_t>(tap.mic)], 0, rate,
                                  frame) *
                    tap.gain);
}

// What reaches one output from one source: the source channels summed.
struct Feed {
    bool reached = false;
    uint32_t channels = 0;  // bit c: source channel c
};
using Feeds = std::array<Feed, SIMCARD_OUTPUT_COUNT>;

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

bool running(State &st, int card, unsigned device, bool capture) {
    for (const auto &s : st.streams) {
        const simcard_stream &i = s->info;
        if (i.card == card && i.device == device && s->capture == capture && i.ready &&
            i.started && !i.closed)
            return true;
    }
    return false;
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

// Mixes `frames` frames of an interleaved source into every output it
// reaches; marks the others as no longer reached by this contributor.
void mix(State &st, Card &card, Contributor who, bool restart, const Feeds &feeds,
         const int16_t *src, unsigned channels, size_t frames) {
    const size_t limit = st.retain_limit / sizeof(int16_t);
    for (size_t o = 0; o < SIMCARD_OUTPUT_COUNT; ++o) {
        OutputRecording &rec = card.signal.outputs[o];
        if (!feeds[o].reached) {
            rec.reaching[who] = false;
            continue;
        }
        if (!rec.reaching[who] || restart) rec.cursor[who] = rec.frames.size();
        rec.reaching[who] = true;
        const size_t from = rec.cursor[who];
        rec.cursor[who] += frames;
        if (from >= limit) continue;
        const size_t n = std::min(frames, limit - from);
        if (rec.frames.size() < from + n) rec.frames.resize(from + n, 0);
        for (size_t i = 0; i < n; ++i) {
            int sum = 0;
            for (unsigned c = 0; c < channels; ++c)
                if (feeds[o].channels & (1u << c)) sum += src[i * channels + c];
            rec.frames[from + i] = saturate(static_cast<double>(rec.frames[from + i]) + sum);
        }
    }
}

bool any_reached(const Feeds &feeds) {
    return std::any_of(feeds.begin(), feeds.end(), [](const Feed &f) { return f.reached; });
}

void render_loopback(State &st, Card &card, int index, uint64_t until) {
    SignalState &sig = card.signal;
    if (until <= sig.loopback_frames) return;
    const TxRoute tx = tx_route(card);
    const Feeds feeds = loopback_feeds(st, card, index, tx.channels);
    if (!any_reached(feeds)) {
        for (OutputRecording &rec : sig.outputs) rec.reaching[kLoopback] = false;
        sig.loopback_frames = until;
        return;
    }
    std::vector<int16_t> chunk(size_t{kCardPeriod} * tx.channels);
    while (sig.loopback_frames < until) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kCardPeriod, until - sig.loopback_frames));
        for (size_t f = 0; f < n; ++f)
            for (unsigned c = 0; c < tx.channels; ++c)
                chunk[f * tx.channels + c] =
                    tap_sample(card, tx.ch[c], kCardRate, sig.loopback_frames + f);
        mix(st, card, kLoopback, false, feeds, chunk.data(), tx.channels, n);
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
        signal.mics[m].frequency_hz = kDefaultHz[m];
        signal.mics[m].amplitude = kDefaultAmplitude;
    }
    signal.loopback_frames = card_clock;
}

void render_routed_capture(Card &card, Stream &stream, uint8_t *out, unsigned frames) {
    const pcm_config &cfg = stream.info.config;
    TxRoute tx;  // no channels: silence
    if (value(card, "MultiMedia1 Mixer TX_CDC_DMA_TX_3")) tx = tx_route(card);
    for (unsigned f = 0; f < frames; ++f) {
        const uint64_t frame = stream.source_frame + f;
        for (unsigned c = 0; c < cfg.channels; ++c) {
            const int16_t v = c < tx.channels ? tap_sample(card, tx.ch[c], cfg.rate, frame) : 0;
            put_sample(out, cfg.format, v);
        }
    }
    stream.source_frame += frames;
}

void route_playback(State &st, Card &card, Stream &stream, const uint8_t *data,
                    unsigned frames) {
    const pcm_config &cfg = stream.info.config;
    if (stream.capture || stream.info.device != 0 || cfg.rate == 0) return;
    const unsigned channels = std::min(cfg.channels, kMaxChannels);
    const unsigned fb = frame_bytes(cfg);
    const uint64_t in_end = stream.routed_in + frames;
    const uint64_t out_end = in_end * kCardRate / cfg.rate;
    const size_t n = static_cast<size_t>(out_end - stream.routed_out);
    std::vector<int16_t> src(n * channels);
    for (size_t j = 0; j < n; ++j) {
        const uint64_t in = (stream.routed_out + j) * cfg.rate / kCardRate - stream.routed_in;
        const uint8_t *p = data + in * fb;
        for (unsigned c = 0; c < cfg.channels; ++c) {
            const int16_t v = get_sample(p, cfg.format);
            if (c < channels) src[j * channels + c] = v;
        }
    }
    const bool restart = card.signal.host_stream != &stream;
    card.signal.host_stream = &stream;
    mix(st, card, kHost, restart, host_feeds(card, channels), src.data(), channels, n);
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
    if (!(frequency_hz > 0.0) || !std::isfinite(frequency_hz) || !(amplitude >= 0.0) ||
        amplitude > 1.0)
        return -EINVAL;
    Source src;
    src.kind = SourceKind::tone;
    src.frequency_hz = frequency_hz;
    src.amplitude = amplitude;
    return set_mic(card, mic, std::move(src));
}

int simcard_mic_samples(int card, int mic, const int16_t *samples, size_t frames) {
    if (!samples || frames == 0) return -EINVAL;
    Source src;
    src.kind = SourceKind::samples;
    src.samples.assign(samples, samples + frames);
    src.channels = 1;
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

size_t simcard_output_frames(int card, int output) {
    if (output < 0 || output >= SIMCARD_OUTPUT_COUNT) return 0;
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, card);
    return c ? c->signal.outputs[static_cast<size_t>(output)].frames.size() : 0;
}

size_t simcard_output_data(int card, int output, size_t offset, int16_t *buf, size_t frames) {
    if (output < 0 || output >= SIMCARD_OUTPUT_COUNT || !buf) return 0;
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, card);
    if (!c) return 0;
    const std::vector<int16_t> &rec = c->signal.outputs[static_cast<size_t>(output)].frames;
    if (offset >= rec.size()) return 0;
    const size_t n = std::min(frames, rec.size() - offset);
    std::copy_n(rec.begin() + static_cast<std::ptrdiff_t>(offset), n, buf);
    return n;
}

int simcard_wait_output(int card, int output, size_t frames, int timeout_ms) {
    if (output < 0 || output >= SIMCARD_OUTPUT_COUNT) return -ETIMEDOUT;
    State &st = state();
    auto l = lock(st);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        Card *c = present_card(st, card);
        if (c && c->signal.outputs[static_cast<size_t>(output)].frames.size() >= frames) return 0;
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
