// The codec's routing rules: which microphone reaches which capture stream
// and which output, read from the control values. No other file of the
// simulated card routes by a control's name.
//
// Sources. DMIC0..DMIC7 and the headset microphone, each with its own test
// signal (signal_model.cpp).
//
// Decimators DEC0..DEC7. DECk's input:
//   - "TX DECk MUX" = "MSM_DMIC": the DMIC that "TX DMIC MUXk" selects
//     ("ZERO" and the SoundWire items carry nothing);
//   - "TX DECk MUX" = "SWR_MIC": what "TX SMIC MUXk" selects. "ADC1" is the
//     codec's analog ADC2, which carries the headset microphone while
//     "ADC2 MUX" is "INP2" and "ADC2_MIXER Switch" is on, scaled by
//     "ADC2 Volume"; the other items carry nothing;
//   - anything else: nothing.
// Gains: "TX_DECk Volume" (its first value) and "ADC2 Volume" scale by the
// dB their published scale gives (card_model.cpp): TX_DECk 84 and ADC2 12
// are 0 dB, a step 1 dB. What a client reads of the scale (amixer's dB) is
// what the card applies.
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
// Routes are read from the controls once per route epoch (any control
// write, control removal, card change, stream start or close) and kept in
// the card's RouteCache.
#include "signal/codec_routes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "model/card_model.h"

namespace simcard {
namespace {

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

// The linear gain control `name` sets by its published dB scale; a removed
// control, or one without a scale, is 0 dB.
double gain_of(Card &card, const std::string &name) {
    const Control *c = find_control(card, name);
    if (!c || c->values.empty() || !c->db_step) return 1.0;
    const double centi_db = c->db_min + static_cast<double>(c->values[0]) * c->db_step;
    return std::pow(10.0, centi_db / 100.0 / 20.0);
}

Tap decimator_input(Card &card, unsigned k) {
    const std::string n = std::to_string(k);
    Tap tap;
    const char *dec_mux = item(card, "TX DEC" + n + " MUX");
    if (is(dec_mux, "SWR_MIC")) {
        if (is(item(card, "TX SMIC MUX" + n), "ADC1") && is(item(card, "ADC2 MUX"), "INP2") &&
            value(card, "ADC2_MIXER Switch"))
            tap = {SIMCARD_HEADSET_MIC, gain_of(card, "ADC2 Volume")};
    } else if (is(dec_mux, "MSM_DMIC") || is(dec_mux, "")) {
        const char *dmic = item(card, "TX DMIC MUX" + n);
        if (std::strncmp(dmic, "DMIC", 4) == 0 && dmic[4] >= '0' && dmic[4] <= '7' && !dmic[5])
            tap = {dmic[4] - '0', 1.0};
    }
    if (tap.mic >= 0) tap.gain *= gain_of(card, "TX_DEC" + n + " Volume");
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

}  // namespace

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

}  // namespace simcard
