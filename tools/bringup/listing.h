// "aet list": what a command line can call and with which values; "aet
// list defects": the defects the simulated card can be given.
#pragma once

#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "card/card.h"

class Library;

// Every callable function with its usage line, then every value string the
// test commands accept: the route table's rows by the feature each command
// looks up, the commands' own keywords, and what each value starts.
std::string listing(const test_example *table);

// "aet list defects": each defect of the simulated card, its default
// parts, what its amount sets and its default amount.
std::string defect_listing(const std::vector<card::Defect> &defects);
int run_list(const Library &library, const std::vector<std::string> &args);
