// Commands of the front end: a library function's name and its values, as
// one command-line argument or one line of standard input ("micTest main",
// "aplay_en 40"), plus the front end's own "wait" and "setFd PATH ...".
#pragma once

#include <string>
#include <vector>

class Library;

struct Command;

// A library function the command line can call. `params` has one letter
// per parameter, saying how its word is parsed: S text, I int32, U uint32,
// H uint16, L int64, F float, P a path the front end opens (its descriptor
// is passed), M a pcm_format (uint32) by number or name ("S16_LE").
// `result`: 'v' none, 'i' a number, 's' a status code (0 or -errno), 'p' a
// peak level. `call` calls the bound symbol as the function's own type with
// the parsed values: false, with `error` set, when the call could not be
// made (setFd's file cannot be opened).
struct Function {
    const char *name;
    const char *params;
    char result;
    const char *usage;  // the parameters' names, space-separated
    bool (*call)(const Command &command, long long *value, std::string *error);
};

// The callable function named `name`, or null.
const Function *find_function(const std::string &name);
// Why an exported name cannot be called from a command line, or null when
// it is not one of those names.
const char *refusal(const std::string &name);
// Every callable function, in interface order.
const std::vector<Function> &functions();

struct Command {
    enum class Kind { call, wait_ms, wait_writes, wait_reads };
    Kind kind = Kind::call;
    std::string line;                 // as given, without blanks around it
    const Function *function = nullptr;
    std::vector<std::string> values;  // the words after the name
    std::vector<long long> integers;  // per parameter (integers only)
    float number = 0;                 // the F parameter
    void *symbol = nullptr;           // bound by bind_command
};

// Splits a line into words at blanks; "..." or '...' quote a word (which
// may then be empty or hold blanks). False on an unterminated quote.
bool split_words(const std::string &line, std::vector<std::string> *words, std::string *error);
// `word` quoted so that split_words gives it back as one word, whatever it
// holds (spaces, quotes).
std::string quote_word(const std::string &word);

// Parses and checks one command. Errors name the command and say what is
// wrong ("unknown function", "missing VALUE", a number out of range, a
// refused function). An empty or blank line is an error too.
bool parse_command(const std::string &line, Command *out, std::string *error);

// Looks the function up in the loaded library.
bool bind_command(Command *command, const Library &library, std::string *error);

// Calls a bound command's function. `value` receives its result (0 for
// functions without one). False, with `error` set, when the call could not
// be made (setFd's file cannot be opened).
bool call_function(const Command &command, long long *value, std::string *error);

// Closes every descriptor the setFd commands opened (at exit).
void close_set_fd_descriptors();

// "= 0", "= -5 (EIO)", "= 6553 (-14.0 dBFS)"; empty for functions without
// a result.
std::string result_text(const Function &function, long long value);
