// The microphones' optional noise floor: white Gaussian noise, a pure
// function of the microphone and the frame number, so it is the same
// however the frames are split into periods and reads.
#include "signal/mic_noise.h"

#include <cerrno>
#include <cmath>

#include "model/card_model.h"

namespace simcard {
namespace {

uint64_t mix(uint64_t x) {
    // splitmix64's finaliser.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Uniform in (0, 1].
double uniform(uint64_t bits) { return (static_cast<double>(bits >> 11) + 1.0) / 9007199254740992.0; }

}  // namespace

void add_mic_noise(const SignalState &signal, int mic, uint64_t first, size_t n, int16_t *out) {
    if (signal.mic_noise <= 0.0) return;
    const double scale = signal.mic_noise * 32768.0;
    const uint64_t seed = mix(static_cast<uint64_t>(mic) + 1) << 1;
    for (size_t i = 0; i < n; ++i) {
        // Box-Muller from two uniforms of this frame.
        const uint64_t key = mix(seed ^ (first + i));
        const double g = std::sqrt(-2.0 * std::log(uniform(key))) * std::cos(6.283185307179586 * uniform(mix(key)));
        const double v = out[i] + scale * g;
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
