"""An independent computation of the factory analysis's figures, with numpy
and scipy: least-squares fits of a tone and its harmonics instead of a
windowed spectrum's lobes, scipy's correlation for a delay. Prints JSON.

  analysis_check.py tone FILE.wav          a tone's figures
  analysis_check.py lag REFERENCE.wav DELAYED.wav
Exits 77 when numpy or scipy is missing.
"""
import json
import sys

try:
    import numpy as np
    from scipy import optimize, signal
    from scipy.io import wavfile
except ImportError as e:
    print(f"analysis_check.py: {e}", file=sys.stderr)
    sys.exit(77)


def read(path):
    rate, x = wavfile.read(path)
    return rate, x.astype(np.float64) / 32768.0


def fit(x, rate, hz, harmonics):
    """Amplitude and phase (degrees, against sin from sample 0) of each
    harmonic, and what is left, by least squares with a DC term."""
    n = np.arange(len(x))
    columns = [np.ones(len(x))]
    for h in range(1, harmonics + 1):
        w = 2 * np.pi * hz * h / rate
        columns += [np.sin(w * n), np.cos(w * n)]
    a = np.stack(columns, axis=1)
    coef, *_ = np.linalg.lstsq(a, x, rcond=None)
    parts = [(float(np.hypot(coef[2 * h - 1], coef[2 * h])),
              float(np.degrees(np.arctan2(coef[2 * h], coef[2 * h - 1]))))
             for h in range(1, harmonics + 1)]
    return parts, x - a @ coef


def band_power(x, rate, low, high):
    """Mean square of x between two frequencies (a rectangular window over
    the whole signal; x is periodic enough for the sum to hold)."""
    spectrum = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1 / rate)
    keep = (f >= low) & (f <= high)
    return float(2 * np.sum(np.abs(spectrum[keep]) ** 2) / len(x) ** 2)


def tone(path):
    rate, x = read(path)
    x = x - x.mean()
    # The frequency: the peak of a Hann-windowed, 16 times zero-padded
    # spectrum, refined by the least-squares fit's best frequency nearby.
    padded = np.fft.rfft(x * signal.windows.hann(len(x), sym=False), 16 * len(x))
    hz = float(np.argmax(np.abs(padded[1:])) + 1) * rate / (16 * len(x))
    step = rate / (16 * len(x))
    best = optimize.minimize_scalar(lambda f: np.sum(fit(x, rate, f, 1)[1] ** 2),
                                    bounds=(hz - step, hz + step), method="bounded",
                                    options={"xatol": 1e-9})
    hz = float(best.x)
    harmonics = max(1, min(10, int(min(20000, rate / 2 - 50) // hz)))
    parts, rest = fit(x, rate, hz, harmonics)
    fundamental = parts[0][0]
    thd = np.sqrt(sum(p[0] ** 2 for p in parts[1:])) / fundamental
    _, without_fundamental = fit(x, rate, hz, 1)
    top = min(20000, rate / 2)
    noise_and_distortion = band_power(without_fundamental, rate, 20, top)
    noise = band_power(rest, rate, 20, top)
    signal_power = fundamental ** 2 / 2
    return {
        "frequency_hz": hz,
        "level_dbfs": 20 * np.log10(fundamental),
        "phase_deg": parts[0][1],
        "thd_db": 20 * np.log10(thd) if thd > 0 else None,
        "thd_n_db": 10 * np.log10(noise_and_distortion / signal_power),
        "snr_db": 10 * np.log10(signal_power / noise),
        "rms_dbfs": 10 * np.log10(np.mean(x ** 2)),
    }


def lag(reference_path, delayed_path):
    _, a = read(reference_path)
    _, b = read(delayed_path)
    c = signal.correlate(b, a, mode="full")
    lags = signal.correlation_lags(len(b), len(a), mode="full")
    best = int(np.argmax(np.abs(c)))
    return {"lag": int(lags[best]), "sign": 1 if c[best] > 0 else -1}


def main():
    if sys.argv[1] == "tone":
        result = tone(sys.argv[2])
    else:
        result = lag(sys.argv[2], sys.argv[3])
    print(json.dumps(result))


if __name__ == "__main__":
    main()
