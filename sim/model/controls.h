// Control values as the codec checks and stores them, and the journal of
// control writes.
#pragma once

#include <string>

#include "simcard.h"

namespace simcard {

struct State;
struct Control;

// The codec's check of one value: 0 with the value as
// stored in `stored`, -EINVAL for a value it refuses, -ENOTSUP for a type
// it cannot write. store_value also stores it and moves the route epoch.
int check_value(const Control &c, int value, int &stored);
int store_value(State &st, Control &c, unsigned index, int value);
void journal_write(State &st, int card, const std::string &control, unsigned index,
                   int old_value, int new_value, int result);

// Appends one entry, dropping the oldest beyond the limit.
void journal_append(State &st, const simcard_ctl_write &w);
void journal_trim(State &st);

}  // namespace simcard
