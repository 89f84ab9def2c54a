// A session: the commands of the command line (and of standard input for
// "-") run in order in one process, with what the card did shown between
// the library's log lines and each command's result.
#pragma once

#include <string>

#include "aet/options.h"

class Library;

// Sets up the simulated card as the options say (nothing on a real card).
// False with `error` set.
bool setup_card(const Options &o, std::string *error);

// Checks every command given, sets up the card and runs them: the exit
// status (2 when a command line or a line of standard input was bad, 1 when
// a command failed).
int run_session(const Library &library, const Options &o);
