// The factory run: every test of the library in the order a factory station
// runs them, on the simulated card, with one report row per test.
#pragma once

#include <string>
#include <vector>

#include "card_faults.h"

class Library;

// The file the ultrasound receiver test plays ("spk.wav" in the storage
// root): 0.5 s of a 21000 Hz tone at -6 dBFS, 96000 Hz mono 16-bit.
constexpr unsigned kSpkRate = 96000;
constexpr unsigned kSpkChannels = 1;
constexpr unsigned kSpkFrames = 48000;
constexpr double kSpkFrequency = 21000;
constexpr double kSpkAmplitude = 0.5;

// Creates the storage root and the folders the platform would have
// ("qelo_log/MMI_test"), and writes spk.wav there when `write_spk` is set or
// it does not exist yet. The library creates no folder itself.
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

struct FactoryOptions {
    std::string storage;             // the library's storage root
    std::string out = "out";         // where the run saves its WAV files
    double speed = 10;               // paced streams, times real time
    int log_priority = -1;           // show log lines from this priority on; -1 none
    CardFaults faults;               // broken on purpose
    std::vector<RouteBreak> breaks;
};

// The library's log lines during a factory run: shown from `log_priority`
// on, or, at -1, kept out of the report (a row's are dropped after it).
void show_factory_log(int log_priority);

// Prints the report; returns 0 when every row passed, 1 otherwise.
int run_factory(const Library &library, const FactoryOptions &options);
// The same rows on a real card (real_card.cpp), in real time, with what a
// front end can see there: routes read back, the library's words, the
// microphones' peak and the recordings. `speed`, `faults` and `breaks` are
// not used.
int run_factory_on_card(const Library &library, const FactoryOptions &options);
