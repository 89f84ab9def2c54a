// What the front end prints, in one order: the library's log lines (it
// defines __android_log_print, exported from the executable, so the
// dlopened library's calls land here and not in liblog), the card's
// activity and the commands' results. Log lines come from any thread.
#pragma once

#include <string>
#include <vector>

namespace console {

// Holds the output lock: nothing else is printed meanwhile.
class Guard {
public:
    Guard();
    ~Guard();
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

// Log lines below `priority` (ANDROID_LOG_*) are dropped, but for tags that
// have their own. Default DEBUG.
void set_min_priority(int priority);
// Lines of `tag` are shown from `priority` on whatever the default is.
// Called before the library's threads start.
void set_tag_priority(const std::string &tag, int priority);
// Parses "V", "D", "I", "W", "E", "F", "S" (silent) or verbose/debug/info/
// warn/error/fatal/silent (any case); -1 when it is none of them.
int parse_priority(const std::string &text);

// A logcat filterspec, "TAG:P" or "*:P" with P one of V D I W E F S; the
// tag is empty for "*". False when `text` is not one.
bool parse_filterspec(const std::string &text, std::string *tag, int *priority);

// Called with the output lock held at each log line, shown or not, so that
// what the card did first is printed first. The hook must not log, and it
// writes no file: it runs on whichever thread logs.
void set_before_line(void (*hook)());

// While on, log lines are kept instead of printed (the factory run).
struct Line {
    int priority;
    std::string tag;
    std::string text;
};
void set_capture(bool on);
std::vector<Line> take_captured();

// One line in logcat's brief format, "D/tag( pid): text", per line of
// `text` (a trailing newline ends the last line, it does not add one).
std::string brief(int priority, const std::string &tag, int pid, const std::string &text);

// Prints `text` as it stands; print() takes the lock, print_locked() needs
// it held.
void print(const std::string &text);
void print_locked(const std::string &text);
// `path` as the output shows it: relative to the current folder when it
// lies under it ("/home/u/aet/out/a.wav" as "out/a.wav" in /home/u/aet),
// otherwise as given.
std::string shown_path(const std::string &path);

// "aet: TEXT" on standard error, after what standard output holds.
void error(const std::string &text);

}  // namespace console
