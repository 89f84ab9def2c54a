// The factory run: every test of the library in the order a factory station
// runs them, on the simulated card, with one report row per test.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "card/card_faults.h"

class Library;
namespace factory {
struct Outcome;
// One command line to the library (as aet's commands take it); false, with
// `out` failed saying why, when it cannot be called.
bool call_line(const Library &library, const std::string &line, long long *result, Outcome *out);
}  // namespace factory

// The file the ultrasound receiver test plays ("spk.wav" in the storage
// root): 0.5 s of a 21000 Hz tone at -6 dBFS, 96000 Hz mono 16-bit.
constexpr unsigned kSpkRate = 96000;
constexpr unsigned kSpkChannels = 1;
constexpr unsigned kSpkFrames = 48000;
constexpr double kSpkFrequency = 21000;
constexpr double kSpkAmplitude = 0.5;

// Creates the storage root and the folders the platform would have
// ("qelo_log/MMI_test"), and writes spk.wav there when `write_spk` is set or
// it is not yet a whole WAV file (wav_sizes_agree). The library creates no
// folder itself.
bool prepare_storage(const std::string &root, bool write_spk, std::string *error);

// A route broken on purpose: right after TEST's start command switched its
// routes, CONTROL is set to VALUE on the simulated card (as if the codec had
// not taken the row's write). The row's end list may set it back.
struct RouteBreak {
    std::string test;  // a row of the report: "echo main"
    std::string control;
    std::string value;  // an item name, or a number for every value
};
// "TEST:CONTROL=VALUE"; false with `error` set.
bool parse_route_break(const std::string &text, RouteBreak *out, std::string *error);

// The factory run's default pace. The station waits on stream events and the
// card's clock, never on stretches of wall time, so its verdicts and figures
// hold at any speed the host keeps up with: a release build over libsimcard
// holds 2000 x. The card's output window (about 11 s of card time) must
// outlast the station's slowest look at it, though: at 300 x that is 36 ms
// of real time, which a sanitized build beside a loaded machine's other work
// can miss (an echo row then hears nothing); sanitized builds default to
// 30 x. Over a real tinyalsa the card sits at the kernel interface and stops
// a stream that runs late in XRUN, as the kernel does: a worker that lags a
// buffer (8.5 ms at 10 x) loses its tone, which a loaded host does now and
// then at any useful speed. There the run defaults to 0 (as --speed 0): instant
// on the card's virtual clock, the same frames at any load.
#if defined(AET_CARD_AT_KERNEL_INTERFACE)
constexpr double kDefaultFactorySpeed = 0;
#elif defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kDefaultFactorySpeed = 30;
#else
constexpr double kDefaultFactorySpeed = 300;
#endif

struct FactoryOptions {
    std::string storage;             // the library's storage root
    std::string out = "out";         // the run writes its report into a folder of its own in here ...
    std::string report;              // ... or into this one, when set
    std::string serial;              // the unit's
    std::string station;             // the station's name
    double speed = kDefaultFactorySpeed;  // paced streams, times real time; 0: instant
    int log_priority = -1;           // show log lines from this priority on; -1 none
    CardFaults faults;               // broken on purpose
    double mic_noise_dbfs = -HUGE_VAL;  // the microphones' noise floor (RMS); -inf: none
    std::vector<std::pair<double, double>> speaker_response;  // Hz, dB; none: flat
    std::string limits;              // a limits file (factory/limits.json's form); empty: the defaults
    std::vector<RouteBreak> breaks;
};

// The library's log lines during a factory run: shown from `log_priority`
// on, or, at -1, kept out of the report (a row's are dropped after it).
void show_factory_log(int log_priority);

// Prints the report and writes the station's files beside the run's WAV
// files; returns 0 when every row passed and the files were written, 1 otherwise.
int run_factory(const Library &library, const FactoryOptions &options);
// The same rows on a real card (real_card.cpp), in real time, with what a
// front end can see there: routes read back, the library's words, the
// microphones' peak and the recordings. `speed`, `faults` and `breaks` are
// not used.
int run_factory_on_card(const Library &library, const FactoryOptions &options);
