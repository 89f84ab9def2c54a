/*
 * Judges what the card's outputs, streams and recordings gave against what a row expects, and
 * writes the verdicts into the caller's Outcome. Samples are first reduced to a Heard by hear or
 * listen_all; the checks then turn its figures, and others read from spectra, into Measurements
 * with a low and a high bound and a failure text. The sweep is laid out by sweep_plan, written by
 * make_sweep and read back by check_sweep, so all three must work from one plan. Some checks
 * assign the Outcome's `measured` text and check_acoustic_level appends to it, so the assigning
 * check has to run first.
 */
#include "factory/checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "card/activity.h"
#include "factory/analysis.h"
#include "factory/factory.h"
#include "factory/limits.h"
#include "kit/measure.h"

namespace factory {
namespace {

// tinyalsa's PCM_FORMAT_S16_LE.
constexpr int kS16Le = 0;

// The playback worker's tone: 1000 Hz at volume 0.2 (20·log10(0.2) dBFS).
constexpr double kToneFrequency = 1000;
// About -13.98 dBFS. check_tone holds the tone's peak to this and its RMS to this less the crest
// below, about -16.99 dBFS.
const double kToneLevelDb = 20.0 * std::log10(0.2);
// A sine's RMS lies 20·log10(√2) below its peak.
const double kSineCrestDb = 20.0 * std::log10(std::sqrt(2.0));

std::string seconds(double s) { return fixed(s, 2) + " s"; }

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string> &items) {
    // The text before an item depends on its place: nothing before the first, " and " before the
    // last, a comma otherwise. The first is tested first, so a single item stands alone; an empty
    // list gives an empty text.
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

// A figure's level as shown in a failure text: "-45.004 dBFS".
std::string level_shown(const Measurement &m) { return m.shown(1) + " dBFS"; }

// Degrees in (-180, 180].
double wrapped(double deg) {
    // std::remainder gives -180 to 180 with both ends possible: 270 becomes -90, and 540 becomes
    // -180. The next line turns -180 into 180, so half a turn has one spelling only.
    deg = std::remainder(deg, 360.0);
    return deg <= -180 ? deg + 360 : deg;
}

// A figure of the row against its limits (kNoBound: none). The level of
// nothing (-inf dB) is stored as the analysis's floor, as every figure of
// the analysis is.
Measurement figure(const std::string &name, const std::string &where, double value, const char *unit, double low,
                   double high) {
    // Only minus infinity is replaced. Any other value and both bounds go through as they are, so
    // a caller that wants finite levels below the floor raised as well clamps them itself.
    if (value == -std::numeric_limits<double>::infinity()) value = analysis::kFloorDb;
    return {name, where, value, unit, low, high};
}
// Bounds lie evenly about `want`: -20 with a tolerance of 1.5 passes from -21.5 to -18.5.
Measurement figure_near(const std::string &name, const std::string &where, double value, const char *unit,
                        double want, double tolerance) {
    return figure(name, where, value, unit, want - tolerance, want + tolerance);
}
// For figures that need no failure text of their own: the Measurement is added with `why` left
// unset.
void record(Outcome *out, const std::string &name, const std::string &where, double value, const char *unit,
            double low, double high) {
    out->add(figure(name, where, value, unit, low, high));
}

// Figures of one signal that fail for one cause: each failed one gives
// `why` (the text of the first that fails), so the row says it once.
void record_all(Outcome *out, std::vector<Measurement> figures, const std::string &why) {
    // The text is set on the figures that pass too, so callers build it beforehand, from the first
    // figure that fails. The list is taken by value so that its items can be moved out.
    for (Measurement &m : figures) {
        m.why = why;
        out->add(std::move(m));
    }
}

// What an output or channel that should hear nothing heard: its peak
// against the silence limit; `when` follows the text (" after the stop").
Measurement silence(const std::string &name, const std::string &where, const Heard &heard, const std::string &when) {
    // The limit is an upper bound only. Clamping to the floor keeps a digitally empty recording at
    // a finite level that can be stored and shown.
    Measurement m = figure(name, where, std::max(analysis::kFloorDb, heard.level.peak_dbfs), "dBFS", kNoBound,
                           limits().silence_dbfs);
    // An empty `when` ends the text with "expected nothing"; any other takes the place of that
    // ending.
    m.why = where + " heard " + heard_label(heard) + " " + level_shown(m) +
            (when.empty() ? ", expected nothing" : when);
    return m;
}

std::string heard_nothing(const std::string &where, const Want &want) {
    return where + " heard nothing, expected " + mic_label(want.mic);
}

// The fundamental's level against the expected one, once its peak passed.
std::string tone_level_failure(const std::string &where, const Measurement &level, double want_db) {
    return where + ": fundamental at " + level_shown(level) + ", expected " + dbfs_text(want_db);
}

// The level `want` should arrive at; `how` gets "-20.0 dBFS at +18.0 dB",
// `controls` the gain controls' values.
double expected_db(const Want &want, const GainValues &gains, std::string *how,
                   std::string *controls = nullptr) {
    // `want` has to name a microphone that has a signal, since the pointer is used without a test.
    // The result is the signal's level plus the capture path's gain: -20 dBFS at +18 dB should
    // arrive at -2 dBFS.
    const MicSignal *signal = mic_signal(want.mic);
    std::string values;
    const double gain = capture_gain_db(want.mic, want.dec, gains, &values);
    *how = dbfs_text(signal->level_dbfs) + " at " + gain_text(gain);
    // `controls` may be null, for callers that name the gain but not the settings behind it.
    if (controls) *controls = values;
    return signal->level_dbfs + gain;
}

// Compares the two lists place by place, so the order of the writes counts as well as their
// values. It reports the first difference and stops, because after one missing or extra write the
// later places no longer line up. `summary` is changed only on failure.
bool check_writes(const std::vector<card::CtlWrite> &got, const std::vector<Setting> &want,
                  const char *what, std::string *summary, Outcome *out) {
    // Runs to the longer list's end, so that writes beyond the last expected one are looked at
    // too.
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        std::string problem;
        bool written = false;
        // Looks from place i onwards, not from the start: an earlier write to the same control has
        // already been matched with an earlier setting. This tells a missing write from one out of
        // order. With A, B wanted, a card that got only B reports A as not written; one that got
        // B, A reports that A was expected and B came.
        for (size_t k = i; k < got.size() && i < want.size(); ++k)
            written = written || got[k].control == want[i].control;
        // Also catches the case where the card's list has run out, since nothing is then found
        // from i on. Every branch after this one can therefore read got[i].
        if (i < want.size() && !written) {
            problem = want[i].shown + " not written";
        } else if (i >= want.size()) {
            problem = "unexpected write " + describe_write(got[i]);
        } else if (got[i].control != want[i].control || got[i].index != want[i].index ||
                   got[i].new_value != want[i].value) {
            problem = "expected " + want[i].shown + ", card got " + describe_write(got[i]);
        } else if (got[i].result != 0) {
            // The card's result is looked at only once control, index and value agree, so a
            // refusal is reported for the right write.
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

// The receiver's ultrasound `played` as a microphone's channel heard it
// through the box's seal, against the level a good seal and the box's
// path from the receiver give.
void check_seal(const std::string &where, const std::vector<int16_t> &channel, unsigned rate, const Heard &played,
                const FromMic &mic, Outcome *out) {
    const Limits &l = limits();
    const analysis::Spectrum s = analysis::spectrum(channel, rate);
    // The level played, changed by the path through the box and raised by the microphone's gain.
    // With -10 dBFS played, a path of -40 dB and a gain of +20 dB, -30 dBFS is expected.
    const double want = played.tone_dbfs + l.seal_path_db + mic.gain_db;
    // Read at the frequency the receiver played, not at the channel's own fundamental, because the
    // channel also carries its microphone's tone.
    Measurement m = figure_near("ultrasound", where, analysis::power_db(s.tone_power(played.frequency_hz)), "dBFS",
                                want, l.seal_tolerance_db);
    m.why = where + ": ultrasound of the receiver (" + fixed(played.frequency_hz, 0) + " Hz) through the seal at " +
            level_shown(m) + ", expected " + dbfs_text(want) + " ±" + fixed(l.seal_tolerance_db, 1) + " dB";
    out->add(std::move(m));
}

// A want of another kind has no capture path to take out, so its gain is 0 and the gain controls
// are not consulted. The text of the controls is not needed here and is dropped.
FromMic from_mic(const Want &want, const GainValues &gains) {
    std::string how;
    return {want.mic, want.kind == Want::Kind::mic ? capture_gain_db(want.mic, want.dec, gains, &how) : 0};
}

}  // namespace

std::string short_name(const ExpectedStream &e) {
    return std::string(e.capture ? "capture " : "playback ") + std::to_string(e.device);
}

// Gives for instance "playback 0, capture 1" in the list's order, and an empty text for an empty
// list.
std::string streams_text(const std::vector<ExpectedStream> &streams) {
    std::string text;
    for (const ExpectedStream &e : streams) text += (text.empty() ? "" : ", ") + short_name(e);
    return text;
}

// The common first step of the checks: listen settles the levels and whether there is anything to
// hear, then the fundamental gives the frequency and the tone's own level, and the frequency gives
// the microphone.
Heard hear(const std::vector<int16_t> &samples, unsigned rate) {
    Heard h = listen(samples, rate, limits().frequency_tolerance, limits().silence_dbfs);
    // Silence keeps what listen set. A fundamental looked for in near silence would be some bin of
    // the noise, and could pass for a microphone's tone.
    if (h.silent()) return h;
    const analysis::Tone tone = analysis::fundamental(samples, rate);
    h.frequency_hz = tone.frequency_hz;
    h.tone_dbfs = tone.level_dbfs;
    // Looked up again because the frequency has just been replaced by that of the fundamental.
    h.mic = mic_by_frequency(h.frequency_hz, limits().frequency_tolerance);
    return h;
}

// Index o is the same output in the recordings, in the result and in a row's `outputs`; the checks
// below rely on that.
Hearing listen_all(const Recordings &recordings) {
    Hearing heard;
    for (int o = 0; o < kOutputs; ++o) heard[o] = hear(recordings[o], card::kOutputRate);
    return heard;
}

// Compares the mixer writes at a case's start and end with those its table entry calls for, and
// sets `routes` to one short text. A name without an entry fails at once, as there is nothing to
// compare with.
void check_routes(const std::string &name, const RouteWrites &writes, Outcome *out) {
    const test_example *t = writes.entry;
    if (!t) {
        out->routes = "FAIL";
        out->fail("no test case \"" + name + "\" in all_test");
        return;
    }
    std::string summary;
    const bool on = check_writes(writes.started, writes.start, "start", &summary, out);
    // The end is checked only after a good start. Writes that began wrong would most likely end
    // wrong as well, and `summary` would lose the start's text.
    const bool off = on && check_writes(writes.ended, writes.end, "end", &summary, out);
    // Set from the table alone, whether or not the writes matched; in the choice below a failure
    // still comes before it.
    if (t->enable_count == 0 && t->disable_count == 0) out->untested = "no route in the table";
    if (!on || !off)
        out->routes = summary;
    else if (!out->untested.empty())
        out->routes = "none in the table";
    else
        out->routes = std::to_string(t->enable_count) + " on, " + std::to_string(t->disable_count) + " off";
}

// Returns indexes into `opened`, in the order of `want`. A stream that was never opened leaves no
// entry, so the result can be shorter than `want` and its places then no longer correspond. A
// stream opened with wrong parameters is still returned.
std::vector<size_t> check_streams(const std::vector<ExpectedStream> &want,
                                  const std::vector<card::Stream> &opened, Outcome *out) {
    std::vector<size_t> matched;
    std::vector<bool> used(opened.size(), false);
    bool ok = true;
    for (const ExpectedStream &e : want) {
        // SIZE_MAX stands for "not found" and ends the search at the first match. A stream already
        // taken is passed over, so two expected openings of one device and direction need two real
        // ones, matched in the order they were opened.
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
        // One failure for each stream, the earliest cause first: a stream that could not be opened
        // has no parameters worth comparing, and one with wrong parameters is reported for those
        // even if it also never started.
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
    // What no expected stream has claimed is a failure too, so a second opening of the same device
    // does not go unnoticed.
    for (size_t i = 0; i < opened.size(); ++i)
        if (!used[i]) {
            out->fail("unexpected stream: " + describe_stream(opened[i]));
            ok = false;
        }
    const std::string names = streams_text(want);
    out->streams = ok ? names : "FAIL " + names;
    return matched;
}

// Judges one output or channel by its frequency, its peak and its fundamental's level. `played` is
// used only for a want of the played kind and may be null otherwise. All three figures are
// recorded on any outcome, with one text for the first cause found.
void check_heard(const std::string &where, const Heard &heard, const Want &want, const Heard *played,
                 const GainValues &gains, Outcome *out) {
    const std::string label = heard_label(heard) + " ";
    // For the played kind. A microphone's want has its own tolerance, taken below.
    const double tolerance = limits().level_tolerance_db;
    switch (want.kind) {
        case Want::Kind::nothing:
            out->add(silence("peak", where, heard, ""));
            return;
        case Want::Kind::mic: {
            const std::string wanted = mic_label(want.mic);
            std::string how, controls;
            const double db = expected_db(want, gains, &how, &controls);
            const double hz = mic_signal(want.mic)->frequency_hz;
            const double sensitivity = limits().mic_level_tolerance_db;
            const Measurement f = figure_near("frequency", where, heard.frequency_hz, "Hz", hz,
                                              limits().frequency_tolerance * hz);
            // Peak and level are both held to the same value but read different things. The peak
            // takes in noise and distortion, while the level is that of the fundamental alone; a
            // weak tone under loud noise can pass the first and fail the second.
            const Measurement p = figure_near("peak", where, heard.level.peak_dbfs, "dBFS", db, sensitivity);
            const Measurement l = figure_near("level", where, std::max(analysis::kFloorDb, heard.tone_dbfs), "dBFS",
                                              db, sensitivity);
            // The order goes from the broadest cause to the narrowest: nothing heard, a wrong
            // tone, a wrong peak, then a wrong fundamental. The last branch is also reached when
            // all three pass.
            std::string why;
            if (heard.silent())
                why = heard_nothing(where, want);
            else if (!f.pass())  // at its tone's level: the peak carries all else it hears
                why = where + " heard " + label + level_shown(l) + ", expected " + wanted;
            else if (!p.pass())
                why = where + ": peak of " + wanted + " " + level_shown(p) + ", expected " + dbfs_text(db) + " ±" +
                      fixed(sensitivity, 1) + " dB: " + how + " (" + controls + ")";
            else
                why = tone_level_failure(where, l, db);
            record_all(out, {f, p, l}, why);
            return;
        }
        case Want::Kind::played: {
            // Without a reference there are no bounds to set, so the check fails here and adds no
            // figures.
            if (!played) {
                out->fail_measured(where + ": nothing was played to compare with");
                return;
            }
            const std::string wanted = "the played " + heard_label(*played);
            const Measurement f = figure_near("frequency", where, heard.frequency_hz, "Hz", played->frequency_hz,
                                              limits().frequency_tolerance * played->frequency_hz);
            // The reference is what was measured at the playback stream, not a nominal level. A
            // source that plays too loud therefore does not fail again at each output that carries
            // it faithfully.
            const Measurement p =
                figure_near("peak", where, heard.level.peak_dbfs, "dBFS", played->level.peak_dbfs, tolerance);
            const Measurement l = figure_near("level", where, std::max(analysis::kFloorDb, heard.tone_dbfs), "dBFS",
                                              played->tone_dbfs, tolerance);
            std::string why;
            if (heard.silent())
                why = where + " heard nothing, expected " + wanted;
            else if (!f.pass() || !p.pass())
                why = where + " heard " + label + level_shown(p) + ", expected " +
                      wanted + " " + dbfs_text(played->level.peak_dbfs);
            else
                why = tone_level_failure(where, l, played->tone_dbfs);
            record_all(out, {f, p, l}, why);
            return;
        }
    }
}

// "main mic (700 Hz) heard on top speaker, -42.0 dBFS", or without the
// signal's name ("heard on receiver") when `played` names it already.
std::string check_outputs(const Row &row, const Hearing &heard, const Heard *played,
                          const GainValues &gains, Outcome *out) {
    // Outputs that heard the same share one phrase. `what` holds a % where the names of the
    // outputs go once they are all known.
    struct Group {
        std::string what;
        std::vector<std::string> where;
    };
    std::vector<Group> groups;
    for (int o = 0; o < kOutputs; ++o) {
        check_heard(card::output_name(o), heard[o], row.outputs[o], played, gains, out);
        // A silent output has been judged by the line above; it is only left out of the text.
        if (heard[o].silent()) continue;
        // The signal's name is dropped only where the output was to carry what was played and that
        // is known. An output with another want names what it heard.
        const bool named = !played || row.outputs[o].kind != Want::Kind::played;
        const std::string what =
            named ? heard_label(heard[o]) + " heard on %, " + dbfs_text(heard[o].level.peak_dbfs)
                  : "heard on %";
        // Outputs are grouped by the finished text, so two microphone outputs come together only
        // when label and level read alike. The groups keep the order of their first output.
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group &x) { return x.what == what; });
        if (g == groups.end()) g = groups.insert(groups.end(), {what, {}});
        g->where.push_back(card::output_name(o));
    }
    std::string text;
    for (const Group &g : groups) {
        std::string part = g.what;
        // Both forms of the text built above contain a %, which this replacement relies on.
        part.replace(part.find('%'), 1, joined(g.where));
        text += (text.empty() ? "" : "; ") + part;
    }
    return text.empty() ? "nothing heard" : text;
}

// Goes through the outputs to the end even after one has failed, so that the Outcome holds the
// figures of all of them.
bool check_quiet(const Hearing &after_stop, Outcome *out) {
    bool quiet = true;
    for (int o = 0; o < kOutputs; ++o) {
        const Measurement peak = silence("peak after the stop", card::output_name(o), after_stop[o], " after the stop");
        Measurement floor = figure("noise floor after the stop", card::output_name(o),
                                   std::max(analysis::kFloorDb, after_stop[o].level.rms_dbfs), "dBFS", kNoBound,
                                   limits().silence_dbfs);
        quiet = quiet && peak.pass() && floor.pass();
        // An RMS does not exceed the peak of the same samples, so when the RMS is over the limit
        // the peak is too, and the peak's text serves for both.
        record_all(out, {peak, floor}, peak.why);
    }
    return quiet;
}

// Works from a single number, the largest amplitude, so it has no frequency to go by. It compares
// that level with what each microphone would give through the same decoder and gains, and names
// the nearest within tolerance.
void check_peak(const Row &row, long long peak, const GainValues &gains, Outcome *out) {
    // The peak names the microphone: each plays its own level.
    const Want &want = row.capture[0];
    const double got_db = dbfs(static_cast<double>(peak));
    int who = -1;
    std::string who_how;
    const double tolerance = limits().mic_level_tolerance_db;
    // Starting at the tolerance means a microphone further off is never named and `who` stays -1.
    // The comparison includes equality, so one exactly at the tolerance counts, and of two equally
    // near the later one is taken.
    double nearest = tolerance;
    for (int m = 0; m < card::kMicCount; ++m) {
        std::string how;
        const double off = std::fabs(expected_db(mic_via(m, want.dec), gains, &how) - got_db);
        if (off <= nearest) {
            nearest = off;
            who = m;
            who_how = how;
        }
    }
    std::string how, controls;
    const double want_db = expected_db(want, gains, &how, &controls);
    const std::string wanted = mic_label(want.mic) + " at " + dbfs_text(want_db) + ": " + how + " (" +
                               controls + ")";
    Measurement m = figure_near("getMaxAmplitude", "capture 0", got_db, "dBFS", want_db, tolerance);
    out->measured = "getMaxAmplitude " + std::to_string(peak) + " (" + dbfs_text(got_db) + ")";
    if (who >= 0) out->measured += ": " + mic_label(who) + " captured, " + who_how;
    // When the wanted microphone is the nearest, the level is within its tolerance and this text
    // is not called for. It matters when another microphone is named, or none.
    const std::string is = who >= 0 && who != want.mic ? " is the level of " + mic_label(who) : " matches no microphone";
    m.why = peak == 0 ? "getMaxAmplitude 0: nothing captured, expected " + wanted
                      : "getMaxAmplitude " + level_shown(m) + is + ", expected " + wanted;
    out->add(std::move(m));
    // A peak at full scale is a clipped capture, whatever level it reads as.
    Measurement c = figure("clipped samples", "capture 0", peak >= 32767 ? 1 : 0, "", kNoBound,
                           limits().mic_clipped_max);
    // The figure is 1 or 0 and not a count, because a maximum shows that full scale was reached
    // but not how often.
    c.why = "getMaxAmplitude " + std::to_string(peak) + ": capture 0 clipped samples at full scale";
    out->add(std::move(c));
}

// Checks the playback worker's own tone as it reached the stream. The returned Heard can serve as
// the `played` reference for the outputs.
Heard check_tone(const std::vector<int16_t> &samples, unsigned rate, Outcome *out) {
    const Level level = measure_level(samples);
    const double hz = analysis::fundamental(samples, rate).frequency_hz;
    out->measured = fixed(hz, 1) + " Hz, peak " + dbfs_text(level.peak_dbfs) + ", RMS " +
                    dbfs_text(level.rms_dbfs) + ", " + seconds(static_cast<double>(samples.size()) / rate);
    const double tolerance = limits().level_tolerance_db;
    const Measurement f = figure_near("frequency", "playback 0", hz, "Hz", kToneFrequency,
                                      limits().frequency_tolerance * kToneFrequency);
    const Measurement p = figure_near("peak", "playback 0", level.peak_dbfs, "dBFS", kToneLevelDb, tolerance);
    // The RMS catches a wrong waveform that the peak cannot. A square wave at the right peak of
    // -13.98 dBFS has an RMS of -13.98 dBFS too, 3 dB above that of the sine.
    const Measurement r =
        figure_near("RMS", "playback 0", level.rms_dbfs, "dBFS", kToneLevelDb - kSineCrestDb, tolerance);
    std::string why;
    if (!f.pass())
        why = "tone at " + f.shown(1) + " Hz, expected " + fixed(kToneFrequency, 0) + " Hz";
    else if (!p.pass())
        why = "peak " + level_shown(p) + ", expected " + dbfs_text(kToneLevelDb) + " (volume 0.2)";
    else
        why = "RMS " + level_shown(r) + ", expected " + dbfs_text(kToneLevelDb - kSineCrestDb);
    record_all(out, {f, p, r}, why);
    check_quality("playback 0", samples, rate, true, out);
    return hear(samples, rate);
}

Heard check_wav_played(const std::vector<uint8_t> &played, const WavFile &file, Outcome *out) {
    const Heard heard = hear(samples_s16(played), kSpkRate);
    // Two bytes for each 16-bit sample, times the channels. The divisions below are whole, so a
    // part of a frame at the end is not counted.
    const size_t frame = 2 * kSpkChannels;
    out->measured = "played " + std::to_string(played.size() / frame) + " of " +
                    std::to_string(file.data.size() / frame) + " frames of spk.wav, " +
                    fixed(heard.frequency_hz, 0) + " Hz " + dbfs_text(heard.level.peak_dbfs);
    const double file_frames = static_cast<double>(file.data.size() / frame);
    // Both bounds are the file's own length, so one frame too few or too many fails.
    record(out, "frames played", "playback 0", static_cast<double>(played.size() / frame), "frames", file_frames,
           file_frames);
    // Frames the same length may still differ.
    if (played.size() == file.data.size() && played != file.data)
        out->fail_measured("what was played differs from spk.wav's samples");
    Measurement f = figure_near("frequency", "playback 0", heard.frequency_hz, "Hz", kSpkFrequency,
                                limits().frequency_tolerance * kSpkFrequency);
    f.why = "tone at " + f.shown(1) + " Hz, spk.wav holds " + fixed(kSpkFrequency, 0) + " Hz";
    out->add(std::move(f));
    return heard;
}

// Checks the file first and its sound second. `recorded` is the number of frames the file should
// hold, and `skip` the number at its start that came before the routes being checked.
void check_recording(const Row &row, const WavFile &file, uint64_t recorded, uint64_t skip,
                     const GainValues &gains, const Heard *through_seal, Outcome *out) {
    const ExpectedStream &e = row.streams[0];
    const std::string problem = wav_check(file);
    // A block size of 0 is taken as 1 so that the division is defined.
    const uint64_t frames = file.data_size / (file.block_align ? file.block_align : 1);
    out->measured = std::to_string(file.format.channels) + " ch " + std::to_string(file.format.rate) +
                    " Hz " + std::to_string(file.format.bits) + "-bit, " + std::to_string(frames) +
                    " frames, header " + (problem.empty() ? "valid" : "INVALID");
    // One fault at most, the header's first, since the format and the frame count are both read
    // from it.
    std::string fault;
    if (!problem.empty())
        fault = "header: " + problem;
    else if (file.format.channels != e.channels || file.format.rate != e.rate || file.format.bits != 16)
        fault = "expected " + std::to_string(e.channels) + " ch " + std::to_string(e.rate) + " Hz 16-bit";
    else if (frames == 0 || frames != recorded)
        fault = std::to_string(frames) + " frames in the file, " + std::to_string(recorded) + " recorded";
    // Nothing below runs on a faulty file: the samples are split by the expected channel count,
    // which would mix the channels of a file laid out otherwise.
    if (!fault.empty()) {
        out->fail_measured(fault);
        return;
    }
    // What each channel holds, from the first frame recorded under the
    // routes being checked.
    std::vector<int16_t> samples = samples_s16(file.data);
    // `skip` counts frames and the samples are interleaved: 100 frames of 4 channels drop 400
    // samples. It is capped at the file's length, so a longer skip leaves no samples.
    const uint64_t skipped = std::min<uint64_t>(skip * e.channels, samples.size());
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(skipped));
    std::string channels_text;
    std::vector<Phase> phases;
    for (unsigned c = 0; c < e.channels; ++c) {
        std::vector<int16_t> channel = channel_of(samples, e.channels, c);
        const Heard h = hear(channel, e.rate);
        const Want want_here = c < row.capture.size() ? row.capture[c] : Want{};
        // Quality, seal and phase are measured only where the wanted microphone was really heard.
        // On any other tone the figures would describe the wrong signal; check_heard below reports
        // that case.
        if (want_here.kind == Want::Kind::mic && h.mic == want_here.mic) {
            phases.push_back({"ch" + std::to_string(c + 1), channel, mic_signal(h.mic)->frequency_hz});
            const FromMic mic = from_mic(want_here, gains);
            check_quality(phases.back().where, channel, e.rate, false, out, &mic);
            if (through_seal) check_seal(phases.back().where, channel, e.rate, *through_seal, mic, out);
        }
        const std::string where = e.channels > 1 ? "ch" + std::to_string(c + 1) : "";
        // The channel's samples are moved away here, so every measurement of them has to come
        // before this line; `phases` holds its own copy.
        out->signals.push_back({where.empty() ? "the recording" : where, e.rate, std::move(channel)});
        // Its tone's level: the peak also carries what else the channel hears
        // (the seal rows' ultrasound, the box's noise).
        channels_text += ", " + (where.empty() ? "" : where + " ") +
                         (h.silent() ? "silence" : heard_label(h) + " " + dbfs_text(h.tone_dbfs));
        const Want want = c < row.capture.size() ? row.capture[c] : Want{};
        check_heard(where.empty() ? "the recording" : where, h, want, nullptr, gains, out);
    }
    // Phases are compared from two channels on. `skip` goes along because the samples start that
    // many frames into the stream.
    if (phases.size() > 1) check_phases(phases, e.rate, skip, out);
    out->measured += channels_text + out->no_route();
}

// Records the distortion figures of one signal. `mic` decides which have a limit: with it, THD is
// held to the microphone limit and check_mic follows; without it, SNR is held instead. Figures
// without bounds are still recorded.
analysis::Tone check_quality(const std::string &where, const std::vector<int16_t> &samples, unsigned rate,
                             bool limit_thd_n, Outcome *out, const FromMic *mic) {
    const analysis::Spectrum s = analysis::spectrum(samples, rate);
    const analysis::Tone tone = analysis::fundamental(s);
    const analysis::Distortion d = analysis::distortion(s, tone);
    const Limits &l = limits();
    record(out, "THD", where, d.thd_db, "dB", kNoBound, mic ? l.mic_thd_max_db : kNoBound);
    // The same distortion as the line above in another unit, left without bounds so that one cause
    // does not fail twice.
    record(out, "THD", where, d.thd_percent, "%", kNoBound, kNoBound);
    record(out, "THD+N", where, d.thd_n_db, "dB", kNoBound, limit_thd_n ? l.thd_n_max_db : kNoBound);
    // A microphone's noise is held to its own limit, whatever its tone's level.
    record(out, "SNR", where, d.snr_db, "dB", mic ? kNoBound : l.snr_min_db, kNoBound);
    if (mic) check_mic(where, samples, rate, tone, d, *mic, out);
    return tone;
}

void check_mic(const std::string &where, const std::vector<int16_t> &samples, unsigned rate,
               const analysis::Tone &tone, const analysis::Distortion &d, const FromMic &mic, Outcome *out) {
    const Limits &l = limits();
    const std::string who = mic_label(mic.mic);
    // The noise's RMS (Spectrum power 2σ²) from the tone's power over it.
    const double noise = tone.level_dbfs - d.snr_db - analysis::power_db(2) - mic.gain_db;
    Measurement n = figure("noise floor", where, noise, "dBFS", kNoBound, l.mic_noise_max_dbfs);
    n.why = where + ": noise floor of " + who + " " + level_shown(n) + " RMS, above " + n.broken_bound(1) + " dBFS";
    out->add(std::move(n));
    // The offset is a linear value, so the gain is divided out as a factor: 0.05 of full scale at
    // +20 dB is 0.005 at the microphone.
    const double dc = analysis::dc_offset(samples) / std::pow(10.0, mic.gain_db / 20);
    Measurement o = figure("DC offset", where, dc, "", -l.mic_dc_max, l.mic_dc_max);
    o.why = where + ": DC offset of " + who + " " + o.shown(4) + " of full scale, beyond ±" + o.broken_bound(4);
    out->add(std::move(o));
    // Counted on the samples as recorded, without taking the gain out, because clipping happens at
    // the recording's full scale.
    Measurement c = figure("clipped samples", where, static_cast<double>(analysis::clipped_samples(samples)), "",
                           kNoBound, l.mic_clipped_max);
    c.why = where + ": " + c.shown(0) + " clipped samples of " + who + ", above " + c.broken_bound(0);
    out->add(std::move(c));
    // From the first sample the path delivered: what comes before is its latency.
    const auto first = std::find_if(samples.begin(), samples.end(), [](int16_t v) { return v != 0; });
    // When all samples are zero this is empty, since the search then ends at the end.
    const std::vector<int16_t> carried(first, samples.end());
    const std::vector<analysis::Gap> gaps = analysis::gaps(carried, rate, tone.frequency_hz);
    // A gap's start counts from the first carried sample, so the text adds back what was cut off
    // to give the time in the recording. With 960 samples cut and a gap at 480, at 48000 Hz, that
    // is 1440 samples or 30.0 ms. The text is built only when there is a gap to read.
    Measurement g = figure("gaps", where, static_cast<double>(gaps.size()), "", kNoBound, l.mic_gaps_max);
    if (!gaps.empty())
        g.why = where + ": " + g.shown(0) + " gaps in " + who + "'s tone, the first " +
                fixed(1000.0 * static_cast<double>(gaps[0].start + static_cast<size_t>(first - samples.begin())) / rate,
                      1) +
                " ms in";
    out->add(std::move(g));
}

// Works in two passes: the first measures each output that carries a signal and picks a reference,
// the second measures how much of the reference's tone leaks into the outputs that should be
// quiet. The headphones are then compared with each other.
void check_signals(const Row &row, const Recordings &recordings, const Hearing &heard, bool tone_row,
                   const GainValues &gains, Outcome *out) {
    const Limits &l = limits();
    int reference = -1;
    std::array<analysis::Tone, kOutputs> tones{};
    for (int o = 0; o < kOutputs; ++o) {
        const Want &want = row.outputs[o];
        // A silent output has no tone to measure, so its entry in `tones` keeps its default and it
        // cannot become the reference.
        if (want.kind == Want::Kind::nothing || heard[o].silent()) continue;
        const FromMic mic = from_mic(want, gains);
        tones[o] = check_quality(card::output_name(o), recordings[o], card::kOutputRate, tone_row, out,
                                 want.kind == Want::Kind::mic ? &mic : nullptr);
        // The first output with a signal, in the outputs' order; the later ones are not used for
        // crosstalk.
        if (reference < 0) reference = o;
    }
    // With nothing heard anywhere there is no tone to look for, and neither crosstalk nor balance
    // means anything.
    if (reference < 0) return;
    // What the others heard of the reference output's tone.
    const double hz = tones[reference].frequency_hz;
    for (int o = 0; o < kOutputs; ++o) {
        if (row.outputs[o].kind != Want::Kind::nothing) continue;
        const analysis::Spectrum s = analysis::spectrum(recordings[o], card::kOutputRate);
        // Relative to the reference and not to full scale: -90 dBFS of a tone that plays at -20
        // dBFS is a crosstalk of -70 dB.
        const double db = analysis::power_db(s.tone_power(hz)) - tones[reference].level_dbfs;
        const std::string where = card::output_name(o);
        Measurement m = figure("crosstalk", where, db, "dB", kNoBound, l.crosstalk_max_db);
        // An output heard above the silence limit fails for that.
        m.why = heard[o].silent() ? where + " heard " + card::output_name(reference) + "'s " + fixed(hz, 0) +
                                        " Hz at " + m.shown(1) + " dB, above " + m.broken_bound(1) + " dB"
                                  : silence("peak", where, heard[o], "").why;
        out->add(std::move(m));
    }
    const Want &left = row.outputs[card::kHeadphoneLeft], &right = row.outputs[card::kHeadphoneRight];
    // Balance makes sense only when both sides should carry the same signal. A positive figure
    // means that the left is louder. If one side was silent its tone is still the default, so the
    // text names the silence instead of the difference.
    if (left.kind != Want::Kind::nothing && left.kind == right.kind && left.mic == right.mic) {
        const double db = tones[card::kHeadphoneLeft].level_dbfs - tones[card::kHeadphoneRight].level_dbfs;
        Measurement m = figure("balance", "headphones", db, "dB", -l.balance_max_db, l.balance_max_db);
        // A side that heard nothing fails for that.
        const std::string apart =
            "headphone left " + m.shown(2) + " dB against right, beyond ±" + fixed(l.balance_max_db, 2) + " dB";
        m.why = heard[card::kHeadphoneLeft].silent()    ? heard_nothing("headphone left", left)
                : heard[card::kHeadphoneRight].silent() ? heard_nothing("headphone right", right)
                                                        : apart;
        out->add(std::move(m));
    }
}

void check_latency(const Row &row, const Recordings &recordings, Outcome *out) {
    const Limits &l = limits();
    for (int o = 0; o < kOutputs; ++o) {
        const Want &want = row.outputs[o];
        // Only microphone signals are timed, since the onset is looked for at the microphone's
        // known frequency.
        if (want.kind != Want::Kind::mic || recordings[o].empty()) continue;
        const double rate = card::kOutputRate;
        const analysis::Lag lag = analysis::tone_onset(analysis::to_unit(recordings[o]), card::kOutputRate,
                                                       mic_signal(want.mic)->frequency_hz, recordings[o].size() / 2);
        // 480 samples at 48000 Hz are 10 ms.
        const double ms = lag.samples * 1000 / rate;
        const std::string where = card::output_name(o);
        Measurement m = figure("latency", where, ms, "ms", kNoBound, l.latency_max_ms);
        m.why = mic_label(want.mic) + " reached " + where + " after " + m.shown(1) + " ms, over " +
                m.broken_bound(1) + " ms";
        out->add(std::move(m));
    }
}

// Lays out one speaker's segment in frames: 4096 of silence, the marker of 4096, 2048 of silence,
// then steps of 8192 back to back, the first at 10240. Positions are relative to the segment's
// start, so the same plan serves both speakers.
Sweep sweep_plan() {
    constexpr size_t kLead = 4096, kMarker = 4096, kGap = 2048, kStepFrames = 8192;
    Sweep sweep;
    sweep.marker_first = kLead;
    sweep.marker_frames = kMarker;
    size_t at = kLead + kMarker + kGap;
    const Limits &l = limits();
    // Steps rise by a third of an octave, doubling every three: from 100 Hz they go to about 126,
    // 159 and 200 Hz. The loop ends only at the break below.
    for (int k = 0;; ++k) {
        const double hz = l.response_low_hz * std::pow(2.0, k / 3.0);
        // The small margin keeps a step that lands on the upper limit but is rounded just above
        // it. Half the sample rate ends the sweep as well, since no higher tone can be
        // represented.
        if (hz > l.response_high_hz * 1.0001 || hz >= kSweepRate / 2.0) break;
        sweep.steps.push_back({hz, at, kStepFrames});
        at += kStepFrames;
    }
    sweep.segment_frames = at;
    return sweep;
}

// Speaker 0's marker rises from 200 to 8000 Hz and the other's falls. Opposite directions
// correlate poorly with each other, so each marker can be found without being taken for the
// other's. make_sweep and find_marker both use this function and so agree on the shape.
std::vector<int16_t> sweep_marker(const Sweep &sweep, int speaker) {
    constexpr double kPi = 3.141592653589793, kFrom = 200, kTo = 8000;
    const size_t n = sweep.marker_frames;
    std::vector<int16_t> marker(n);
    const double f0 = speaker == 0 ? kFrom : kTo, f1 = speaker == 0 ? kTo : kFrom;
    const double seconds = static_cast<double>(n) / kSweepRate;
    for (size_t i = 0; i < n; ++i) {
        // The phase below is the integral of a frequency that goes from f0 to f1 in a straight
        // line over `seconds`; halfway through it is 4100 Hz in either direction.
        const double t = static_cast<double>(i) / kSweepRate;
        // A linear chirp under a Hann window.
        const double phase = 2 * kPi * (f0 * t + (f1 - f0) * t * t / (2 * seconds));
        // Zero at the first and the last sample, hence n - 1, so the marker starts and ends
        // without a click. It needs a marker longer than one frame.
        const double window = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(n - 1));
        marker[i] = static_cast<int16_t>(std::lround(32767 * kSweepAmplitude * window * std::sin(phase)));
    }
    return marker;
}

// Sized to where a third segment would start, which is the end of the second. The buffer starts as
// silence, so the leads and gaps need no writing, and each speaker's channel stays silent during
// the other's segment.
std::vector<int16_t> make_sweep(const Sweep &sweep) {
    std::vector<int16_t> out(segment_start(sweep, 2) * kSweepChannels, 0);
    for (int speaker = 0; speaker < 2; ++speaker) {
        const size_t base = segment_start(sweep, speaker);
        // Writes mono samples into one channel of the interleaved buffer. With two channels, frame
        // 10 of speaker 1 goes to index 21.
        const auto put = [&](size_t first, const std::vector<int16_t> &mono) {
            for (size_t i = 0; i < mono.size(); ++i)
                out[(base + first + i) * kSweepChannels + static_cast<size_t>(speaker)] = mono[i];
        };
        put(sweep.marker_first, sweep_marker(sweep, speaker));
        for (const SweepStep &s : sweep.steps) put(s.first, make_sine(kSweepRate, 1, s.frames, s.hz, kSweepAmplitude));
    }
    return out;
}

namespace {

// `n` samples of `v` from `from` (silence beyond its end), as doubles.
std::vector<double> stretch(const std::vector<int16_t> &v, long from, size_t n) {
    std::vector<double> out(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        // Signed, so that a position before the recording's start reads as silence too: from -2,
        // four samples are 0, 0, v[0] and v[1].
        const long at = from + static_cast<long>(i);
        if (at >= 0 && at < static_cast<long>(v.size())) out[i] = v[static_cast<size_t>(at)] / 32768.0;
    }
    return out;
}

// The normalised correlation of `a` and `b`, of one length.
double correlation(const std::vector<double> &a, const std::vector<double> &b) {
    // The result is 1 for the same shape at any loudness, -1 for the same shape inverted and 0
    // when either is all zeros, which also avoids dividing by zero.
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Where speaker `speaker`'s marker is in `recorded` and how alike it is.
struct Found {
    long at = 0;
    // Keeps its sign: a speaker wired the wrong way round gives a negative value.
    double correlation = 0;
};
Found find_marker(const Sweep &sweep, int speaker, const std::vector<int16_t> &recorded) {
    const std::vector<double> marker = analysis::to_unit(sweep_marker(sweep, speaker));
    const analysis::Lag lag = analysis::cross_correlate(marker, analysis::to_unit(recorded), recorded.size());
    Found f;
    f.at = std::lround(lag.samples);
    // The search gives the place; this second pass over the samples there gives a value that does
    // not depend on loudness and can be held to a fixed limit.
    f.correlation = correlation(marker, stretch(recorded, f.at, marker.size()));
    return f;
}

}  // namespace

// Finds both markers, uses them to line the recording up with the file, then reads response, THD
// and rub and buzz at each step. `path_db` is the gain expected between the file and the
// recording.
void check_sweep(const Sweep &sweep, const std::vector<int16_t> &recorded, double path_db, Outcome *out) {
    const Limits &l = limits();
    // make_sweep scales by 32767 while samples are read back over 32768; the ratio makes the
    // reference match what is measured.
    const double played_db = analysis::amplitude_db(kSweepAmplitude * 32767 / 32768);
    const char *const speakers[] = {"top speaker", "bottom speaker"};
    Found found[2];
    // Both are found before either is judged, because a speaker without a marker borrows the
    // other's lag.
    for (int s = 0; s < 2; ++s) found[s] = find_marker(sweep, s, recorded);
    std::string summary;
    for (int s = 0; s < 2; ++s) {
        const std::string speaker = speakers[s];
        // Where the file had the marker; a speaker whose marker is not
        // found is read where the other's lag puts it.
        const auto in_file = [&](int k) { return static_cast<long>(segment_start(sweep, k) + sweep.marker_first); };
        // The size alone decides whether the marker was found, so an inverted speaker is still
        // lined up by its own marker. Its polarity figure below keeps the sign and fails.
        const bool heard = std::fabs(found[s].correlation) >= l.sweep_correlation_min;
        const bool other = std::fabs(found[1 - s].correlation) >= l.sweep_correlation_min;
        // The recording's frame of the file's first.
        const long lag = heard ? found[s].at - in_file(s) : other ? found[1 - s].at - in_file(1 - s) : 0;
        Measurement polarity = figure("polarity", speaker, found[s].correlation, "", l.sweep_correlation_min, kNoBound);
        polarity.why = speaker + ": polarity (the marker's correlation) " + fixed(polarity.value, 2) + ", below " +
                       fixed(l.sweep_correlation_min, 2);
        out->add(std::move(polarity));
        record(out, "latency", speaker, static_cast<double>(found[s].at - in_file(s)) * 1000.0 / kSweepRate, "ms",
               kNoBound, l.sweep_latency_max_ms);
        double worst = 0;
        // Each figure's steps fail for one cause, said by the step furthest out.
        std::vector<Measurement> figures[3];
        for (const SweepStep &step : sweep.steps) {
            // The middle half of the step: away from the steps beside it.
            const long from = lag + static_cast<long>(segment_start(sweep, s) + step.first + step.frames / 4);
            // For a step at 10240 this reads 4096 frames from 12288, before the segment's start
            // and the lag are added.
            const analysis::Spectrum spectrum =
                analysis::spectrum(stretch(recorded, from, step.frames / 2), kSweepRate);
            // The tone is set at the step's known frequency and not searched for. A search could
            // settle on a harmonic or on noise when the speaker hardly plays the step.
            analysis::Tone tone;
            tone.frequency_hz = step.hz;
            tone.power = spectrum.tone_power(step.hz);
            tone.level_dbfs = analysis::power_db(tone.power);
            // What is left after the played level and the path is the speaker's own response: -38
            // dBFS measured, -6 played and a path of -30 dB give -2 dB.
            const double db = tone.level_dbfs - played_db - path_db;
            const std::string at = fixed(step.hz, 0) + " Hz";
            figures[0].push_back(figure(speaker + " response", at, db, "dB", l.response_lower.at(step.hz),
                                        l.response_upper.at(step.hz)));
            // Compared by size but kept with its sign; the summary shows the size.
            if (std::fabs(db) > std::fabs(worst)) worst = db;
            figures[1].push_back(figure(speaker + " THD", at, analysis::distortion(spectrum, tone).thd_db, "dB",
                                        kNoBound, l.sweep_thd_max_db));
            // Only the low steps are read for rub and buzz, and a step with no harmonic orders to
            // measure adds no figure, so this list may be empty.
            if (step.hz < l.rub_buzz_below_hz) {
                const analysis::HigherHarmonics hh = analysis::higher_harmonics(spectrum, tone);
                if (hh.orders > 0)
                    figures[2].push_back(figure(speaker + " rub and buzz", at, hh.db, "dB", kNoBound, l.rub_buzz_max_db));
            }
        }
        for (std::vector<Measurement> &steps : figures) {
            // How far a figure lies outside its bounds, 0 when it is within them.
            const auto beyond = [](const Measurement &m) {
                return std::max(m.value < m.low ? m.low - m.value : 0.0, m.value > m.high ? m.value - m.high : 0.0);
            };
            const auto furthest = std::max_element(steps.begin(), steps.end(), [&](const Measurement &a,
                                                                                    const Measurement &b) {
                return beyond(a) < beyond(b);
            });
            // An empty list has no furthest step, so the end is tested before it is read. The text
            // is taken before the list is moved into record_all.
            const std::string why = furthest == steps.end() ? "" : furthest->reason();
            record_all(out, std::move(steps), why);
        }
        summary += (s ? ", " : "") + speaker + " within " + fixed(std::fabs(worst), 1) + " dB";
    }
    // Reads the first and the last step, so the plan must have at least one.
    out->measured = std::to_string(sweep.steps.size()) + " steps " + fixed(sweep.steps.front().hz, 0) + " Hz to " +
                    fixed(sweep.steps.back().hz, 0) + " Hz at " + card::mic_name(kListeningMic) + ": " + summary;
}

// `hz` comes from the caller, so the level is that of the tone which should be there even when
// something louder is also heard.
void check_acoustic_level(const std::string &output, const std::vector<int16_t> &recorded, unsigned rate, double hz,
                          double want_dbfs, Outcome *out) {
    const analysis::Spectrum spectrum = analysis::spectrum(recorded, rate);
    const double db = analysis::power_db(spectrum.tone_power(hz));
    out->add(figure_near("acoustic level", output + " at " + card::mic_name(kListeningMic), db, "dBFS", want_dbfs,
                         limits().acoustic_tolerance_db));
    out->measured += ", " + dbfs_text(db) + " at " + card::mic_name(kListeningMic);
}

void check_phases(const std::vector<Phase> &channels, unsigned rate, uint64_t skip, Outcome *out) {
    const Limits &l = limits();
    double first = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
        const Phase &c = channels[i];
        // Each microphone's tone is sin(2π·f·n/rate) at frame n of the stream.
        const double start = 360.0 * c.frequency_hz * static_cast<double>(skip) / rate;
        // The samples begin `skip` frames into the stream, where the tone has already turned;
        // taking that off gives the phase at frame 0. For 700 Hz, 1200 frames and 48000 Hz it is
        // 6300 degrees, 17.5 turns: left in, a correct channel would read 180 degrees and seem
        // inverted.
        const double deg = wrapped(analysis::phase_deg(analysis::to_unit(c.samples), rate, c.frequency_hz) - start);
        // Nearer to half a turn than to none counts as inverted. Both bounds are 1, so -1 fails.
        const Measurement polarity = figure("polarity", c.where, std::fabs(deg) <= 90 ? 1 : -1, "", 1, 1);
        const Measurement phase = figure("phase", c.where, deg, "deg", -l.phase_max_deg, l.phase_max_deg);
        const std::string off = polarity.pass() ? c.where + " at " + phase.shown(1) + " deg, beyond ±" +
                                                      fixed(l.phase_max_deg, 1) + " deg"
                                                : c.where + " is inverted (" + fixed(deg, 1) + " deg)";
        record_all(out, {polarity, phase}, off);
        // The first channel is the reference for the relative phase and has no figure of its own
        // for it.
        if (i == 0) {
            first = deg;
            continue;
        }
        // The difference is wrapped again: 170 against -170 degrees differ by 340, which is really
        // -20. Two channels can each be within the limit and still be too far apart, which this
        // figure catches.
        Measurement relative = figure("relative phase", c.where + " to " + channels[0].where, wrapped(deg - first),
                                      "deg", -l.phase_max_deg, l.phase_max_deg);
        // A channel off on its own fails for that.
        if (!phase.pass()) relative.why = off;
        out->add(std::move(relative));
    }
}

}  // namespace factory
