// Faults set on the simulated card on purpose, before the commands or the
// factory run start, and the unit in its test fixture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CardFaults {
    std::vector<unsigned> absent_devices;     // --no-device
    std::vector<std::string> missing_controls;  // --no-control
    std::vector<std::string> refused_controls;  // --refuse-writes
    // Initialised here, so that the faults above can be given alone in braces.
    std::string fixture{};                    // --fixture
    std::vector<std::string> defects{};       // --defect, in order over the fixture
    uint64_t unit_seed = 0;                   // --unit-seed
    bool fixture_given() const { return !fixture.empty() || !defects.empty() || unit_seed != 0; }
};

// Takes the devices and controls away from the card just reset and sets
// the unit in its fixture. False with `error` saying what the card lacks
// ("the card has no device 7") or refused, and `option` the option that
// asked for it ("--no-device").
bool apply_card_faults(const CardFaults &faults, std::string *error, std::string *option);
