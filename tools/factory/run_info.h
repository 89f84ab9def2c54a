// What a station's report says about its run: the run's id and folder, and
// where the library under test and its tinyalsa come from.
#pragma once

#include <ctime>
#include <string>

#include "factory/report.h"

class Library;

namespace factory {

// "2026-12-24T18:45:01Z".
std::string iso_time(std::time_t t);
// "20261224T184501Z-SN42"; the serial's characters other than letters,
// digits, '-', '_' and '.' become '_' (it names a folder). No serial, no suffix.
std::string run_id(std::time_t t, const std::string &serial);
// Creates `base`/`id` (with "-2", "-3", ... when that exists already) and
// sets `folder` to it; false with `error` set.
bool make_run_folder(const std::string &base, const std::string &id, std::string *folder,
                     std::string *error);

// Fills the library's version and build id, the card's name and the
// tinyalsa the library is bound to, for a library already open.
void describe_library(const Library &library, RunInfo *run);

}  // namespace factory
