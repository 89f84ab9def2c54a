// Audio measurements of the factory run, from KissFFT's real transforms.
//
// KissFFT (BSD-3-Clause) rather than a single-bin Goertzel filter: THD+N
// needs the whole band's spectrum and the latencies a cross-correlation,
// not just the power at known frequencies. Ooura's FFT, which the platform
// carries, has no Debian package, so the host could not run it. Debian packages it
// (libkissfft-dev) for the host and both cross architectures, and its two
// C files make the small module a vendor tree adds for the handset, so both
// run the same transform. Every length here is a power of two.
//
// Conventions. Samples are 16-bit (32768 = full scale) or doubles (1.0 =
// full scale). A tone's level is its peak in dBFS (a full-scale sine reads
// 0 dBFS), as the station states its microphone signals; a noise level is
// its RMS in dBFS. Spectra use a 4-term Blackman-Harris window (sidelobes
// 92 dB down), so a harmonic 90 dB below its fundamental is still seen; a
// tone's level is the power summed over its main lobe, which holds whatever
// bin the tone falls between, and its frequency comes from a parabola
// through the peak bin and its neighbours in dB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace factory {
namespace analysis {

// Levels of nothing at all (digital silence) read as this rather than -inf,
// so every figure is a finite number a report can store.
constexpr double kFloorDb = -200;

// 10·log10(power) and 20·log10(magnitude), kFloorDb at and below zero.
double power_db(double power);
double amplitude_db(double magnitude);

// 16-bit samples as doubles, 1.0 = full scale.
std::vector<double> to_unit(const std::vector<int16_t> &samples);

// A one-sided magnitude spectrum of a windowed stretch of a signal.
struct Spectrum {
    unsigned rate = 0;
    size_t size = 0;                 // the transform's length (samples analysed)
    std::vector<double> magnitude;   // bins 0 .. size/2: a full-scale sine at a bin reads 1.0
    double enbw = 1;                 // the window's equivalent noise bandwidth, in bins

    double bin_hz() const { return size ? static_cast<double>(rate) / size : 0; }
    double frequency(size_t bin) const { return bin * bin_hz(); }
    // Bin k's magnitude in dBFS (a full-scale sine at a bin: 0 dBFS).
    double dbfs(size_t bin) const { return amplitude_db(magnitude[bin]); }
    // The power in bins lo .. hi (inclusive), in units where a sine of
    // peak A sums to A², and noise of RMS σ to 2σ².
    double power(size_t lo, size_t hi) const;
    // The power between two frequencies.
    double band_power(double lo_hz, double hi_hz) const;
    // The power of a tone at `hz`: its main lobe's bins.
    double tone_power(double hz) const;
    // The bin nearest `hz`.
    size_t bin_of(double hz) const;
};

// The transform of at most `max_size` samples (a power of two no longer than
// the signal) from the middle of `samples`, away from where it starts and stops.
constexpr size_t kMaxSize = 1 << 15;
Spectrum spectrum(const std::vector<double> &samples, unsigned rate, size_t max_size = kMaxSize);
Spectrum spectrum(const std::vector<int16_t> &samples, unsigned rate, size_t max_size = kMaxSize);

// The strongest tone at or above `min_hz` (below it: DC and hum).
struct Tone {
    double frequency_hz = 0;
    double level_dbfs = kFloorDb;  // its peak
    double power = 0;              // Spectrum::power's units
};
Tone fundamental(const Spectrum &s, double min_hz = 20);
// fundamental(spectrum(samples, rate)).
Tone fundamental(const std::vector<int16_t> &samples, unsigned rate);

// Harmonic distortion of `tone`, relative to it: THD from harmonics 2 .. 10
// (those below the band's top), THD+N from all power in 20 Hz .. 20 kHz
// (Nyquist if lower, or if the tone is above 20 kHz) but the fundamental's lobe, SNR the fundamental over that
// power less the harmonics'.
struct Distortion {
    double thd_db = kFloorDb;
    double thd_percent = 0;
    double thd_n_db = kFloorDb;
    double thd_n_percent = 0;
    double snr_db = -kFloorDb;
};
Distortion distortion(const Spectrum &s, const Tone &tone);

// A signal's RMS in dBFS, its mean removed.
double rms_dbfs(const std::vector<double> &samples);
double rms_dbfs(const std::vector<int16_t> &samples);

// How far `delayed` lags `reference`, from the peak of their cross-correlation
// (interpolated between samples); `correlation` is the normalised value at
// that peak (-1 .. 1): negative when one is the other inverted. Lags from
// -max_lag to +max_lag samples are searched.
struct Lag {
    double samples = 0;
    double correlation = 0;
};
Lag cross_correlate(const std::vector<double> &reference, const std::vector<double> &delayed,
                    size_t max_lag);

// The phase of `b` relative to `a` at `hz`, in degrees (-180 .. 180], from
// their windowed cross-spectrum at the bin nearest `hz`.
double relative_phase_deg(const std::vector<double> &a, const std::vector<double> &b, unsigned rate,
                          double hz);

// The phase in degrees (-180 .. 180] of the component at exactly `hz` of
// `samples`, against sin(2π·hz·n/rate) with n counted from samples[0]: 0
// for such a sine, 180 for it inverted.
double phase_deg(const std::vector<double> &samples, unsigned rate, double hz);

// Where a tone of `hz` starts in `recording` (silence before it), in
// samples, from the normalised cross-correlation of the recording with a
// reference that is silent and then carries the tone; its envelope (in-phase
// and quadrature references) is used, so the tone's phase does not matter.
// Onsets from 0 to `max_lag` are searched; `correlation` is the envelope's
// normalised peak (0 .. 1).
Lag tone_onset(const std::vector<double> &recording, unsigned rate, double hz, size_t max_lag);

// Rub and buzz: the power of `tone`'s harmonics from the `first` up to the
// audio band's top (Nyquist if lower), relative to the tone, in dB. A
// rubbing voice coil or a buzzing part shows in these high orders, which
// THD (harmonics 2 .. 10) hardly sees: measured on low drive frequencies,
// where many of them fall in the band. `orders` is how many were summed
// (0: none in the band, and `db` is kFloorDb).
struct HigherHarmonics {
    double db = kFloorDb;
    unsigned orders = 0;
};
constexpr unsigned kFirstHigherHarmonic = 10;
HigherHarmonics higher_harmonics(const Spectrum &s, const Tone &tone,
                                 unsigned first = kFirstHigherHarmonic);

// The signal's mean, full scale 1: a DC offset on the path.
double dc_offset(const std::vector<int16_t> &samples);
// How many samples sit at the 16-bit limits (32767 or -32768): a clipping path.
size_t clipped_samples(const std::vector<int16_t> &samples);

// Dropouts in a recording of a steady tone at `hz`, found block by block
// (`block` samples each) from the tone's complex amplitude: a block whose
// amplitude falls below half the recording's median is a lost or zeroed
// stretch, and a step in phase between neighbouring blocks of more than
// `max_step_deg` (beyond the median step, which a tone slightly off `hz`
// gives every block) is samples lost between them (a loss of whole periods
// of the tone leaves no trace in it). Each gap is a start and a length in
// samples, to a block; a phase step alone is one block long.
struct Gap {
    size_t start = 0;
    size_t length = 0;
};
constexpr size_t kGapBlock = 240;  // 5 ms at 48 kHz
std::vector<Gap> gaps(const std::vector<int16_t> &samples, unsigned rate, double hz,
                      size_t block = kGapBlock, double max_step_deg = 10);

}  // namespace analysis
}  // namespace factory
