#include "factory/checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "activity.h"
#include "factory/factory.h"
#include "measure.h"

namespace factory {
namespace {

// tinyalsa's PCM_FORMAT_S16_LE.
constexpr int kS16Le = 0;

// The playback worker's tone: 1000 Hz at volume 0.2 (20·log10(0.2) dBFS).
constexpr double kToneFrequency = 1000;
const double kToneLevelDb = 20.0 * std::log10(0.2);
// A sine's RMS lies 20·log10(√2) below its peak.
const double kSineCrestDb = 20.0 * std::log10(std::sqrt(2.0));

std::string seconds(double s) { return fixed(s, 2) + " s"; }

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string> &items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

bool near(double got, double want, double tolerance) { return std::fabs(got - want) <= tolerance; }

// The level `want` should arrive at; `how` gets "-20.0 dBFS at +18.0 dB",
// `controls` the gain controls' values.
double expected_db(const Want &want, const GainValues &gains, std::string *how,
                   std::string *controls = nullptr) {
    const MicSignal *signal = mic_signal(want.mic);
    std::string values;
    const double gain = capture_gain_db(want.mic, want.dec, gains, &values);
    *how = dbfs_text(signal->level_dbfs) + " at " + gain_text(gain);
    if (controls) *controls = values;
    return signal->level_dbfs + gain;
}

bool check_writes(const std::vector<card::CtlWrite> &got, const std::vector<Setting> &want,
                  const char *what, std::string *summary, Outcome *out) {
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        std::string problem;
        bool written = false;
        for (size_t k = i; k < got.size() && i < want.size(); ++k)
            written = written || got[k].control == want[i].control;
        if (i < want.size() && !written) {
            problem = want[i].shown + " not written";
        } else if (i >= want.size()) {
            problem = "unexpected write " + describe_write(got[i]);
        } else if (got[i].control != want[i].control || got[i].index != want[i].index ||
                   got[i].new_value != want[i].value) {
            problem = "expected " + want[i].shown + ", card got " + describe_write(got[i]);
        } else if (got[i].result != 0) {
            problem = want[i].shown + " refused (" + std::to_string(got[i].result) + ")";
        }
        if (!problem.empty()) {
            *summary = std::string("FAIL ") + what;
            out->fail(std::string(what) + ": " + problem);
            return false;
        }
    }
    return true;
}

}  // namespace

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string short_name(const ExpectedStream &e) {
    return std::string(e.capture ? "capture " : "playback ") + std::to_string(e.device);
}

std::string streams_text(const std::vector<ExpectedStream> &streams) {
    std::string text;
    for (const ExpectedStream &e : streams) text += (text.empty() ? "" : ", ") + short_name(e);
    return text;
}

Hearing listen_all(const Recordings &recordings) {
    Hearing heard;
    for (int o = 0; o < kOutputs; ++o)
        heard[o] = listen(recordings[o], card::kOutputRate, kFrequencyTolerance);
    return heard;
}

void check_routes(const std::string &name, const RouteWrites &writes, Outcome *out) {
    const test_example *t = writes.entry;
    if (!t) {
        out->routes = "FAIL";
        out->fail("no test case \"" + name + "\" in all_test");
        return;
    }
    std::string summary;
    const bool on = check_writes(writes.started, writes.start, "start", &summary, out);
    const bool off = on && check_writes(writes.ended, writes.end, "end", &summary, out);
    out->unrouted = t->enable_count == 0 && t->disable_count == 0;
    if (!on || !off)
        out->routes = summary;
    else if (out->unrouted)
        out->routes = "none in the table";
    else
        out->routes = std::to_string(t->enable_count) + " on, " + std::to_string(t->disable_count) + " off";
}

std::vector<size_t> check_streams(const std::vector<ExpectedStream> &want,
                                  const std::vector<card::Stream> &opened, Outcome *out) {
    std::vector<size_t> matched;
    std::vector<bool> used(opened.size(), false);
    bool ok = true;
    for (const ExpectedStream &e : want) {
        size_t found = SIZE_MAX;
        for (size_t i = 0; i < opened.size() && found == SIZE_MAX; ++i)
            if (!used[i] && opened[i].device == e.device && opened[i].capture == e.capture) found = i;
        if (found == SIZE_MAX) {
            out->fail(short_name(e) + " was never opened");
            ok = false;
            continue;
        }
        used[found] = true;
        matched.push_back(found);
        const card::Stream &s = opened[found];
        if (!s.ready) {
            out->fail(short_name(e) + " could not be opened");
            ok = false;
        } else if (s.channels != e.channels || s.rate != e.rate || s.format != kS16Le ||
                   s.period_size != e.period_size || s.period_count != e.period_count) {
            out->fail(short_name(e) + " opened as " + describe_stream(s));
            ok = false;
        } else if (!s.started) {
            out->fail(short_name(e) + " never started");
            ok = false;
        }
    }
    for (size_t i = 0; i < opened.size(); ++i)
        if (!used[i]) {
            out->fail("unexpected stream: " + describe_stream(opened[i]));
            ok = false;
        }
    const std::string names = streams_text(want);
    out->streams = ok ? names : "FAIL " + names;
    return matched;
}

void check_heard(const std::string &where, const Heard &heard, const Want &want, const Heard *played,
                 const GainValues &gains, Outcome *out) {
    const std::string got = heard_label(heard) + " " + dbfs_text(heard.level.peak_dbfs);
    switch (want.kind) {
        case Want::Kind::nothing:
            if (!heard.silent()) out->fail_measured(where + " heard " + got + ", expected nothing");
            return;
        case Want::Kind::mic: {
            const std::string wanted = mic_label(want.mic);
            if (heard.silent()) {
                out->fail_measured(where + " heard nothing, expected " + wanted);
            } else if (heard.mic != want.mic) {
                out->fail_measured(where + " heard " + got + ", expected " + wanted);
            } else {
                std::string how, controls;
                const double db = expected_db(want, gains, &how, &controls);
                if (!near(heard.level.peak_dbfs, db, kLevelToleranceDb))
                    out->fail_measured(wanted + " on " + where + " at " + dbfs_text(heard.level.peak_dbfs) +
                                       ", expected " + dbfs_text(db) + ": " + how + " (" + controls + ")");
            }
            return;
        }
        case Want::Kind::played: {
            if (!played) {
                out->fail_measured(where + ": nothing was played to compare with");
                return;
            }
            const std::string wanted = "the played " + heard_label(*played);
            if (heard.silent())
                out->fail_measured(where + " heard nothing, expected " + wanted);
            else if (!near(heard.frequency_hz, played->frequency_hz,
                           kFrequencyTolerance * played->frequency_hz) ||
                     !near(heard.level.peak_dbfs, played->level.peak_dbfs, kLevelToleranceDb))
                out->fail_measured(where + " heard " + got + ", expected " + wanted + " " +
                                   dbfs_text(played->level.peak_dbfs));
            return;
        }
    }
}

// "main mic (700 Hz) heard on top speaker, -42.0 dBFS", or without the
// signal's name ("heard on receiver") when `played` names it already.
std::string check_outputs(const Row &row, const Hearing &heard, const Heard *played,
                          const GainValues &gains, Outcome *out) {
    struct Group {
        std::string what;
        std::vector<std::string> where;
    };
    std::vector<Group> groups;
    for (int o = 0; o < kOutputs; ++o) {
        check_heard(card::output_name(o), heard[o], row.outputs[o], played, gains, out);
        if (heard[o].silent()) continue;
        const bool named = !played || row.outputs[o].kind != Want::Kind::played;
        const std::string what =
            named ? heard_label(heard[o]) + " heard on %, " + dbfs_text(heard[o].level.peak_dbfs)
                  : "heard on %";
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group &x) { return x.what == what; });
        if (g == groups.end()) g = groups.insert(groups.end(), {what, {}});
        g->where.push_back(card::output_name(o));
    }
    std::string text;
    for (const Group &g : groups) {
        std::string part = g.what;
        part.replace(part.find('%'), 1, joined(g.where));
        text += (text.empty() ? "" : "; ") + part;
    }
    return text.empty() ? "nothing heard" : text;
}

bool check_quiet(const Hearing &after_stop, Outcome *out) {
    bool quiet = true;
    for (int o = 0; o < kOutputs; ++o) {
        if (after_stop[o].silent()) continue;
        quiet = false;
        out->fail_measured(card::output_name(o) + " heard " + heard_label(after_stop[o]) + " " +
                           dbfs_text(after_stop[o].level.peak_dbfs) + " after the stop");
    }
    return quiet;
}

std::string check_peak(const Row &row, long long peak, const GainValues &gains, Outcome *out) {
    // The peak names the microphone: each plays its own level.
    const Want &want = row.capture[0];
    const double got_db = dbfs(static_cast<double>(peak));
    int who = -1;
    std::string who_how;
    for (int m = 0; m < card::kMicCount && who < 0; ++m) {
        std::string how;
        if (near(expected_db(mic_via(m, want.dec), gains, &how), got_db, kLevelToleranceDb)) {
            who = m;
            who_how = how;
        }
    }
    std::string how, controls;
    const double want_db = expected_db(want, gains, &how, &controls);
    const std::string wanted = mic_label(want.mic) + " at " + dbfs_text(want_db) + ": " + how + " (" +
                               controls + ")";
    out->measured = "getMaxAmplitude " + std::to_string(peak) + " (" + dbfs_text(got_db) + ")";
    if (who >= 0) out->measured += ": " + mic_label(who) + " captured, " + who_how;
    if (who == want.mic) return "";
    if (peak == 0) return "getMaxAmplitude 0: nothing captured, expected " + wanted;
    return "getMaxAmplitude " + dbfs_text(got_db) +
           (who >= 0 ? " is the level of " + mic_label(who) : std::string(" matches no microphone")) +
           ", expected " + wanted;
}

Heard check_tone(const std::vector<int16_t> &samples, unsigned rate, Outcome *out) {
    const Level level = measure_level(samples);
    const double hz = measure_frequency(samples, rate);
    out->measured = fixed(hz, 1) + " Hz, peak " + dbfs_text(level.peak_dbfs) + ", RMS " +
                    dbfs_text(level.rms_dbfs) + ", " + seconds(static_cast<double>(samples.size()) / rate);
    std::string problem;
    if (!near(hz, kToneFrequency, kFrequencyTolerance * kToneFrequency))
        problem = "tone at " + fixed(hz, 1) + " Hz, expected " + fixed(kToneFrequency, 0) + " Hz";
    else if (!near(level.peak_dbfs, kToneLevelDb, kLevelToleranceDb))
        problem = "peak " + dbfs_text(level.peak_dbfs) + ", expected " + dbfs_text(kToneLevelDb) +
                  " (volume 0.2)";
    else if (!near(level.rms_dbfs, kToneLevelDb - kSineCrestDb, kLevelToleranceDb))
        problem = "RMS " + dbfs_text(level.rms_dbfs) + ", expected " + dbfs_text(kToneLevelDb - kSineCrestDb);
    if (!problem.empty()) out->fail_measured(problem);
    return listen(samples, rate, kFrequencyTolerance);
}

Heard check_wav_played(const std::vector<uint8_t> &played, const WavFile &file, Outcome *out) {
    const Heard heard = listen(samples_s16(played), kSpkRate, kFrequencyTolerance);
    const size_t frame = 2 * kSpkChannels;
    out->measured = "played " + std::to_string(played.size() / frame) + " of " +
                    std::to_string(file.data.size() / frame) + " frames of spk.wav, " +
                    fixed(heard.frequency_hz, 0) + " Hz " + dbfs_text(heard.level.peak_dbfs);
    if (played != file.data)
        out->fail_measured("what was played differs from spk.wav's samples");
    else if (!near(heard.frequency_hz, kSpkFrequency, kFrequencyTolerance * kSpkFrequency))
        out->fail_measured("tone at " + fixed(heard.frequency_hz, 1) + " Hz, spk.wav holds " +
                           fixed(kSpkFrequency, 0) + " Hz");
    return heard;
}

void check_recording(const Row &row, const WavFile &file, uint64_t recorded, uint64_t skip,
                     const GainValues &gains, Outcome *out) {
    const ExpectedStream &e = row.streams[0];
    const std::string problem = wav_check(file);
    const uint64_t frames = file.data_size / (file.block_align ? file.block_align : 1);
    out->measured = std::to_string(file.format.channels) + " ch " + std::to_string(file.format.rate) +
                    " Hz " + std::to_string(file.format.bits) + "-bit, " + std::to_string(frames) +
                    " frames, header " + (problem.empty() ? "valid" : "INVALID");
    std::string fault;
    if (!problem.empty())
        fault = "header: " + problem;
    else if (file.format.channels != e.channels || file.format.rate != e.rate || file.format.bits != 16)
        fault = "expected " + std::to_string(e.channels) + " ch " + std::to_string(e.rate) + " Hz 16-bit";
    else if (frames == 0 || frames != recorded)
        fault = std::to_string(frames) + " frames in the file, " + std::to_string(recorded) + " recorded";
    if (!fault.empty()) {
        out->fail_measured(fault);
        return;
    }
    // What each channel holds, from the first frame recorded under the
    // routes being checked.
    std::vector<int16_t> samples = samples_s16(file.data);
    const uint64_t skipped = std::min<uint64_t>(skip * e.channels, samples.size());
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(skipped));
    std::string channels_text;
    for (unsigned c = 0; c < e.channels; ++c) {
        const Heard h = listen(channel_of(samples, e.channels, c), e.rate, kFrequencyTolerance);
        const std::string where = e.channels > 1 ? "ch" + std::to_string(c + 1) : "";
        channels_text += ", " + (where.empty() ? "" : where + " ") +
                         (h.silent() ? "silence" : heard_label(h) + " " + dbfs_text(h.level.peak_dbfs));
        const Want want = c < row.capture.size() ? row.capture[c] : Want{};
        check_heard(where.empty() ? "the recording" : where, h, want, nullptr, gains, out);
    }
    out->measured += channels_text + out->no_route();
}

}  // namespace factory
