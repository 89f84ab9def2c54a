// "aet list": what a command line can call and with which values.
#pragma once

#include <string>
#include <vector>

#include "audio_engineer_test.h"

class Library;

// Every callable function with its usage line, then every value string the
// test commands accept: the route table's rows by the feature each command
// looks up, the commands' own keywords, and what each value starts.
std::string listing(const test_example *table);

int run_list(const Library &library, const std::vector<std::string> &args);
