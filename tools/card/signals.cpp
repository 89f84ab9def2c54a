/*
 * Ties the card's default tones to readable microphone names, and works backwards from a recording
 * to the microphone heard. A table built once from the card serves the lookups, labels and
 * frequency matching. listen() measures a recording and matches its frequency against that table,
 * and heard_label() puts the result into words. Separately, read_gains() takes a snapshot of the
 * volume controls, from which capture_gain_db() computes a path's gain without asking the card
 * again.
 */
#include "card/signals.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "card/card.h"

namespace {

// Indexed by card::Mic: what the test cases call each microphone.
const char *const kRoles[card::kMicCount] = {
    nullptr, "main mic", "sec mic", "nsmic", nullptr, nullptr, nullptr, nullptr, "headset mic",
};

// The signals are the card's own default tones (without a simulated card,
// none: frequency 0, no level).
const MicSignal *signals() {
    // Built on the first call and then kept, so pointers handed out by mic_signal() stay valid,
    // but later changes to the card's defaults are not picked up.
    static const auto table = [] {
        std::array<MicSignal, card::kMicCount> t{};
        for (int m = 0; m < card::kMicCount; ++m) {
            double hz = 0, amplitude = 0;
            if (!card::mic_default_tone(m, &hz, &amplitude)) hz = amplitude = 0;
            // The amplitude is a fraction of full scale: 0.1 gives -20 dBFS, and 0 gives minus
            // infinity.
            t[m] = {kRoles[m], hz, 20 * std::log10(amplitude)};
        }
        return t;
    }();
    return table.data();
}

std::string hz_text(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, hz == std::floor(hz) ? "%.0f Hz" : "%.1f Hz", hz);
    return text;
}

constexpr int kDecZeroDb = 84;
constexpr int kAdcZeroDb = 12;

int value_or(const GainValues &values, const std::string &control, int zero_db) {
    // A missing control counts as its 0 dB value, so it adds nothing to the gain.
    const auto it = values.find(control);
    return it == values.end() ? zero_db : it->second;
}

}  // namespace

const MicSignal *mic_signal(int mic) {
    return mic >= 0 && mic < card::kMicCount ? &signals()[mic] : nullptr;
}

bool play_mic_signals(std::string *error) {
    for (int m = 0; m < card::kMicCount; ++m) {
        double hz = 0, amplitude = 0;
        const int rc = card::mic_default_tone(m, &hz, &amplitude) ? card::mic_tone(m, hz, amplitude)
                                                                   : -ENODEV;
        // Stops at the first refusal; microphones already set keep their tones.
        if (rc != 0) {
            *error = "the card refused the tone of " + card::mic_name(m) + " (" +
                     std::to_string(rc) + ")";
            return false;
        }
    }
    return true;
}

std::vector<std::string> mic_signal_list() {
    std::vector<std::string> list;
    for (int m = 0; m < card::kMicCount; ++m) {
        const MicSignal &s = signals()[m];
        std::string name = card::mic_name(m);
        if (s.role && name != s.role) name += std::string(" (") + s.role + ")";
        char level[32];
        std::snprintf(level, sizeof level, "%.0f dBFS", s.level_dbfs);
        list.push_back(name + " " + hz_text(s.frequency_hz) + " " + level);
    }
    return list;
}

std::string mic_label(int mic) {
    const MicSignal *s = mic_signal(mic);
    if (!s) return "no microphone";
    return (s->role ? std::string(s->role) : card::mic_name(mic)) + " (" + hz_text(s->frequency_hz) +
           ")";
}

int mic_by_frequency(double hz, double tolerance) {
    // The tolerance scales with each tone: 0.02 around 700 Hz accepts 686 to 714 Hz. Where ranges
    // overlap, the lowest index wins.
    for (int m = 0; m < card::kMicCount; ++m)
        if (std::fabs(hz - signals()[m].frequency_hz) <= tolerance * signals()[m].frequency_hz)
            return m;
    return -1;
}

Heard listen(const std::vector<int16_t> &samples, unsigned rate, double tolerance, double silence_dbfs) {
    Heard h;
    h.frames = samples.size();
    h.silence_dbfs = silence_dbfs;
    h.level = measure_level(samples);
    // silent() reads both the level and the limit, so they are set first. Silence leaves the
    // frequency at 0 and the microphone at -1.
    if (h.silent()) return h;
    h.frequency_hz = measure_frequency(samples, rate);
    h.mic = mic_by_frequency(h.frequency_hz, tolerance);
    return h;
}

std::string heard_label(const Heard &heard) {
    // Must precede the silent() test, which is also true for a zero peak.
    if (heard.level.peak == 0) return "nothing";
    if (heard.silent()) return "below the silence limit";
    if (heard.mic >= 0) return mic_label(heard.mic);
    // Rounding to tenths first lets hz_text() drop the decimal: 699.98 becomes "700 Hz", not
    // "700.0 Hz".
    return heard.frequency_hz > 0 ? hz_text(std::round(heard.frequency_hz * 10) / 10) : "noise";
}

GainValues read_gains() {
    GainValues values;
    int v = 0;
    for (unsigned dec = 0; dec < 8; ++dec) {
        const std::string name = "TX_DEC" + std::to_string(dec) + " Volume";
        if (card::control_value(name, &v)) values[name] = v;
    }
    if (card::control_value("ADC2 Volume", &v)) values["ADC2 Volume"] = v;
    return values;
}

double capture_gain_db(int mic, unsigned dec, const GainValues &values, std::string *how) {
    const std::string volume = "TX_DEC" + std::to_string(dec) + " Volume";
    const int v = value_or(values, volume, kDecZeroDb);
    double db = v - kDecZeroDb;
    *how = volume + " " + std::to_string(v);
    if (mic == card::kHeadsetMic) {
        const int adc = value_or(values, "ADC2 Volume", kAdcZeroDb);
        // With a decimator volume of 62 and an ADC2 volume of 20, the sum is -22 + 8 = -14 dB.
        db += adc - kAdcZeroDb;
        *how += ", ADC2 Volume " + std::to_string(adc);
    }
    return db;
}

std::string gain_text(double db) {
    char text[32];
    // Values that would round to zero become 0.0, so -0.04 prints "+0.0 dB" rather than "-0.0 dB".
    std::snprintf(text, sizeof text, "%+.1f dB", std::fabs(db) < 0.05 ? 0.0 : db);
    return text;
}
