/*
 * Passes the requested faults to the card one by one and stops at the first it refuses, leaving
 * those before it in force, with the fixture loaded ahead of the defects that go over it.
 */
#include "card/card_faults.h"

#include "card/card.h"

bool apply_card_faults(const CardFaults &faults, std::string *error, std::string *option) {
    for (const unsigned device : faults.absent_devices) {
        const int playback = card::set_device_present(device, false, false);
        const int capture = card::set_device_present(device, true, false);
        // A device may exist in one direction only, so a single refusal is accepted; both together
        // mean there is no such device.
        if (playback != 0 && capture != 0) {
            *option = "--no-device";
            *error = "the card has no device " + std::to_string(device);
            return false;
        }
    }
    for (const std::string &name : faults.missing_controls) {
        if (card::remove_control(name) != 0) {
            *option = "--no-control";
            *error = "the card has no control \"" + name + "\"";
            return false;
        }
    }
    for (const std::string &name : faults.refused_controls) {
        if (card::refuse_writes(name) != 0) {
            *option = "--refuse-writes";
            *error = "the card has no control \"" + name + "\"";
            return false;
        }
    }
    // The card fills `error` itself here, so only the option is added.
    if (!faults.fixture.empty() && card::load_fixture(faults.fixture, error) != 0) {
        *option = "--fixture";
        return false;
    }
    for (const std::string &given : faults.defects)
        if (card::apply_defect(given, error) != 0) {
            *option = "--defect";
            return false;
        }
    // A seed of 0 stands for none given and is not passed on.
    if (faults.unit_seed != 0 && card::set_unit_seed(faults.unit_seed) != 0) {
        *option = "--unit-seed";
        *error = "refused by the card";
        return false;
    }
    return true;
}
