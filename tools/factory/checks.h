// The factory run's checks: free functions from a row's plan and what the
// station observed to the row's measured cells and verdict.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "card/card.h"
#include "factory/analysis.h"
#include "factory/outcome.h"
#include "factory/row.h"
#include "card/signals.h"
#include "kit/wav.h"

namespace factory {

// The checks' limits are limits() (factory/limits.h).

using Recordings = std::array<std::vector<int16_t>, kOutputs>;
using Hearing = std::array<Heard, kOutputs>;
// What a signal sounds like: its level, silence below the silence limit,
// its fundamental's frequency and the microphone that names.
Heard hear(const std::vector<int16_t> &samples, unsigned rate);
Hearing listen_all(const Recordings &recordings);

// "playback 40", "capture 0, playback 40".
std::string short_name(const ExpectedStream &e);
std::string streams_text(const std::vector<ExpectedStream> &streams);

// One expected control write.
struct Setting {
    std::string control;
    unsigned index;
    int value;
    std::string shown;  // "\"TX DMIC MUX0\" = DMIC1"
};

// The test case a start switched, its lists as the card should get them,
// and the writes the card got from the start and from the stop.
struct RouteWrites {
    const test_example *entry = nullptr;  // null: no such test case
    std::vector<Setting> start, end;
    std::vector<card::CtlWrite> started, ended;
};
// Sets the routes cell, and marks a test case without routes untested.
void check_routes(const std::string &name, const RouteWrites &writes, Outcome *out);

// Sets the streams cell; returns, for each stream of the plan found, its
// index in `opened` (the streams the row opened, in order).
std::vector<size_t> check_streams(const std::vector<ExpectedStream> &want,
                                  const std::vector<card::Stream> &opened, Outcome *out);

// Whether `heard` at `where` is what `want` asks for; `played` is what the
// row's stream carried (Want::Kind::played); `gains` the gains the row ran with.
void check_heard(const std::string &where, const Heard &heard, const Want &want, const Heard *played,
                 const GainValues &gains, Outcome *out);
// Checks every output against the row's plan; says what was heard where.
std::string check_outputs(const Row &row, const Hearing &heard, const Heard *played,
                          const GainValues &gains, Outcome *out);
// After a stop no output may hear anything more.
bool check_quiet(const Hearing &after_stop, Outcome *out);

// The measured cell of a level row from the peak getMaxAmplitude reported,
// and that peak against the planned microphone's level.
void check_peak(const Row &row, long long peak, const GainValues &gains, Outcome *out);
// The measured cell of the worker's tone; returns what the tone sounds like.
Heard check_tone(const std::vector<int16_t> &samples, unsigned rate, Outcome *out);
// What was played of spk.wav against the file.
Heard check_wav_played(const std::vector<uint8_t> &played, const WavFile &file, Outcome *out);
// The seal rows' ultrasound, which the receiver plays while the microphones
// record: 2 s of 21000 Hz at -6 dBFS, 48000 Hz mono (the station stops it).
constexpr unsigned kSealToneRate = 48000;
constexpr size_t kSealToneFrames = 2 * kSealToneRate;
constexpr double kSealToneHz = 21000;
constexpr double kSealToneAmplitude = 0.5;
// A recording the library wrote: its header, its length against the
// `recorded` frames, and each channel from frame `skip` on; `through_seal`
// (or null) the receiver's ultrasound each microphone's channel should hear
// through the box's seal.
void check_recording(const Row &row, const WavFile &file, uint64_t recorded, uint64_t skip,
                     const GainValues &gains, const Heard *through_seal, Outcome *out);

// A signal that carries microphone `mic` through capture gains of `gain_db`.
struct FromMic {
    int mic;
    double gain_db;
};
// THD, THD+N and SNR of the tone in `samples` at `where`, THD+N held to its
// limit when `limit_thd_n`, SNR to its limit unless the signal is `mic`'s
// (then check_mic's figures too); returns the tone's fundamental.
analysis::Tone check_quality(const std::string &where, const std::vector<int16_t> &samples, unsigned rate,
                             bool limit_thd_n, Outcome *out, const FromMic *mic = nullptr);
// A microphone's signal (its `tone`, `d` its distortion) held to the
// microphone limits, referred to the microphone: its noise floor, DC offset,
// clipped samples and gaps in its tone.
void check_mic(const std::string &where, const std::vector<int16_t> &samples, unsigned rate,
               const analysis::Tone &tone, const analysis::Distortion &d, const FromMic &mic, Outcome *out);
// The outputs' figures beyond frequency and level: THD, THD+N (its limit on
// a `tone_row`) and SNR of each output that heard its signal (a
// microphone's through the gains the row ran with, `gains`), crosstalk of
// the others at that signal's frequency, the headphones' balance.
void check_signals(const Row &row, const Recordings &recordings, const Hearing &heard, bool tone_row,
                   const GainValues &gains, Outcome *out);
// An echo row's latency: where each microphone's tone starts on its output.
void check_latency(const Row &row, const Recordings &recordings, Outcome *out);

// The fixture's microphone the output rows listen with: one no other row
// captures, its own tone off while it listens.
constexpr int kListeningMic = card::kDmic0;
// Its stream, opened by wave_capture_start.
constexpr ExpectedStream kListenCapture{0, true, 1, 48000, 1024, 4};
// A tone row's tone at `hz` as the listening microphone heard it
// (`recorded`, while the tone played): its level against `want_dbfs`, the
// level the drive, the box's path and the capture gain make.
void check_acoustic_level(const std::string &output, const std::vector<int16_t> &recorded, unsigned rate, double hz,
                          double want_dbfs, Outcome *out);

// The sweep row's signal, two channels: channel 0 drives the top speaker,
// channel 1 the bottom one, each in its own segment while the other is
// silent. A segment is silence, a marker (a chirp, rising for the top
// speaker and falling for the bottom one, that finds the segment in a
// recording, its lag and its sign), silence, then stepped tones a third of
// an octave apart from the response limits' low to their high frequency.
constexpr unsigned kSweepRate = 48000;
constexpr unsigned kSweepChannels = 2;
constexpr double kSweepAmplitude = 0.5;  // of full scale: -6 dBFS
struct SweepStep {
    double hz;
    size_t first;  // its first frame, from its segment's start
    size_t frames;
};
struct Sweep {
    size_t marker_first = 0, marker_frames = 0;  // from the segment's start
    size_t segment_frames = 0;
    std::vector<SweepStep> steps;
};
Sweep sweep_plan();
// Where segment `speaker` (0: top, 1: bottom) starts in the file.
inline size_t segment_start(const Sweep &sweep, int speaker) {
    return static_cast<size_t>(speaker) * sweep.segment_frames;
}
// Speaker `speaker`'s marker (0: top, 1: bottom), mono.
std::vector<int16_t> sweep_marker(const Sweep &sweep, int speaker);
// The played file's samples, interleaved.
std::vector<int16_t> make_sweep(const Sweep &sweep);
// What came back of the sweep at the fixture's microphone (`recorded`,
// mono): per speaker its marker's correlation (its polarity), its latency
// against where the file had it, and at each step its response (the tone's
// level against `path_db`, the level the played amplitude, the box's path
// and the capture gain make) within the response curves, its THD, and on
// low steps its rub and buzz.
void check_sweep(const Sweep &sweep, const std::vector<int16_t> &recorded, double path_db, Outcome *out);

// A recording's channel that carries a microphone's tone.
struct Phase {
    std::string where;  // "ch1"
    std::vector<int16_t> samples;
    double frequency_hz;
};
// Polarity and phase of each channel against its microphone's tone, from
// frame `skip` of the stream on, and each channel's phase relative to the
// first's.
void check_phases(const std::vector<Phase> &channels, unsigned rate, uint64_t skip, Outcome *out);

}  // namespace factory
