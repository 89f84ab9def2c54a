// The bring-up check: does every route of the table work on this card?
#pragma once

#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "factory/row.h"

class Library;

// The feature's name as rows are labelled ("echo", "single_mic"); empty
// for a number that is none of the features.
std::string feature_word(uint32_t feature);
// A row's label: its feature's word and its name, "single_mic main".
std::string row_label(const test_example &row);

// The route table the library exports, or null with `error` set.
const test_example *route_table(const Library &library, std::string *error);

// The streams that the test command switching `row` starts, as the factory
// run's plan has them (device, direction, configuration); none for a row
// that switches routes only.
std::vector<factory::ExpectedStream> started_streams(const test_example &row);
// "capture 31", "playback 40".
std::string stream_name(const factory::ExpectedStream &s);
// Opens the stream on `card` as the test opens it and closes it again: ""
// when it opened, "missing" when the card has no such device, "busy" when
// another client holds it, else the open's error text.
std::string probe_stream(unsigned card, const factory::ExpectedStream &s);

// For each row of the route table (or those `tests` name, by label or by
// name alone), switches it on through the library's control writer, reads
// every control of its start list back, then switches it off and reads back
// its end list, and opens each stream its test starts (probe_stream). Prints
// one line per row, the mismatches and the streams that did not open under
// it, and a summary; returns 0 when every row passed, 1 on any mismatch or
// stream that is missing or refused its configuration (a busy one is shown
// and passes), 2 when a test names no row.
int run_check_routes(const Library &library, const std::vector<std::string> &tests);
