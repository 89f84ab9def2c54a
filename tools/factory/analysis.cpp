#include "factory/analysis.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace factory {
namespace analysis {
namespace {

using Complex = std::complex<double>;

// Half the width of the Blackman-Harris main lobe, in bins, and one more
// for a tone between bins.
constexpr size_t kLobe = 5;
constexpr double kBandLow = 20, kBandHigh = 20000;
constexpr int kLastHarmonic = 10;

// KissFFT's real transforms, one configuration per length and direction,
// made once per thread and kept: making one computes its twiddles, and a
// configuration holds the scratch buffer a transform writes, so threads
// must not share it. KissFFT works in float (Debian's and the vendor
// tree's build alike): a factory run's levels and ratios stay within
// 0.002 dB of a double-precision transform's, THD near -100 dB included.
class Transforms {
public:
    static Transforms &get() {
        thread_local Transforms transforms;
        return transforms;
    }
    void forward(const std::vector<double> &in, std::vector<Complex> &out) {
        in_.assign(in.begin(), in.end());
        spectrum_.resize(in.size() / 2 + 1);
        kiss_fftr(config(in.size(), false), in_.data(), spectrum_.data());
        for (size_t k = 0; k < spectrum_.size(); ++k) out[k] = {spectrum_[k].r, spectrum_[k].i};
    }
    // Unscaled: out[m] = Σ_k in[k]·e^{2πikm/n} over the whole spectrum.
    void inverse(const std::vector<Complex> &in, std::vector<double> &out) {
        spectrum_.resize(in.size());
        for (size_t k = 0; k < in.size(); ++k)
            spectrum_[k] = {static_cast<float>(in[k].real()), static_cast<float>(in[k].imag())};
        in_.resize(out.size());
        kiss_fftri(config(out.size(), true), spectrum_.data(), in_.data());
        out.assign(in_.begin(), in_.end());
    }

private:
    struct Free {
        void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
    };
    using Config = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, Free>;
    kiss_fftr_cfg config(size_t n, bool inverse) {
        Config &c = configs_[{n, inverse}];
        if (!c) c.reset(kiss_fftr_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr));
        return c.get();
    }
    std::map<std::pair<size_t, bool>, Config> configs_;
    std::vector<float> in_;               // the time samples, as KissFFT takes them
    std::vector<kiss_fft_cpx> spectrum_;  // the bins, likewise
};

// Sample i of the 4-term Blackman-Harris window of length n.
double blackman_harris(size_t i, size_t n) {
    const double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    // Divided by n, not n - 1: the periodic form that suits a DFT. The sample at i = 0 is 0.00006,
    // the one at n/2 is 1.
    const double x = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
    return a0 - a1 * std::cos(x) + a2 * std::cos(2 * x) - a3 * std::cos(3 * x);
}

// The window of each length the analysis uses (the transforms' powers of
// two, the phase sums' lengths), made once each.
const std::vector<double> &window(size_t n) {
    static std::mutex mutex;
    static std::map<size_t, std::vector<double>> windows;
    std::lock_guard<std::mutex> lock(mutex);
    // A map's elements stay where they are as others are inserted, so the reference returned
    // outlives the lock.
    std::vector<double> &w = windows[n];
    if (w.empty()) {
        w.resize(n);
        for (size_t i = 0; i < n; ++i) w[i] = blackman_harris(i, n);
    }
    return w;
}

// 5000 samples under a cap of 32768 give 4096; an n or cap of 0 gives 1.
size_t power_of_two_within(size_t n, size_t cap) {
    size_t size = 1;
    while (size * 2 <= std::min(n, cap)) size *= 2;
    return size;
}

// The windowed transform of the `size` samples from the middle of `x`.
std::vector<Complex> windowed_transform(const std::vector<double> &x, size_t size,
                                        double *coherent_gain, double *enbw) {
    const std::vector<double> &w = window(size);
    const size_t start = (x.size() - size) / 2;
    std::vector<double> in(size);
    double mean = 0;
    for (size_t i = 0; i < size; ++i) mean += x[start + i];
    mean /= size;
    double sum = 0, sum_sq = 0;
    for (size_t i = 0; i < size; ++i) {
        in[i] = (x[start + i] - mean) * w[i];
        sum += w[i];
        sum_sq += w[i] * w[i];
    }
    std::vector<Complex> out(size / 2 + 1);
    Transforms::get().forward(in, out);
    *coherent_gain = sum;
    *enbw = size * sum_sq / (sum * sum);
    return out;
}

// -180 becomes 180, so opposite phase has a single value.
double wrap_degrees(double deg) {
    while (deg > 180) deg -= 360;
    while (deg <= -180) deg += 360;
    return deg;
}

}  // namespace

// Tiny positive powers are lifted as well: 1e-30 would be -300 dB and reads -200.
double power_db(double power) { return power > 0 ? std::max(kFloorDb, 10 * std::log10(power)) : kFloorDb; }
double amplitude_db(double magnitude) {
    return magnitude > 0 ? std::max(kFloorDb, 20 * std::log10(magnitude)) : kFloorDb;
}

std::vector<double> to_unit(const std::vector<int16_t> &samples) {
    std::vector<double> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) out[i] = samples[i] / 32768.0;
    return out;
}

double Spectrum::power(size_t lo, size_t hi) const {
    if (magnitude.empty()) return 0;
    // Only the upper end is clamped. A `lo` past the last bin leaves the loop empty and gives 0.
    hi = std::min(hi, magnitude.size() - 1);
    double sum = 0;
    for (size_t k = lo; k <= hi; ++k) sum += magnitude[k] * magnitude[k];
    // The window spreads a tone of peak A over bins whose squares add up to A²·enbw; the division
    // undoes that.
    return sum / enbw;
}

size_t Spectrum::bin_of(double hz) const {
    if (magnitude.empty() || hz <= 0) return 0;
    // At 48000 Hz and 32768 samples a bin is 1.465 Hz wide, so 1000 Hz (682.67 bins) is bin 683.
    return std::min(magnitude.size() - 1, static_cast<size_t>(std::lround(hz / bin_hz())));
}

double Spectrum::band_power(double lo_hz, double hi_hz) const {
    if (magnitude.empty() || hi_hz < lo_hz) return 0;
    return power(bin_of(lo_hz), bin_of(hi_hz));
}

double Spectrum::tone_power(double hz) const {
    const size_t k = bin_of(hz);
    // The lower edge stops at 0, as the unsigned subtraction would wrap for a tone in the first
    // bins; power() clamps the upper one.
    return power(k > kLobe ? k - kLobe : 0, k + kLobe);
}

Spectrum spectrum(const std::vector<double> &samples, unsigned rate, size_t max_size) {
    Spectrum s;
    s.rate = rate;
    if (samples.size() < 2 || rate == 0) return s;
    s.size = power_of_two_within(samples.size(), std::max<size_t>(2, max_size));
    double gain = 1;
    const std::vector<Complex> x = windowed_transform(samples, s.size, &gain, &s.enbw);
    s.magnitude.resize(x.size());
    // A sine of peak A at a bin gives |X| = A·gain/2 there.
    for (size_t k = 0; k < x.size(); ++k) s.magnitude[k] = 2 * std::abs(x[k]) / gain;
    return s;
}

Spectrum spectrum(const std::vector<int16_t> &samples, unsigned rate, size_t max_size) {
    return spectrum(to_unit(samples), rate, max_size);
}

Tone fundamental(const Spectrum &s, double min_hz) {
    Tone tone;
    if (s.magnitude.size() < 3) return tone;
    // Starting no lower than bin 1 keeps peak - 1 a valid index below.
    size_t peak = std::max<size_t>(1, s.bin_of(min_hz));
    for (size_t k = peak; k + 1 < s.magnitude.size(); ++k)
        if (s.magnitude[k] > s.magnitude[peak]) peak = k;
    // Silence returns the default Tone, whose power of 0 makes distortion() return early.
    if (s.magnitude[peak] <= 0) return tone;
    double offset = 0;
    // The vertex of the parabola, in bins from the peak. Levels of -3, 0 and -1 dB give d = -4 and
    // an offset of 0.25, towards the louder neighbour. A search that starts on the slope of a
    // stronger tone below min_hz can have a higher left neighbour, hence the clamp.
    if (peak + 1 < s.magnitude.size()) {
        const double a = s.dbfs(peak - 1), b = s.dbfs(peak), c = s.dbfs(peak + 1);
        const double d = a - 2 * b + c;
        if (d < 0) offset = std::clamp(0.5 * (a - c) / d, -0.5, 0.5);
    }
    tone.frequency_hz = (peak + offset) * s.bin_hz();
    tone.power = s.power(peak > kLobe ? peak - kLobe : 0, peak + kLobe);
    tone.level_dbfs = power_db(tone.power);
    return tone;
}

Tone fundamental(const std::vector<int16_t> &samples, unsigned rate) {
    return fundamental(spectrum(samples, rate));
}

Distortion distortion(const Spectrum &s, const Tone &tone) {
    Distortion d;
    if (tone.power <= 0 || tone.frequency_hz <= 0) return d;
    // The audio band, up to Nyquist for a tone above it (ultrasound).
    const double nyquist = s.rate / 2.0 - kLobe * s.bin_hz();
    // `nyquist` stops kLobe bins short so that the highest harmonic's lobe fits in the spectrum.
    // At 16000 Hz and 32768 samples it is about 7997.6 Hz, so a 1000 Hz tone counts harmonics 2 to
    // 7.
    const double top = tone.frequency_hz < kBandHigh ? std::min(kBandHigh, nyquist) : nyquist;
    double harmonics = 0;
    for (int h = 2; h <= kLastHarmonic && h * tone.frequency_hz <= top; ++h)
        harmonics += s.tone_power(h * tone.frequency_hz);
    const double all = s.band_power(kBandLow, top);
    // Rounding, or a lobe reaching outside the band, can push the difference below zero, and the
    // square root below needs it non-negative.
    const double rest = std::max(0.0, all - s.tone_power(tone.frequency_hz));
    d.thd_db = power_db(harmonics / tone.power);
    // The square root turns a power ratio into an amplitude ratio: 0.0001 is -40 dB and 1 %.
    d.thd_percent = 100 * std::sqrt(harmonics / tone.power);
    d.thd_n_db = power_db(rest / tone.power);
    d.thd_n_percent = 100 * std::sqrt(rest / tone.power);
    // With no noise left this reads 200 dB, the floor with its sign turned.
    d.snr_db = -power_db(std::max(0.0, rest - harmonics) / tone.power);
    return d;
}

double rms_dbfs(const std::vector<double> &samples) {
    if (samples.empty()) return kFloorDb;
    double mean = 0;
    for (const double x : samples) mean += x;
    mean /= samples.size();
    double sum = 0;
    for (const double x : samples) sum += (x - mean) * (x - mean);
    // A full-scale sine reads -3.01 dBFS here, while Spectrum::power puts it at 0.
    return power_db(sum / samples.size());
}

double rms_dbfs(const std::vector<int16_t> &samples) { return rms_dbfs(to_unit(samples)); }

Lag cross_correlate(const std::vector<double> &reference, const std::vector<double> &delayed,
                    size_t max_lag) {
    Lag lag;
    const size_t n = std::max(reference.size(), delayed.size());
    if (reference.empty() || delayed.empty()) return lag;
    size_t size = 1;
    while (size < n + max_lag + 1) size *= 2;
    std::vector<double> a(size, 0.0), b(size, 0.0);
    std::copy(reference.begin(), reference.end(), a.begin());
    std::copy(delayed.begin(), delayed.end(), b.begin());
    double energy_a = 0, energy_b = 0;
    for (const double x : reference) energy_a += x * x;
    for (const double x : delayed) energy_b += x * x;
    if (energy_a <= 0 || energy_b <= 0) return lag;
    std::vector<Complex> fa(size / 2 + 1), fb(size / 2 + 1);
    Transforms::get().forward(a, fa);
    Transforms::get().forward(b, fb);
    for (size_t k = 0; k < fa.size(); ++k) fb[k] *= std::conj(fa[k]);
    std::vector<double> r(size);
    Transforms::get().inverse(fb, r);  // r[m] = size · Σ a[i]·b[i+m], m mod size
    const auto at = [&](long m) { return r[static_cast<size_t>((m % static_cast<long>(size) + size) % size)]; };
    const long reach = static_cast<long>(std::min(max_lag, size / 2 - 1));
    long best = 0;
    for (long m = -reach; m <= reach; ++m)
        if (std::fabs(at(m)) > std::fabs(at(best))) best = m;
    double offset = 0;
    const double y0 = std::fabs(at(best - 1)), y1 = std::fabs(at(best)), y2 = std::fabs(at(best + 1));
    const double d = y0 - 2 * y1 + y2;
    if (best > -reach && best < reach && d < 0) offset = std::clamp(0.5 * (y0 - y2) / d, -0.5, 0.5);
    lag.samples = best + offset;
    lag.correlation = at(best) / size / std::sqrt(energy_a * energy_b);
    return lag;
}

double relative_phase_deg(const std::vector<double> &a, const std::vector<double> &b, unsigned rate,
                          double hz) {
    const size_t n = std::min(a.size(), b.size());
    if (n < 2 || rate == 0) return 0;
    const size_t size = power_of_two_within(n, kMaxSize);
    // Both are cut to the same length so that the same middle stretch of each is transformed; a
    // different start would add a phase of its own.
    const std::vector<double> ax(a.begin(), a.begin() + n), bx(b.begin(), b.begin() + n);
    double gain = 1, enbw = 1;
    const std::vector<Complex> fa = windowed_transform(ax, size, &gain, &enbw);
    const std::vector<Complex> fb = windowed_transform(bx, size, &gain, &enbw);
    const size_t k = std::min(fa.size() - 1, static_cast<size_t>(std::lround(hz * size / rate)));
    // The conjugate subtracts a's phase, so a positive result means `b` leads.
    return wrap_degrees(std::arg(fb[k] * std::conj(fa[k])) * 180 / M_PI);
}

double phase_deg(const std::vector<double> &samples, unsigned rate, double hz) {
    if (samples.size() < 2 || rate == 0) return 0;
    // The windowed sum at the exact frequency: for sin(ωn + φ) it is
    // e^{i(φ - π/2)}·Σw/2.
    const double omega = 2 * M_PI * hz / rate;
    const std::vector<double> &w = window(samples.size());
    Complex sum = 0;
    for (size_t n = 0; n < samples.size(); ++n)
        sum += w[n] * samples[n] * std::polar(1.0, -omega * static_cast<double>(n));
    return wrap_degrees(std::arg(sum) * 180 / M_PI + 90);
}

Lag tone_onset(const std::vector<double> &recording, unsigned rate, double hz, size_t max_lag) {
    Lag lag;
    const size_t n = recording.size();
    if (n < 4 || rate == 0) return lag;
    // The reference: `quiet` samples of silence, then `tone` of the tone.
    // Whole periods (about 20 ms of them), so the tone's double-frequency
    // term sums to nothing whatever its phase.
    const double period = hz > 0 ? rate / hz : 1;
    const double periods = std::max(1.0, std::round(rate / 50.0 / period));
    const size_t tone = std::max<size_t>(1, std::min(n / 2, static_cast<size_t>(std::lround(periods * period))));
    const size_t quiet = tone;
    const size_t length = quiet + tone;
    // The recording with `quiet` samples of silence before it, so an onset
    // at its first sample is found too.
    std::vector<double> x(quiet, 0.0);
    x.insert(x.end(), recording.begin(), recording.end());
    size_t size = 1;
    while (size < x.size() + length) size *= 2;
    std::vector<double> padded(size, 0.0), ref_i(size, 0.0), ref_q(size, 0.0);
    std::copy(x.begin(), x.end(), padded.begin());
    const double omega = 2 * M_PI * hz / rate;
    for (size_t i = 0; i < tone; ++i) {
        ref_i[quiet + i] = std::sin(omega * i);
        ref_q[quiet + i] = std::cos(omega * i);
    }
    std::vector<Complex> fx(size / 2 + 1), fi(size / 2 + 1), fq(size / 2 + 1);
    Transforms::get().forward(padded, fx);
    Transforms::get().forward(ref_i, fi);
    Transforms::get().forward(ref_q, fq);
    for (size_t k = 0; k < fx.size(); ++k) {
        fi[k] = fx[k] * std::conj(fi[k]);
        fq[k] = fx[k] * std::conj(fq[k]);
    }
    std::vector<double> ri(size), rq(size);
    Transforms::get().inverse(fi, ri);
    Transforms::get().inverse(fq, rq);
    // Energy of x over each reference-long window, from running sums.
    std::vector<double> energy(x.size() + 1, 0.0);
    for (size_t i = 0; i < x.size(); ++i) energy[i + 1] = energy[i] + x[i] * x[i];
    const double ref_energy = tone / 2.0;
    const size_t last = std::min(max_lag, x.size() - length);
    std::vector<double> score(last + 1, 0.0);
    for (size_t m = 0; m <= last; ++m) {
        const double e = energy[m + length] - energy[m];
        if (e <= 0) continue;
        // The magnitudes are far from overflow: no need for hypot's care.
        score[m] = std::sqrt(ri[m] * ri[m] + rq[m] * rq[m]) / size / std::sqrt(e * ref_energy);
    }
    const size_t best = static_cast<size_t>(std::max_element(score.begin(), score.end()) - score.begin());
    lag.samples = static_cast<double>(best);
    lag.correlation = score[best];
    return lag;
}

HigherHarmonics higher_harmonics(const Spectrum &s, const Tone &tone, unsigned first) {
    HigherHarmonics hh;
    if (tone.power <= 0 || tone.frequency_hz <= 0 || first < 2) return hh;
    const double nyquist = s.rate / 2.0 - kLobe * s.bin_hz();
    const double top = std::min(kBandHigh, nyquist);
    // Neighbouring harmonics must not share a main lobe, or their bins
    // would be counted twice.
    if (tone.frequency_hz < 2 * kLobe * s.bin_hz()) return hh;
    double power = 0;
    for (unsigned h = first; h * tone.frequency_hz <= top; ++h, ++hh.orders)
        power += s.tone_power(h * tone.frequency_hz);
    if (hh.orders > 0) hh.db = power_db(power / tone.power);
    return hh;
}

double dc_offset(const std::vector<int16_t> &samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (const int16_t v : samples) sum += v;
    return sum / static_cast<double>(samples.size()) / 32768.0;
}

size_t clipped_samples(const std::vector<int16_t> &samples) {
    return static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [](int16_t v) {
        return v == std::numeric_limits<int16_t>::max() || v == std::numeric_limits<int16_t>::min();
    }));
}

std::vector<Gap> gaps(const std::vector<int16_t> &samples, unsigned rate, double hz, size_t block,
                      double max_step_deg) {
    std::vector<Gap> found;
    if (rate == 0 || hz <= 0 || block == 0 || samples.size() < 3 * block) return found;
    // Each block's complex amplitude against the tone counted from sample
    // 0: constant along a steady tone, whatever its phase.
    const double omega = 2 * M_PI * hz / rate;
    const size_t blocks = samples.size() / block;
    std::vector<Complex> amp(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        Complex sum = 0;
        for (size_t i = b * block; i < (b + 1) * block; ++i)
            sum += static_cast<double>(samples[i]) * std::polar(1.0, -omega * static_cast<double>(i));
        amp[b] = sum;
    }
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> magnitude(blocks), step(blocks - 1);
    for (size_t b = 0; b < blocks; ++b) magnitude[b] = std::abs(amp[b]);
    for (size_t b = 0; b + 1 < blocks; ++b) step[b] = std::arg(amp[b + 1] * std::conj(amp[b]));
    const double low = median(magnitude) / 2;
    const double drift = median(step);
    const double max_step = max_step_deg * M_PI / 180;
    std::vector<bool> bad(blocks, false);
    for (size_t b = 0; b < blocks; ++b) bad[b] = magnitude[b] < low;
    // A step between two good blocks: samples lost at the boundary, seen
    // in the later block (the one that starts off the tone's phase).
    for (size_t b = 0; b + 1 < blocks; ++b)
        if (!bad[b] && !bad[b + 1] &&
            std::fabs(std::remainder(step[b] - drift, 2 * M_PI)) > max_step)
            bad[b + 1] = true;
    for (size_t b = 0; b < blocks;) {
        if (!bad[b]) {
            ++b;
            continue;
        }
        size_t e = b;
        while (e < blocks && bad[e]) ++e;
        found.push_back({b * block, (e - b) * block});
        b = e;
    }
    return found;
}

}  // namespace analysis
}  // namespace factory
