// The microphones in the test fixture. A line's sample, in counts (full
// scale 32768), is built in this order:
//   1. what the microphone hears: its own test signal, plus for each output
//      what it plays through its path to the microphone, plus the noise
//      floor (simcard_mic_noise) and the box's ambient noise;
//   2. the microphone: sensitivity, response, its own hiss;
//   3. its capture path: the DC offset added, then saturation at the clip
//      level; then the tap's gain (the codec's volumes), rounded to 16 bits.
// An output plays its drive (the output recording of the output it is
// wired to, plus the other outputs' leaking in by the crosstalk) through
// its part: gain and polarity, response, rub and buzz, saturation. The
// path adds its delay, gain and response; the receiver's paths pass the
// box's seal, a high shelf above 12 kHz that cuts by the seal's leak.
//
// Rub and buzz: the coil's excursion follows the drive below 150 Hz; while
// it is past 5% of full scale the coil rubs, and the excursion of those
// moments, high-passed at 1 kHz, is added at the buzz level: its jumps
// where the rub starts and ends are rich in high harmonics. A low drive
// frequency at a usual level gives harmonics above the tenth; a high one,
// whose excursion stays small, none.
//
// Time. A capture stream hears each output from where that output's
// timeline ended when the stream started (its anchor): stream frame k hears
// output frame anchor + k * 48000 / rate - delay (the nearest earlier
// frame); a frame before the anchor, or not recorded (yet, or any more), is
// silence. The loopback carries
// the microphones through their parts but hears no output: the box's
// acoustic loop from the speakers back into the loopback is not closed.
#include "signal/acoustics.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "model/card_model.h"
#include "signal/fixture.h"
#include "signal/mic_noise.h"
#include "signal/sources.h"

namespace simcard {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kCounts = 32768.0;
constexpr double kSealHz = 12000.0;
constexpr double kExcursionHz = 150.0;
constexpr double kBuzzHz = 1000.0;
constexpr double kRubThreshold = 0.05 * kCounts;

double linear(double db) { return std::pow(10.0, db / 20.0); }

struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// Transposed direct form II.
struct BiquadState {
    double z1 = 0.0, z2 = 0.0;
    double run(const Biquad &q, double x) {
        const double y = q.b0 * x + z1;
        z1 = q.b1 * x - q.a1 * y + z2;
        z2 = q.b2 * x - q.a2 * y;
        return y;
    }
};

Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

enum class Shape { lowpass, highpass, peak, high_shelf };

// The audio EQ cookbook's second-order sections; none at or past Nyquist
// or at 0 Hz.
Biquad design(Shape shape, double hz, double db, unsigned rate) {
    if (!(hz > 0.0) || hz >= 0.49 * rate) return {};
    const double w = 2.0 * kPi * hz / rate, c = std::cos(w), s = std::sin(w);
    const double a = std::pow(10.0, db / 40.0);
    switch (shape) {
        case Shape::lowpass: {
            const double alpha = s / (2.0 * std::sqrt(0.5));
            return normalised((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
        }
        case Shape::highpass: {
            const double alpha = s / (2.0 * std::sqrt(0.5));
            return normalised((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
        }
        case Shape::peak: {
            const double alpha = s / 2.0;
            return normalised(1 + alpha * a, -2 * c, 1 - alpha * a, 1 + alpha / a, -2 * c, 1 - alpha / a);
        }
        case Shape::high_shelf: {
            const double k = 2.0 * std::sqrt(a) * s / std::sqrt(2.0);
            return normalised(a * ((a + 1) + (a - 1) * c + k), -2 * a * ((a - 1) + (a + 1) * c),
                              a * ((a + 1) + (a - 1) * c - k), (a + 1) - (a - 1) * c + k,
                              2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - k);
        }
    }
    return {};
}

// A Response's three sections, and their state.
using Sections = std::array<Biquad, 3>;
Sections design(const Response &r, unsigned rate) {
    return {design(Shape::lowpass, r.lowpass_hz, 0, rate), design(Shape::highpass, r.highpass_hz, 0, rate),
            r.peak_db != 0.0 ? design(Shape::peak, r.peak_hz, r.peak_db, rate) : Biquad{}};
}
bool flat(const Response &r) { return r.lowpass_hz == 0.0 && r.highpass_hz == 0.0 && r.peak_db == 0.0; }

struct ResponseState {
    std::array<BiquadState, 3> s;
    double run(const Sections &q, double x) {
        for (size_t i = 0; i < q.size(); ++i) x = s[i].run(q[i], x);
        return x;
    }
};

double clip(double x, double dbfs) {
    if (dbfs >= 0.0) return x;
    const double c = kCounts * linear(dbfs);
    return std::clamp(x, -c, c);
}

}  // namespace

// One output as one line hears it: its part's filters and its path's.
struct HeardOutput {
    ResponseState part, path;
    BiquadState excursion, buzz, seal;
};

struct Line {
    ResponseState mic;
    std::array<HeardOutput, SIMCARD_OUTPUT_COUNT> heard;
};

struct Listener {
    bool acoustic = false;
    OutputEnds anchor{};
    std::array<Line, kMaxChannels> lines;
    std::vector<double> heard;  // one block of what the outputs add
};

namespace {

// Output `o`'s recording at frame `t` past the listener's anchor; silence
// before the anchor and where it holds none.
double recorded(const Card &card, const Listener &l, size_t o, int64_t t) {
    const OutputRecording &rec = card.signal.outputs[o];
    if (t < 0) return 0.0;
    const uint64_t at = l.anchor[o] + static_cast<uint64_t>(t);
    if (at >= rec.total || at < rec.total - rec.held) return 0.0;
    return rec.ring[static_cast<size_t>(at % rec.ring.size())];
}

// Whether output `o` holds any of frames [from, to] past the anchor.
bool holds(const Card &card, const Listener &l, size_t o, int64_t from, int64_t to) {
    const OutputRecording &rec = card.signal.outputs[o];
    const int64_t a = static_cast<int64_t>(l.anchor[o]);
    return to >= 0 && a + to >= static_cast<int64_t>(rec.total - rec.held) &&
           a + std::max<int64_t>(from, 0) < static_cast<int64_t>(rec.total);
}

// Adds what output `o` plays, through its path to microphone `mic`, to
// `heard`; false (and its filters at rest) when nothing of it arrives.
bool hear_output(const Card &card, Listener &l, HeardOutput &h, size_t o, int mic, unsigned rate, uint64_t first,
                 size_t n) {
    const Fixture &f = card.signal.fixture;
    const OutputPart &part = f.outputs[o];
    const AcousticPath &path = f.paths[o][static_cast<size_t>(mic)];
    const size_t drive = static_cast<size_t>(part.drive);
    const double leak = linear(f.crosstalk_db);
    const int64_t delay = std::lround(path.delay_ms * kCardRate / 1000.0);
    // Output frames (past each anchor) of the first and the last line frame.
    const int64_t from = static_cast<int64_t>(first * kCardRate / rate) - delay;
    const int64_t to = static_cast<int64_t>((first + n - 1) * kCardRate / rate) - delay;
    bool arrives = std::isfinite(path.gain_db) && std::isfinite(part.gain_db) && holds(card, l, drive, from, to);
    for (size_t q = 0; q < SIMCARD_OUTPUT_COUNT && !arrives && leak > 0.0; ++q)
        arrives = std::isfinite(path.gain_db) && std::isfinite(part.gain_db) && holds(card, l, q, from, to);
    if (!arrives) {
        h = HeardOutput{};
        return false;
    }
    const Sections part_q = design(part.response, rate), path_q = design(path.response, rate);
    const Biquad excursion = design(Shape::lowpass, kExcursionHz, 0, rate);
    const Biquad buzz_q = design(Shape::highpass, kBuzzHz, 0, rate);
    const Biquad seal = o == SIMCARD_RECEIVER && f.seal_leak_db > 0.0
                            ? design(Shape::high_shelf, kSealHz, -f.seal_leak_db, rate)
                            : Biquad{};
    const double part_gain = linear(part.gain_db) * part.polarity, path_gain = linear(path.gain_db);
    const double buzz = linear(part.buzz_db);
    for (size_t i = 0; i < n; ++i) {
        const int64_t t = static_cast<int64_t>((first + i) * kCardRate / rate) - delay;
        double x = recorded(card, l, drive, t);
        if (leak > 0.0)
            for (size_t q = 0; q < SIMCARD_OUTPUT_COUNT; ++q)
                if (q != drive) x += leak * recorded(card, l, q, t);
        x = h.part.run(part_q, x * part_gain);
        if (buzz > 0.0) {
            const double e = h.excursion.run(excursion, x);
            x += buzz * h.buzz.run(buzz_q, std::fabs(e) > kRubThreshold ? e : 0.0);
        }
        x = clip(x, part.clip_dbfs);
        l.heard[i] += h.seal.run(seal, h.path.run(path_q, x * path_gain));
    }
    return true;
}

bool plain_mic(const Fixture &f, const MicPart &m) {
    return m.sensitivity_db == 0.0 && flat(m.response) && !std::isfinite(m.hiss_dbfs) && m.dc == 0.0 &&
           m.clip_dbfs >= 0.0 && !std::isfinite(f.ambient_dbfs);
}

int16_t rounded(double v) {
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(v));
}

void update_fixture(Card &card) { card.signal.fixture = spread_unit(card.signal.fixture_base, card.signal.unit_seed); }

}  // namespace

OutputEnds output_ends(const Card &card) {
    OutputEnds ends{};
    for (size_t o = 0; o < SIMCARD_OUTPUT_COUNT; ++o) ends[o] = card.signal.outputs[o].total;
    return ends;
}

std::shared_ptr<Listener> make_listener(bool acoustic, const OutputEnds &from) {
    auto l = std::make_shared<Listener>();
    l->acoustic = acoustic;
    l->anchor = from;
    return l;
}

void render_line(const Card &card, Listener &l, unsigned line, const Tap &tap, unsigned rate, uint64_t first,
                 size_t n, int16_t *out) {
    const SignalState &sig = card.signal;
    const Fixture &f = sig.fixture;
    const int mic = f.mics[static_cast<size_t>(tap.mic)].line;
    const MicPart &part = f.mics[static_cast<size_t>(mic)];
    Line &state = l.lines[line];
    render_source(sig.mics[static_cast<size_t>(mic)], 0, rate, first, n, out);
    bool heard = false;
    if (l.acoustic) {
        l.heard.assign(n, 0.0);
        for (size_t o = 0; o < SIMCARD_OUTPUT_COUNT; ++o)
            heard = hear_output(card, l, state.heard[o], o, mic, rate, first, n) || heard;
    }
    if (!heard && plain_mic(f, part)) {
        state.mic = ResponseState{};
        add_mic_noise(sig, mic, first, n, out);
        if (tap.gain != 1.0)
            for (size_t i = 0; i < n; ++i) out[i] = rounded(out[i] * tap.gain);
        return;
    }
    const Sections mic_q = design(part.response, rate);
    const double sensitivity = linear(part.sensitivity_db), hiss = linear(part.hiss_dbfs) * kCounts;
    const double ambient = linear(f.ambient_dbfs) * kCounts, floor = sig.mic_noise * kCounts;
    const uint64_t floor_key = noise_key(mic, kNoiseFloor), ambient_key = noise_key(mic, kAmbient),
                   hiss_key = noise_key(mic, kHiss);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t frame = first + i;
        double x = out[i] + (heard ? l.heard[i] : 0.0);
        if (floor > 0.0) x += floor * gaussian(floor_key, frame);
        if (ambient > 0.0) x += ambient * gaussian(ambient_key, frame);
        x = state.mic.run(mic_q, x * sensitivity);
        if (hiss > 0.0) x += hiss * gaussian(hiss_key, frame);
        out[i] = rounded(clip(x + part.dc * kCounts, part.clip_dbfs) * tap.gain);
    }
}

bool dropped_frame(const Card &card, unsigned period, uint64_t frame) {
    const double every = card.signal.fixture.dropout_every;
    if (every < 1.0 || period == 0) return false;
    const uint64_t n = static_cast<uint64_t>(every);
    return (frame / period) % n == n - 1;
}

}  // namespace simcard

using namespace simcard;

namespace {

// Copies `text` into the caller's buffer, cut to fit.
void tell(const std::string &text, char *why, size_t size) {
    if (!why || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(why, text.data(), n);
    why[n] = '\0';
}

// Changes card `card`'s fixture by `change` (false with `text` saying why
// leaves it as it was).
template <class F>
int change_fixture(int card, char *why, size_t why_size, F change) {
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, card);
    if (!c) {
        tell("no card " + std::to_string(card), why, why_size);
        return -EINVAL;
    }
    std::string text;
    Fixture f = c->signal.fixture_base;
    if (const int rc = change(f, &text); rc != 0) {
        tell(text, why, why_size);
        return rc;
    }
    c->signal.fixture_base = f;
    update_fixture(*c);
    return 0;
}

}  // namespace

extern "C" {

int simcard_load_fixture(int card, const char *path, char *why, size_t why_size) {
    if (!path) return -EINVAL;
    return change_fixture(card, why, why_size, [path](Fixture &f, std::string *text) {
        Fixture read = nominal_fixture();
        if (!read_fixture_file(path, read, text)) return -EINVAL;
        f = read;
        return 0;
    });
}

int simcard_apply_defect(int card, const char *defect, char *why, size_t why_size) {
    if (!defect) return -EINVAL;
    return change_fixture(card, why, why_size, [defect](Fixture &f, std::string *text) {
        return apply_defect(f, defect, text) ? 0 : -EINVAL;
    });
}

int simcard_set_fixture_value(int card, const char *key, const char *value, char *why, size_t why_size) {
    if (!key || !value) return -EINVAL;
    return change_fixture(card, why, why_size, [key, value](Fixture &f, std::string *text) {
        return set_fixture_value(f, key, value, text) ? 0 : -EINVAL;
    });
}

int simcard_fixture_value(int card, const char *key, double *value) {
    if (!key || !value) return -EINVAL;
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, card);
    if (!c) return -EINVAL;
    return fixture_value(c->signal.fixture, key, value) ? 0 : -ENOENT;
}

int simcard_set_unit_seed(int card, unsigned long long seed) {
    State &st = state();
    auto l = lock(st);
    Card *c = present_card(st, card);
    if (!c) return -EINVAL;
    c->signal.unit_seed = seed;
    update_fixture(*c);
    return 0;
}

size_t simcard_defect_count(void) { return defect_count(); }

int simcard_defect_get(size_t i, struct simcard_defect *out) {
    if (!out || i >= defect_count()) return -ENOENT;
    const DefectInfo &d = defect_info(i);
    *out = simcard_defect{d.name, d.parts, d.parameter, d.amount, d.what};
    return 0;
}

}  // extern "C"
