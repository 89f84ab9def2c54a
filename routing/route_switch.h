// Test route switching: at most one test case of all_test is active.
#pragma once

// Index in all_test of the active test case, or -1. Command thread only.
// Declared here only for the tests and the fuzzer to look inside.
extern int current_id;

// Ends the active test case (its end list) and starts the first row named
// `name` with `feature` (for features with bit 0x1 or 0x4, else the first
// row named `name`). "false" only ends. Opens and closes the card's mixer.
void mixer_en(const char *name, int feature) noexcept;
