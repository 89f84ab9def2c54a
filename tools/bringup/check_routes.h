// The bring-up check: does every route of the table work on this card?
#pragma once

#include <string>
#include <vector>

#include "audio_engineer_test.h"

class Library;

// The feature's name as rows are labelled ("echo", "single_mic"); empty
// for a number that is none of the features.
std::string feature_word(uint32_t feature);
// A row's label: its feature's word and its name, "single_mic main".
std::string row_label(const test_example &row);

// The route table the library exports, or null with `error` set.
const test_example *route_table(const Library &library, std::string *error);

// For each row of the route table (or those `tests` name, by label or by
// name alone), switches it on through the library's control writer, reads
// every control of its start list back, then switches it off and reads back
// its end list. Prints one line per row, the mismatches under it, and a
// summary; returns 0 when every row passed, 1 on any mismatch, 2 when a
// test names no row.
int run_check_routes(const Library &library, const std::vector<std::string> &tests);
