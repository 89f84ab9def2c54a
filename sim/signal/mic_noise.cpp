// The microphones' optional noise floor: white Gaussian noise, a pure
// function of the microphone and the frame number, so it is the same
// however the frames are split into periods and reads.
#include "signal/mic_noise.h"

#include <cerrno>
#include <cmath>

#include "model/card_model.h"
#include "signal/mix.h"

namespace simcard {

uint64_t noise_key(int mic, unsigned kind) {
    return mix64(static_cast<uint64_t>(mic) + 1 + 1000ull * kind) << 1;
}

double gaussian(uint64_t key, uint64_t frame) {
    // Box-Muller from two uniforms of this frame.
    const uint64_t bits = mix64(key ^ frame);
    return std::sqrt(-2.0 * std::log(uniform01(bits))) * std::cos(6.283185307179586 * uniform01(mix64(bits)));
}

void add_mic_noise(const SignalState &signal, int mic, uint64_t first, size_t n, int16_t *out) {
    if (signal.mic_noise <= 0.0) return;
    const double scale = signal.mic_noise * 32768.0;
    const uint64_t key = noise_key(mic, kNoiseFloor);
    for (size_t i = 0; i < n; ++i) {
        const double v = out[i] + scale * gaussian(key, first + i);
        out[i] = static_cast<int16_t>(v >= 32767.0 ? 32767 : v <= -32768.0 ? -32768 : std::lround(v));
    }
}

}  // namespace simcard

using namespace simcard;

extern "C" int simcard_mic_noise(int card, double rms_dbfs) {
    if (std::isnan(rms_dbfs) || rms_dbfs > 0.0) return -EINVAL;
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, card);
    if (!c) return -EINVAL;
    c->signal.mic_noise = std::isinf(rms_dbfs) ? 0.0 : std::pow(10.0, rms_dbfs / 20.0);
    return 0;
}
