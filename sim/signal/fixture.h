// The handset in its test fixture: the parts (microphones, and the outputs'
// transducers: speakers, receiver, headphone channels), the acoustic path
// from each output to each microphone, the box's ambient noise and seal,
// named defects that change them on purpose, and a unit-to-unit spread.
// Plain values only: no card state, so simcard-run can check a fixture
// file and a defect before it runs a program (acoustics.cpp renders them).
//
// Every parameter has a key, the same in a fixture file, in
// simcard_fixture_value() and in the defects' table:
//   ambient                        dBFS RMS of the box's noise at each microphone
//   seal-leak                      dB the receiver's ultrasound loses through the seal
//   crosstalk                      dB of every other output leaking into each output
//   dropout-every                  capture loses one period in every N (0: none)
//   mic.MIC.sensitivity            dB
//   mic.MIC.lowpass, .highpass     Hz of a second-order corner (off: none)
//   mic.MIC.hiss                   dBFS RMS of its own noise
//   mic.MIC.dc                     constant added to its capture path, full scale
//   mic.MIC.clip                   dBFS where its capture path saturates
//   mic.MIC.line                   the microphone whose signal its line carries
//   output.OUT.gain                dB
//   output.OUT.lowpass, .highpass  Hz
//   output.OUT.peak-hz, .peak-db   a resonance (peaking filter, Q 1)
//   output.OUT.polarity            1 or -1
//   output.OUT.buzz                dB of rub and buzz (see acoustics.cpp)
//   output.OUT.clip                dBFS where it saturates
//   output.OUT.drive               the output whose signal it plays
//   path.OUT.MIC.gain              dB from full-scale drive to the microphone
//   path.OUT.MIC.delay             ms
//   path.OUT.MIC.lowpass, .highpass  Hz
// MIC and OUT are the card's names (simcard_mic_name, simcard_output_name),
// any case, a space or a hyphen alike: DMIC1, headset-mic, top-speaker,
// headphone-left, receiver. A path's OUT or MIC may be "*": every one
// (when set; a value read names one path).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "simcard.h"

namespace simcard {

// Second-order corners and a resonance; 0 Hz: none.
struct Response {
    double lowpass_hz = 0.0;
    double highpass_hz = 0.0;
    double peak_hz = 0.0;
    double peak_db = 0.0;
};

struct MicPart {
    double sensitivity_db = 0.0;
    Response response;
    double hiss_dbfs = -HUGE_VAL;
    double dc = 0.0;
    double clip_dbfs = 0.0;
    int line = 0;  // the microphone this line carries: itself by default
};

struct OutputPart {
    double gain_db = 0.0;
    Response response;
    double polarity = 1.0;
    double buzz_db = -HUGE_VAL;
    double clip_dbfs = 0.0;
    int drive = 0;  // the output whose signal it plays: itself by default
};

struct AcousticPath {
    double gain_db = -HUGE_VAL;
    double delay_ms = 0.0;
    Response response;
};

struct Fixture {
    std::array<MicPart, SIMCARD_MIC_COUNT> mics;
    std::array<OutputPart, SIMCARD_OUTPUT_COUNT> outputs;
    std::array<std::array<AcousticPath, SIMCARD_MIC_COUNT>, SIMCARD_OUTPUT_COUNT> paths;
    double ambient_dbfs = -HUGE_VAL;
    double seal_leak_db = 0.0;
    double crosstalk_db = -HUGE_VAL;
    double dropout_every = 0.0;
};

// A good unit in the box.
Fixture nominal_fixture();

// Sets the parameter `key` (above) to `value`, a number or "off" (-inf dB,
// no corner); a line or a drive takes a part's name. False with `why`.
bool set_fixture_value(Fixture &f, const std::string &key, const std::string &value, std::string *why);
// A parameter's value (a line or a drive: the part's number). False for an
// unknown key.
bool fixture_value(const Fixture &f, const std::string &key, double *value);

// Reads a fixture file over `f`: `key = value` lines, '#' to the end of a
// line a comment. False with `why` naming the line.
bool read_fixture_file(const std::string &path, Fixture &f, std::string *why);

// One named defect: NAME[:PART[,PART]][=AMOUNT]. Without parts, its default
// ones; without an amount, its default amount.
struct DefectInfo {
    const char *name;
    const char *parts;      // its default parts, "" for one of the fixture
    const char *parameter;  // what the amount sets, with its unit; "" when it takes none
    const char *amount;     // default amount, "" when it takes none
    const char *what;
};
size_t defect_count();
const DefectInfo &defect_info(size_t i);
bool apply_defect(Fixture &f, const std::string &given, std::string *why);

// The unit with serial spread `seed` over `base`: each microphone's
// sensitivity within +-1 dB, each output's gain and resonance within
// +-1 dB together, each path up to 0.1 ms later; seed 0: `base` itself.
Fixture spread_unit(const Fixture &base, uint64_t seed);

// The lower-case, hyphenated form of a part's name (as keys take it).
std::string part_key(const std::string &name);

}  // namespace simcard
