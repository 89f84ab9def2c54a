// The speaker path's settable frequency response: a linear-phase FIR filter
// designed by frequency sampling from the gains asked for, run on host
// playback as it reaches the top and the bottom speaker.
#include "signal/speaker_response.h"

#include <cerrno>
#include <cmath>
#include <vector>

#include "model/card_model.h"

namespace simcard {
namespace {

constexpr size_t kTaps = 511;
constexpr size_t kMiddle = (kTaps - 1) / 2;

// Which history a speaker output uses, or -1.
int speaker_index(size_t output) {
    if (output == SIMCARD_SPEAKER_TOP) return 0;
    if (output == SIMCARD_SPEAKER_BOTTOM) return 1;
    return -1;
}

// The gain in dB at `hz`: straight over log frequency between points.
double gain_db(const double *hz, const double *db, size_t points, double f) {
    if (f <= hz[0]) return db[0];
    for (size_t i = 1; i < points; ++i)
        if (f <= hz[i]) {
            const double t = std::log(f / hz[i - 1]) / std::log(hz[i] / hz[i - 1]);
            return db[i - 1] + t * (db[i] - db[i - 1]);
        }
    return db[points - 1];
}

// h[n] = (H0 + 2·Σ Hk·cos(2πk(n - M)/N)) / N: a real, symmetric filter
// whose gain at each frequency k·rate/N is Hk.
std::vector<double> design(const double *hz, const double *db, size_t points) {
    std::vector<double> gains(kMiddle + 1);
    for (size_t k = 0; k <= kMiddle; ++k)
        gains[k] = std::pow(10.0, gain_db(hz, db, points, static_cast<double>(k) * kCardRate / kTaps) / 20.0);
    std::vector<double> taps(kTaps);
    for (size_t n = 0; n < kTaps; ++n) {
        double sum = gains[0];
        const double offset = static_cast<double>(n) - static_cast<double>(kMiddle);
        for (size_t k = 1; k <= kMiddle; ++k)
            sum += 2.0 * gains[k] * std::cos(6.283185307179586 * static_cast<double>(k) * offset / kTaps);
        taps[n] = sum / kTaps;
    }
    return taps;
}

}  // namespace

bool speaker_shaped(const SignalState &signal, size_t output) {
    return !signal.speaker.taps.empty() && speaker_index(output) >= 0;
}

void shape_speaker(SignalState &signal, size_t output, bool fresh, const int16_t *single, int32_t *mono,
                   size_t frames) {
    std::vector<int32_t> &history = signal.speaker.history[static_cast<size_t>(speaker_index(output))];
    if (fresh || history.size() != kTaps - 1) history.assign(kTaps - 1, 0);
    const std::vector<double> &taps = signal.speaker.taps;
    // The inputs, after the history: x[kTaps - 1 + i] is frame i.
    std::vector<int32_t> x(history);
    for (size_t i = 0; i < frames; ++i) x.push_back(single ? single[i] : mono[i]);
    for (size_t i = 0; i < frames; ++i) {
        double y = 0.0;
        const int32_t *in = x.data() + i;  // in[kTaps - 1] is frame i
        for (size_t k = 0; k < kTaps; ++k) y += taps[k] * in[kTaps - 1 - k];
        mono[i] = static_cast<int32_t>(std::lround(y));
    }
    history.assign(x.end() - static_cast<std::ptrdiff_t>(kTaps - 1), x.end());
}

}  // namespace simcard

using namespace simcard;

extern "C" int simcard_speaker_response(int card, const double *hz, const double *db, size_t points) {
    if (points > 0 && (!hz || !db)) return -EINVAL;
    for (size_t i = 0; i < points; ++i)
        if (!(hz[i] > 0.0) || !std::isfinite(hz[i]) || (i > 0 && !(hz[i] > hz[i - 1])) ||
            !(std::fabs(db[i]) <= 60.0))
            return -EINVAL;
    std::vector<double> taps = points ? design(hz, db, points) : std::vector<double>{};
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, card);
    if (!c) return -EINVAL;
    c->signal.speaker.taps = std::move(taps);
    for (auto &h : c->signal.speaker.history) h.clear();
    return 0;
}
