// aet: drives libaudio_engineer_test.so one command at a time, as a factory
// test front end does, and shows what happened.
#include <android/log.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "activity.h"
#include "card.h"
#include "card_faults.h"
#include "commands.h"
#include "console.h"
#include "factory/factory.h"
#include "library.h"

#ifndef AET_STORAGE_ROOT
#error "AET_STORAGE_ROOT names the storage root of the library built beside aet"
#endif

namespace {

// Exit status for a command line, card option or command that can't be accepted. Status 1 stands
// for what fails later: loading the library, preparing the storage or running a command.
constexpr int kUsageError = 2;
constexpr int kWaitTimeoutMs = 10000;

// AET_STORAGE_ROOT is joined to its neighbours at compile time, so the macro must expand to a
// string literal.
const char kUsage[] =
    "usage: aet [OPTIONS] COMMAND...\n"
    "       aet [OPTIONS] factory\n"
    "\n"
    "Loads libaudio_engineer_test.so and runs the commands in order in one process.\n"
    "A COMMAND is one argument: a function's name and its values ('micTest main',\n"
    "'aplay_en 40', getMaxAmplitude); '-' reads one command per line from standard\n"
    "input. \"factory\" runs every test of the library and prints a report.\n"
    "\n"
    "Commands besides the library's functions:\n"
    "  wait MS               let MS milliseconds pass\n"
    "  wait writes DEVICE N  until playback DEVICE had N writes in all (simulated card)\n"
    "  wait reads DEVICE N   until capture DEVICE had N reads in all (simulated card)\n"
    "  setFd PATH OFFSET LENGTH   opens PATH and passes its descriptor\n"
    "\n"
    "Options:\n"
    "  --lib PATH         the library (default: the one built beside aet)\n"
    "  --storage DIR      that library's storage root (default: " AET_STORAGE_ROOT ")\n"
    "  --out DIR          where what playback streams played is saved as WAV (default: out)\n"
    "  -v LEVEL           show log lines from LEVEL on: V D I W E (default D; factory: none)\n"
    "  --speed X          simulated streams run X times real time, 0 instantly\n"
    "                     (default 1; factory 10)\n"
    "  --mic SOURCE       capture device 0 delivers SOURCE instead of what the card's\n"
    "                     routes carry: tone:HZ[:AMPLITUDE] (full scale 1), silence,\n"
    "                     or a 16-bit WAV file\n"
    "  --no-device N      the card has no PCM device N (breaks the card on purpose)\n"
    "  --no-control NAME  the card has no control NAME\n"
    "  --break TEST:CONTROL=VALUE\n"
    "                     factory: right after TEST's start (a row of the report,\n"
    "                     \"echo main\"), CONTROL is set to VALUE (breaks a route on purpose)\n"
    "  -h, --help         this text\n";

struct Options {
    std::string lib;
    std::string storage = AET_STORAGE_ROOT;
    std::string out = "out";
    // Negative means the option was not given. 0 can't serve as the marker because it is a valid
    // speed, so main and setup_card test the sign to choose their defaults.
    double speed = -1;
    // Negative means not given here too: a command run then uses the debug level, while the
    // factory run gets the negative value passed on.
    int priority = -1;
    std::string mic;
    CardFaults faults;
    std::vector<RouteBreak> breaks;
    std::vector<std::string> commands;
};

// Null until main creates it, and print_activity_locked uses it unchecked, so nothing may print
// activity before that.
Activity *g_activity = nullptr;  // never freed: the log hook may run at exit

// The caller must hold a console::Guard. main also registers this as the console's before-line
// hook, so it must not take the guard itself; print_activity is the form for callers without it.
void print_activity_locked() {
    std::vector<std::string> lines;
    g_activity->drain(&lines);
    for (const std::string &line : lines) console::print_locked(line);
}

void print_activity() {
    console::Guard guard;
    print_activity_locked();
}

// Flushing stdout first keeps earlier output ahead of the message when both streams go to the same
// place.
void error_line(const std::string &text) {
    console::Guard guard;
    std::fflush(stdout);
    std::fprintf(stderr, "aet: %s\n", text.c_str());
    std::fflush(stderr);
}

// Every way out of main ends here. _exit skips stdio's own flushing as well as destructors and
// exit handlers, so whatever must reach the user or the disk has to be written before; main ends
// the activity for that reason before its last call.
[[noreturn]] void finish(int status) {
    close_set_fd_descriptor();
    std::fflush(stdout);
    std::fflush(stderr);
    // Library threads may still run (the front end's to stop): leave without
    // running destructors under them.
    _exit(status);
}

// Takes no console guard: it is called only before the first command runs.
[[noreturn]] void usage_error(const std::string &text) {
    std::fprintf(stderr, "aet: %s\n(aet --help for the usage)\n", text.c_str());
    finish(kUsageError);
}

// The digit check comes first because strtoul alone would accept leading blanks and a sign, and
// would turn "-1" into a huge value. On failure *out is left untouched.
bool parse_unsigned(const std::string &text, unsigned *out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v > 0xffffffffu) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// Options and commands may be mixed in any order, and commands keep theirs. A repeated option with
// a single value overrides the earlier one; --no-device, --no-control and --break add up. Bad
// input ends the process here, so a returned Options has passed these checks.
Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves the loop's own i past the value, so it is not read again as an option. The next
        // argument is taken whatever it looks like: "--out -v" names a folder "-v".
        const auto value = [&](const char *what) -> std::string {
            if (i + 1 >= argc) usage_error(a + " needs " + what);
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            finish(0);
        } else if (a == "--lib") {
            o.lib = value("a path");
        } else if (a == "--storage") {
            o.storage = value("a folder");
        } else if (a == "--out") {
            o.out = value("a folder");
        } else if (a == "-v") {
            const std::string level = value("a level");
            o.priority = console::parse_priority(level);
            if (o.priority < 0) usage_error("-v: unknown level \"" + level + "\" (V D I W E F)");
        } else if (a == "--speed") {
            const std::string text = value("a factor");
            char *end = nullptr;
            o.speed = std::strtod(text.c_str(), &end);
            // The negated comparison also refuses NaN, which compares false with everything; the
            // upper limit refuses infinity. As negative factors are refused, the "not given"
            // marker can't be entered by hand.
            if (text.empty() || *end != '\0' || !(o.speed >= 0) || o.speed > 1e6)
                usage_error("--speed: not a factor: \"" + text + "\"");
        } else if (a == "--mic") {
            o.mic = value("a source");
        } else if (a == "--no-device") {
            unsigned device = 0;
            const std::string text = value("a device number");
            if (!parse_unsigned(text, &device))
                usage_error("--no-device: not a device number: \"" + text + "\"");
            o.faults.absent_devices.push_back(device);
        } else if (a == "--no-control") {
            o.faults.missing_controls.push_back(value("a control name"));
        } else if (a == "--break") {
            RouteBreak b;
            std::string error;
            if (!parse_route_break(value("TEST:CONTROL=VALUE"), &b, &error)) usage_error(error);
            o.breaks.push_back(b);
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            usage_error("unknown option " + a);
        } else {
            // A lone "-" lands here too, since the branch above needs more than one character.
            // main later reads standard input at that position.
            o.commands.push_back(a);
        }
    }
    if (o.lib.empty()) o.lib = default_library_path();
    return o;
}

// Sets up the simulated card as the options say. False with `error` set.
bool setup_card(const Options &o, std::string *error) {
    // The reset comes first, and faults and microphone source are then applied to the fresh card.
    // This runs for a real card too, but main has by then refused the options that need a
    // simulated one.
    card::reset(o.speed < 0 ? 1.0 : o.speed);
    std::string option;
    if (!apply_card_faults(o.faults, error, &option)) {
        *error = option + ": " + *error;
        return false;
    }
    if (!o.mic.empty()) {
        int rc = 0;
        if (o.mic == "silence") {
            rc = card::source_silence(0);
        } else if (o.mic.compare(0, 5, "tone:") == 0) {
            // "tone:440:0.25" stops the first strtod at the second colon and the next one at the
            // end, giving 440 and 0.25; "tone:440" keeps amplitude 0.5. Text left over fails the
            // end check, and the negated comparisons refuse NaN.
            char *end = nullptr;
            const double hz = std::strtod(o.mic.c_str() + 5, &end);
            double amplitude = 0.5;
            if (*end == ':') amplitude = std::strtod(end + 1, &end);
            if (*end != '\0' || !(hz > 0) || !(amplitude >= 0 && amplitude <= 1)) {
                *error = "--mic: expected tone:HZ[:AMPLITUDE] with AMPLITUDE from 0 to 1, not \"" +
                         o.mic + "\"";
                return false;
            }
            rc = card::source_tone(0, hz, amplitude);
        } else {
            // Anything else is taken as a file path, even "tone" without its colon.
            rc = card::source_wav(0, o.mic);
        }
        if (rc != 0) {
            *error = "--mic " + o.mic + ": refused by the card (" + std::to_string(rc) + ")";
            return false;
        }
    }
    // Runs after the faults are applied, so the scan meets the card as the options left it.
    card::scan_controls();
    return true;
}

// Runs one parsed and bound command; false when it failed at run time.
bool run(const Command &c) {
    console::print("> " + c.line + "\n");
    std::string error;
    bool ok = true;
    switch (c.kind) {
        case Command::Kind::call: {
            long long value = 0;
            ok = call_function(c, &value, &error);
            // Printed before the result, so what the call caused stands above the value it
            // returned, and is shown even if the call failed.
            print_activity();
            const std::string result = ok ? result_text(*c.function, value) : "";
            if (!result.empty()) console::print(result + "\n");
            break;
        }
        case Command::Kind::wait_ms: {
            // Activity is printed before the time is checked, so it appears at least once, even
            // for "wait 0", and once more after the last sleep. Sleeps are capped at 20 ms to keep
            // the output flowing: "wait 50" sleeps about 20, 20 and 10 ms.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.integers[0]);
            for (;;) {
                print_activity();
                const auto now = std::chrono::steady_clock::now();
                if (now >= end) break;
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    end - now, std::chrono::milliseconds(20)));
            }
            break;
        }
        case Command::Kind::wait_writes:
        case Command::Kind::wait_reads: {
            if (!card::simulated()) {
                error = c.line + ": needs the simulated card";
                ok = false;
                break;
            }
            const bool writes = c.kind == Command::Kind::wait_writes;
            const auto device = static_cast<unsigned>(c.integers[0]);
            const auto n = static_cast<unsigned>(c.integers[1]);
            ok = false;
            // Waits in slices of 50 ms, at most 10000 / 50 = 200 of them, so activity is shown
            // while waiting. The limit counts slices, not measured time.
            for (int waited = 0; waited < kWaitTimeoutMs && !ok; waited += 50) {
                ok = writes ? card::wait_writes(device, n, 50) : card::wait_reads(device, n, 50);
                print_activity();
            }
            if (!ok) error = c.line + ": timed out after " + std::to_string(kWaitTimeoutMs / 1000) + " s";
            break;
        }
    }
    if (!ok) error_line(error);
    return ok;
}

// Binding is tried only after parsing succeeded; error comes from whichever step failed.
bool prepare(const std::string &line, const Library &library, Command *c, std::string *error) {
    return parse_command(line, c, error) && bind_command(c, library, error);
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse_options(argc, argv);
    if (o.commands.empty()) usage_error("no command given");
    const bool factory = o.commands.size() == 1 && o.commands[0] == "factory";
    for (const std::string &c : o.commands)
        if (c == "factory" && !factory) usage_error("factory runs alone");
    if (!factory && !o.breaks.empty()) usage_error("--break needs the factory run");
    if (!card::simulated()) {
        if (factory) usage_error("the factory run needs the simulated card (a build with AET_TINYALSA=sim)");
        if (!o.mic.empty() || o.speed >= 0 || !o.faults.absent_devices.empty() ||
            !o.faults.missing_controls.empty())
            usage_error("--mic, --speed, --no-device and --no-control need the simulated card");
    }

    Library library;
    std::string error;
    if (!library.open(o.lib, &error)) {
        std::fprintf(stderr, "aet: %s\n", error.c_str());
        finish(1);
    }

    if (factory) {
        FactoryOptions f;
        f.storage = o.storage;
        f.out = o.out;
        // Without --speed the default in FactoryOptions stays in force.
        if (o.speed >= 0) f.speed = o.speed;
        f.log_priority = o.priority;
        f.faults = o.faults;
        f.breaks = o.breaks;
        // finish does not return, so everything below serves command runs only.
        finish(run_factory(library, f));
    }

    // Every command given as an argument is checked before any runs.
    std::vector<Command> commands(o.commands.size());
    // Checking goes on after a bad command, so one run reports them all.
    bool bad = false;
    for (size_t i = 0; i < o.commands.size(); ++i) {
        // The slot keeps an empty Command, so both vectors share one index.
        if (o.commands[i] == "-") continue;
        if (!prepare(o.commands[i], library, &commands[i], &error)) {
            std::fprintf(stderr, "aet: %s\n", error.c_str());
            bad = true;
        }
    }
    if (bad) finish(kUsageError);

    if (!setup_card(o, &error)) usage_error(error);
    if (!prepare_storage(o.storage, false, &error)) {
        std::fprintf(stderr, "aet: %s\n", error.c_str());
        finish(1);
    }
    console::set_min_priority(o.priority < 0 ? ANDROID_LOG_DEBUG : o.priority);
    // Must exist before the hook is registered below, as the hook uses it at once.
    g_activity = new Activity;
    g_activity->set_out_dir(o.out);
    console::set_before_line(print_activity_locked);

    // A later success never clears a failure, but a later failure replaces the status: a bad input
    // line gives 2, and a command failing after it makes it 1.
    int status = 0;
    for (size_t i = 0; i < o.commands.size(); ++i) {
        if (o.commands[i] != "-") {
            if (!run(commands[i])) status = 1;
            continue;
        }
        std::string line;
        // Blank and "#" lines are counted too, so the number in an error matches the input's line.
        for (int number = 1; std::getline(std::cin, line); ++number) {
            const size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#') continue;
            Command c;
            // Unlike arguments, input lines are checked only when reached: earlier ones have
            // already run, and a bad one is skipped while the rest go on.
            if (!prepare(line, library, &c, &error)) {
                error_line("line " + std::to_string(number) + ": " + error);
                status = kUsageError;
                continue;
            }
            if (!run(c)) status = 1;
        }
    }
    {
        console::Guard guard;
        std::vector<std::string> lines;
        // Collects the activity's closing lines while the guard keeps other threads' output out;
        // it has to happen before the process leaves through _exit.
        g_activity->finish(&lines);
        for (const std::string &line : lines) console::print_locked(line);
    }
    finish(status);
}
