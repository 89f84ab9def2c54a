// The factory run's rows by name, in their order, as its manual's example
// report lists them.
#pragma once

#include <string>
#include <vector>

inline const std::vector<std::string> kTests = {
    "echo main",        "echo sec",         "echo nsmic",      "echo hsmic",          "echo hsmic_spk",
    "echo main_spk",    "echo hs_hp",       "mic level main",  "mic level sec",       "mic level nsmic",
    "receiver handset", "receiver headset", "speaker",         "ultrasound receiver", "ultrasound mic",
    "mic seal dual",    "mic seal three",   "speaker response"};
// The rows whose test cases have no route in the table: n/a on every card
// where nothing else fails.
inline const std::vector<std::string> kUntested = {"echo hsmic_spk",   "echo main_spk",       "receiver handset",
                                                   "receiver headset", "ultrasound receiver", "ultrasound mic"};
