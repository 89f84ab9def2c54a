// Faults set on the simulated card on purpose, before the commands or the
// factory run start.
#pragma once

#include <string>
#include <vector>

struct CardFaults {
    std::vector<unsigned> absent_devices;     // --no-device
    std::vector<std::string> missing_controls;  // --no-control
    std::vector<std::string> refused_controls;  // --refuse-writes
};

// Takes the devices and controls away from the card just reset. False with
// `error` saying what the card lacks ("the card has no device 7") and
// `option` the option that asked for it ("--no-device").
bool apply_card_faults(const CardFaults &faults, std::string *error, std::string *option);
