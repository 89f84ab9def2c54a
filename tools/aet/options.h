// aet's command line: its options, each a row of one table that also makes
// the usage text, and which of them go with which way of running.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "card/card_faults.h"
#include "factory/factory.h"

constexpr int kUsageError = 2;

struct Options {
    std::string lib;
    std::string storage = AET_STORAGE_ROOT;
    std::string out = "out";
    double speed = -1;
    int priority = -1;  // "*:P" or -s; -1: the command's own default
    bool filtered = false;  // a filterspec was given (its tags are set on the console)
    std::string mic;
    double mic_noise = -HUGE_VAL;
    std::vector<std::pair<double, double>> speaker_response;
    std::string limits;
    std::vector<std::string> mic_tones;  // SOURCE=HZ:DBFS
    CardFaults faults;
    std::vector<RouteBreak> breaks;
    std::string report;
    std::string serial;
    std::string station;
    std::vector<std::string> commands;
    bool version = false;
    bool out_given = false;
};

// Parses argv: the options, the filterspecs (set on the console as they
// come) and the commands. A bad command line ends the process with status 2;
// --help prints the usage and ends it.
Options parse_options(int argc, char **argv);

// How a command line runs: a session of commands, the factory run, or one
// of the commands that run alone (controls, list, ...).
enum class RunMode { session, factory, alone };
// Ends the process with status 2 when an option given does not go with
// `mode` (`alone`: the name of the command that runs alone) or with the
// card: on a real card, the options that steer the simulated one.
void check_options(const Options &o, RunMode mode, const std::string &alone, bool simulated);

// Flushes the output, closes setFd's descriptors and ends the process
// without running destructors: library threads may still run.
[[noreturn]] void finish(int status);
[[noreturn]] void usage_error(const std::string &text);
