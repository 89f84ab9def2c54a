// The route table as the library reads it, stated once for the front end:
// which row a test case switches, and what a widget's control and value
// mean to the library's control writer.
#pragma once

#include <cstdint>
#include <string>

#include "audio_engineer_test.h"

namespace kit {

// The row of `table` (AET_TEST_COUNT rows) that route switching picks for
// `name` and `feature`: name and feature both, then, for a feature with bit
// FEATURE_ECHO_TEST or FEATURE_ECHO_TEST_I2S set, the first row of that
// name whatever its feature. Null when none.
const test_example *find_route(const test_example *table, const std::string &name, uint32_t feature);

// A widget's control or value that starts with a digit is a number, read as
// the writer reads it: its leading digits (what follows is ignored),
// saturating at INT_MAX. A control number is the control's place in the
// card's list; a value number goes to every value of the control (an
// enumeration takes it as an item index). Any other value names an
// enumeration's item. False, with `number` untouched, when `text` is not a
// number.
bool widget_number(const char *text, int *number);

}  // namespace kit
