// aet: drives libaudio_engineer_test.so one command at a time, as a factory
// test front end does, and shows what happened.
#include <android/log.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "card/activity.h"
#include "card/card.h"
#include "card/card_faults.h"
#include "bringup/check_routes.h"
#include "aet/commands.h"
#include "aet/console.h"
#include "bringup/controls.h"
#include "factory/factory.h"
#include "aet/library.h"
#include "card/signals.h"
#include "bringup/listing.h"

#ifndef AET_STORAGE_ROOT
#error "AET_STORAGE_ROOT names the storage root of the library built beside aet"
#endif

namespace {

constexpr int kUsageError = 2;
constexpr int kWaitTimeoutMs = 10000;

const char kUsage[] =
    "usage: aet [OPTIONS] [FILTERSPEC...] COMMAND...\n"
    "       aet [OPTIONS] [FILTERSPEC...] factory\n"
    "       aet [OPTIONS] list | controls [NAME...] | get NAME|NUMBER\n"
    "       aet [OPTIONS] set NAME VALUE [NAME VALUE]... | check-routes [TEST...]\n"
    "\n"
    "Loads libaudio_engineer_test.so and runs the commands in order in one process.\n"
    "A COMMAND is one argument: a function's name and its values ('micTest main',\n"
    "'aplay_en 40', getMaxAmplitude); '-' reads one command per line from standard\n"
    "input. \"aet list\" names every function and the values each test command takes.\n"
    "\n"
    "Commands besides the library's functions:\n"
    "  wait MS               let MS milliseconds pass\n"
    "  wait writes DEVICE N  until playback DEVICE had N more writes (simulated card)\n"
    "  wait reads DEVICE N   until capture DEVICE had N more reads (simulated card)\n"
    "  setFd PATH OFFSET LENGTH   opens PATH and passes its descriptor\n"
    "\n"
    "A FILTERSPEC filters the log as logcat's do: TAG:P shows TAG's lines from\n"
    "priority P on (V D I W E F, S for none), *:P every other tag's (default: D for\n"
    "commands, none for the rest); -s hides every tag not named.\n"
    "\n"
    "Each of these runs alone:\n"
    "  factory               runs every test of the library and prints a report\n"
    "  list                  the functions with their usage, and the values of the test\n"
    "                        commands: their route table rows and the streams they start\n"
    "  controls [NAME...]    the card's controls (or those named), one per line: number,\n"
    "                        name, type, count, range or items, and current value\n"
    "  get NAME|NUMBER       a control's current value (NUMBER: its place in the list)\n"
    "  set NAME VALUE...     writes each pair through the library's set_widgets and\n"
    "                        shows the control afterwards; 1 when the card did not take it\n"
    "  check-routes [TEST...]\n"
    "                        switches each route table row (or those named: \"echo main\",\n"
    "                        or a name alone) on and off, reading every control back\n"
    "\n"
    "Options:\n";

struct Options {
    std::string lib;
    std::string storage = AET_STORAGE_ROOT;
    std::string out = "out";
    double speed = -1;
    int priority = -1;  // "*:P" or -s; -1: the command's own default
    std::vector<std::pair<std::string, int>> tag_priorities;
    std::string mic;
    double mic_noise = -HUGE_VAL;
    std::vector<std::pair<double, double>> speaker_response;
    std::string limits;
    std::vector<std::string> mic_tones;  // SOURCE=HZ:DBFS
    CardFaults faults;
    std::vector<RouteBreak> breaks;
    std::string report;
    std::string serial;
    std::string station;
    std::vector<std::string> commands;
    bool version = false;
    bool out_given = false;
};

Activity *g_activity = nullptr;  // never freed: the log hook may run at exit

void print_activity_locked() {
    std::vector<std::string> lines;
    g_activity->drain(&lines);
    for (const std::string &line : lines) console::print_locked(line);
}

void print_activity() {
    console::Guard guard;
    print_activity_locked();
}

[[noreturn]] void finish(int status) {
    close_set_fd_descriptors();
    std::fflush(stdout);
    std::fflush(stderr);
    // Library threads may still run (the front end's to stop): leave without
    // running destructors under them.
    _exit(status);
}

[[noreturn]] void usage_error(const std::string &text) {
    std::fprintf(stderr, "aet: %s\n(aet --help for the usage)\n", text.c_str());
    finish(kUsageError);
}

bool parse_unsigned(const std::string &text, unsigned *out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v > 0xffffffffu) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// One row per option: getopt_long's table, its short-option string and the
// usage text's option lines are all built from it. `value` names the
// option's argument (null: it takes none) as the usage shows it and as a
// missing-value error says it ("--lib needs a path").
struct OptionSpec {
    const char *name;    // long name, without "--"; null: short form only
    char short_name;     // 0: long form only
    const char *value;   // "PATH"
    const char *missing;  // "a path"
    const char *help;    // may span lines
    void (*apply)(Options *o, const std::string &value);
};

std::string usage_text();

const OptionSpec kOptions[] = {
    {"lib", 0, "PATH", "a path", "the library (default: the one built beside aet)",
     [](Options *o, const std::string &v) { o->lib = v; }},
    {"storage", 0, "DIR", "a folder", "that library's storage root (default: " AET_STORAGE_ROOT ")",
     [](Options *o, const std::string &v) { o->storage = v; }},
    {"out", 0, "DIR", "a folder", "where the card's audio is saved as WAV: what each playback\n"
     "stream played, each capture stream recorded and each output heard;\n"
     "factory: where each run gets a folder of its own (default: out)",
     [](Options *o, const std::string &v) {
         o->out = v;
         o->out_given = true;
     }},
    {nullptr, 's', nullptr, nullptr,
     "silent: log lines show only for the tags of FILTERSPECs, as with logcat -s",
     [](Options *o, const std::string &) { o->priority = ANDROID_LOG_SILENT; }},
    {"speed", 0, "X", "a factor",
     "simulated streams run X times real time, 0 instantly\n(default 1; factory 300, 10 over a real tinyalsa; a factory run\nat 0 runs on the card's virtual clock)",
     [](Options *o, const std::string &v) {
         char *end = nullptr;
         o->speed = std::strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || !(o->speed >= 0) || o->speed > 1e6)
             usage_error("--speed: not a factor: \"" + v + "\"");
     }},
    {"mic", 0, "SOURCE", "a source",
     "capture device 0 delivers SOURCE instead of what the card's\n"
     "routes carry: tone:HZ[:AMPLITUDE] (full scale 1), silence,\n"
     "or a PCM WAV file, integer or float (converted to each\n"
     "stream's rate)",
     [](Options *o, const std::string &v) { o->mic = v; }},
    {"mic-noise", 0, "DBFS", "a level",
     "the simulated microphones pick up white noise of RMS DBFS\n(dBFS, at most 0) under their signals",
     [](Options *o, const std::string &v) {
         char *end = nullptr;
         o->mic_noise = std::strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || !(o->mic_noise <= 0))
             usage_error("--mic-noise: not a level in dBFS at most 0: \"" + v + "\"");
     }},
    {"mic-tone", 0, "SOURCE=HZ:DBFS", "SOURCE=HZ:DBFS",
     "microphone SOURCE (DMIC0..DMIC7, \"headset mic\", or a role: \"main mic\") picks\n"
     "up a tone of HZ at DBFS; by default each has the factory run's own",
     [](Options *o, const std::string &v) { o->mic_tones.push_back(v); }},
    {"no-device", 0, "N", "a device number", "the card has no PCM device N (breaks the card on purpose)",
     [](Options *o, const std::string &v) {
         unsigned device = 0;
         if (!parse_unsigned(v, &device)) usage_error("--no-device: not a device number: \"" + v + "\"");
         o->faults.absent_devices.push_back(device);
     }},
    {"no-control", 0, "NAME", "a control name", "the card has no control NAME",
     [](Options *o, const std::string &v) { o->faults.missing_controls.push_back(v); }},
    {"refuse-writes", 0, "NAME", "a control name", "the card refuses every write to control NAME",
     [](Options *o, const std::string &v) { o->faults.refused_controls.push_back(v); }},
    {"break", 0, "TEST:CONTROL=VALUE", "TEST:CONTROL=VALUE",
     "factory: right after TEST's start (a row of the report,\n"
     "\"echo main\"), CONTROL is set to VALUE (breaks a route on purpose)",
     [](Options *o, const std::string &v) {
         RouteBreak b;
         std::string error;
         if (!parse_route_break(v, &b, &error)) usage_error(error);
         o->breaks.push_back(b);
     }},
    {"report", 0, "DIR", "a folder",
     "factory: the folder for the run's report and WAV files (default:\n"
     "one in the --out folder named after the time and the serial)",
     [](Options *o, const std::string &v) { o->report = v; }},
    {"speaker-response", 0, "HZ:DB,...", "HZ:DB,...",
     "the simulated speaker path's gain DB at HZ, straight over log\n"
     "frequency between the points (rising), flat beyond them",
     [](Options *o, const std::string &v) {
         o->speaker_response.clear();
         for (size_t at = 0; at <= v.size();) {
             size_t comma = v.find(',', at);
             if (comma == std::string::npos) comma = v.size();
             const std::string point = v.substr(at, comma - at);
             char *end = nullptr;
             const double hz = std::strtod(point.c_str(), &end);
             const bool colon = *end == ':';
             const double db = colon ? std::strtod(end + 1, &end) : 0;
             if (point.empty() || !colon || *end != '\0' || !(hz > 0) ||
                 (!o->speaker_response.empty() && !(hz > o->speaker_response.back().first)) || !(std::fabs(db) <= 60))
                 usage_error("--speaker-response: expected HZ:DB points at rising HZ, DB within 60, not \"" + v + "\"");
             o->speaker_response.emplace_back(hz, db);
             at = comma + 1;
         }
     }},
    {"limits", 0, "FILE", "a file",
     "factory: the limits rows are checked against, a TOML file\n(default: the project's factory/limits.toml)",
     [](Options *o, const std::string &v) { o->limits = v; }},
    {"serial", 0, "SERIAL", "a serial number", "factory: the serial number of the unit under test",
     [](Options *o, const std::string &v) { o->serial = v; }},
    {"station", 0, "NAME", "a name", "factory: the name of the test station",
     [](Options *o, const std::string &v) { o->station = v; }},
    {"version", 0, nullptr, nullptr, "the library's version and the tinyalsa it runs on",
     [](Options *o, const std::string &) { o->version = true; }},
    {"help", 'h', nullptr, nullptr, "this text",
     [](Options *, const std::string &) {
         std::fputs(usage_text().c_str(), stdout);
         finish(0);
     }},
};

constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];
// getopt_long's value for options without a short form: past every char.
constexpr int kLongOnly = 256;

int option_code(size_t i) { return kOptions[i].short_name ? kOptions[i].short_name : kLongOnly + static_cast<int>(i); }

std::string option_label(const OptionSpec &s) {
    std::string label = s.short_name ? std::string("-") + s.short_name : "";
    if (s.name) label += (label.empty() ? "--" : ", --") + std::string(s.name);
    if (s.value) label += std::string(" ") + s.value;
    return label;
}

std::string usage_text() {
    std::string text = kUsage;
    constexpr size_t kHelpColumn = 21;
    for (const OptionSpec &s : kOptions) {
        std::string line = "  " + option_label(s);
        line = line.size() + 1 < kHelpColumn ? line + std::string(kHelpColumn - line.size(), ' ')
                                             : line + "\n" + std::string(kHelpColumn, ' ');
        for (const char *h = s.help; *h; ++h) {
            line += *h;
            if (*h == '\n') line += std::string(kHelpColumn, ' ');
        }
        text += line + "\n";
    }
    return text;
}

Options parse_options(int argc, char **argv) {
    std::vector<option> longs;
    // ':' first: a missing value comes back as ':' instead of a printed error.
    std::string shorts = ":";
    for (size_t i = 0; i < kOptionCount; ++i) {
        const OptionSpec &s = kOptions[i];
        if (s.name) longs.push_back({s.name, s.value ? required_argument : no_argument, nullptr, option_code(i)});
        if (s.short_name) shorts += std::string(1, s.short_name) + (s.value ? ":" : "");
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    Options o;
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        if (c == '?') {
            const std::string arg = argv[optind - 1];
            // getopt_long refuses "--flag=value" as it refuses an unknown option.
            for (const OptionSpec &s : kOptions)
                if (s.name && !s.value && arg.compare(0, std::strlen(s.name) + 3, "--" + std::string(s.name) + "=") == 0)
                    usage_error("--" + std::string(s.name) + " takes no value");
            // A short option getopt did not know sits inside its argument.
            usage_error("unknown option " + (arg.compare(0, 2, "--") == 0 ? arg.substr(0, arg.find('='))
                                                                          : "-" + std::string(1, char(optopt))));
        }
        const int code = c == ':' ? optopt : c;
        size_t i = 0;
        while (i < kOptionCount && option_code(i) != code) ++i;
        if (i == kOptionCount) usage_error(std::string("unknown option ") + argv[optind - 1]);
        const OptionSpec &s = kOptions[i];
        if (c == ':') usage_error(std::string(argv[optind - 1]) + " needs " + s.missing);
        kOptions[i].apply(&o, optarg ? optarg : "");
    }
    for (int i = optind; i < argc; ++i) {
        std::string tag;
        int priority = 0;
        if (!console::parse_filterspec(argv[i], &tag, &priority)) {
            o.commands.push_back(argv[i]);
        } else if (tag.empty()) {
            o.priority = priority;
        } else {
            o.tag_priorities.emplace_back(tag, priority);
        }
    }
    if (o.lib.empty()) o.lib = default_library_path();
    return o;
}

// What --version prints, from the files the process loaded (the library
// and the tinyalsa it was linked against), not from what aet was built with.
std::string version_text(const Library &library) {
    std::string text;
    const std::string lib = loaded_file("libaudio_engineer_test.so");
    const std::string lib_version = file_version(lib);
    text += "libaudio_engineer_test " + (lib_version.empty() ? "(unversioned)" : lib_version) + ": " +
            (lib.empty() ? library.path() : lib) + "\n";
    const std::string sim = loaded_file("libsimcard.so");
    const std::string real = loaded_file("libtinyalsa.so");
    if (!real.empty()) {
        const std::string v = file_version(real);
        text += "tinyalsa " + (v.empty() ? "(unversioned)" : v) + ": " + real + "\n";
    } else if (!sim.empty()) {
        text += "tinyalsa: the simulated card, " + sim + "\n";
    } else {
        text += "tinyalsa: none loaded\n";
    }
    return text;
}

// "SOURCE=HZ:DBFS" on the microphone SOURCE names; false with `error` set.
bool set_mic_tone(const std::string &given, std::string *error) {
    const size_t eq = given.rfind('=');
    const size_t colon = given.rfind(':');
    const auto bad = [&](const std::string &why) {
        *error = "--mic-tone: " + why + " in \"" + given + "\" (SOURCE=HZ:DBFS)";
        return false;
    };
    if (eq == std::string::npos || colon == std::string::npos || colon < eq) return bad("expected SOURCE=HZ:DBFS");
    const std::string source = given.substr(0, eq);
    int mic = -1;
    for (int m = 0; m < card::kMicCount && mic < 0; ++m) {
        const MicSignal *s = mic_signal(m);
        if (source == card::mic_name(m) || (s && s->role && source == s->role)) mic = m;
    }
    if (mic < 0) return bad("no microphone \"" + source + "\"");
    char *end = nullptr;
    const std::string hz_text = given.substr(eq + 1, colon - eq - 1), db_text = given.substr(colon + 1);
    const double hz = std::strtod(hz_text.c_str(), &end);
    if (hz_text.empty() || *end != '\0' || !(hz > 0)) return bad("not a frequency: \"" + hz_text + "\"");
    const double db = std::strtod(db_text.c_str(), &end);
    if (db_text.empty() || *end != '\0' || !(db <= 0)) return bad("not a level in dBFS (0 or less): \"" + db_text + "\"");
    if (card::mic_tone(mic, hz, std::pow(10.0, db / 20)) != 0) return bad("the card refused the tone");
    return true;
}

// Sets up the simulated card as the options say. False with `error` set.
bool setup_card(const Options &o, std::string *error) {
    // A real card is as it is: nothing to reset, break or feed.
    if (!card::simulated()) return true;
    card::reset(o.speed < 0 ? 1.0 : o.speed);
    std::string option;
    if (!apply_card_faults(o.faults, error, &option)) {
        *error = option + ": " + *error;
        return false;
    }
    if (!play_mic_signals(error)) return false;
    for (const std::string &t : o.mic_tones)
        if (!set_mic_tone(t, error)) return false;
    if (!o.mic.empty()) {
        int rc = 0;
        if (o.mic == "silence") {
            rc = card::source_silence(0);
        } else if (o.mic.compare(0, 5, "tone:") == 0) {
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
            if (access(o.mic.c_str(), R_OK) != 0) {
                *error = "--mic " + o.mic + ": cannot read the file: " + std::strerror(errno);
                return false;
            }
            std::string why;
            if (card::source_wav(0, o.mic, &why) != 0) {
                *error = "--mic " + o.mic + ": " + why;
                return false;
            }
        }
        if (rc != 0) {
            *error = "--mic " + o.mic + ": refused by the card (" + std::to_string(rc) + ")";
            return false;
        }
    }
    if (!o.speaker_response.empty() && card::speaker_response(o.speaker_response) != 0) {
        *error = "--speaker-response: refused by the card";
        return false;
    }
    if (o.mic_noise > -HUGE_VAL) {
        const int rc = card::mic_noise(o.mic_noise);
        if (rc != 0) {
            *error = "--mic-noise: refused by the card (" + std::to_string(rc) + ")";
            return false;
        }
    }
    card::scan_controls();
    return true;
}

// What runs alone in place of a session, with its own arguments.
struct ToolMode {
    const char *name;
    int log_priority;  // log lines shown from this priority on by default
    int (*run)(const Library &library, const std::vector<std::string> &args);
};

const ToolMode kModes[] = {
    {"controls", ANDROID_LOG_SILENT, run_controls},
    {"get", ANDROID_LOG_SILENT, run_get},
    {"set", ANDROID_LOG_DEBUG, run_set},
    {"check-routes", ANDROID_LOG_SILENT, run_check_routes},
    {"list", ANDROID_LOG_SILENT, run_list},
};

const ToolMode *find_mode(const std::string &name) {
    for (const ToolMode &m : kModes)
        if (name == m.name) return &m;
    return nullptr;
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
            print_activity();
            const std::string result = ok ? result_text(*c.function, value) : "";
            if (!result.empty()) console::print(result + "\n");
            break;
        }
        case Command::Kind::wait_ms: {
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
            // N more from now: the card counts from its reset.
            const unsigned long long n = card::transfers(device, !writes) + static_cast<unsigned long long>(c.integers[1]);
            if (n > 0xffffffffu) {
                error = c.line + ": more than the card counts";
                ok = false;
                break;
            }
            ok = false;
            for (int waited = 0; waited < kWaitTimeoutMs && !ok; waited += 50) {
                ok = writes ? card::wait_writes(device, static_cast<unsigned>(n), 50)
                            : card::wait_reads(device, static_cast<unsigned>(n), 50);
                print_activity();
            }
            if (!ok) error = c.line + ": timed out after " + std::to_string(kWaitTimeoutMs / 1000) + " s";
            break;
        }
    }
    if (!ok) console::error(error);
    return ok;
}

bool prepare(const std::string &line, const Library &library, Command *c, std::string *error) {
    return parse_command(line, c, error) && bind_command(c, library, error);
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse_options(argc, argv);
    if (o.version) {
        Library library;
        std::string error;
        if (!library.open(o.lib, &error)) {
            std::fprintf(stderr, "aet: %s\n", error.c_str());
            finish(1);
        }
        std::fputs(version_text(library).c_str(), stdout);
        finish(0);
    }
    if (o.commands.empty()) usage_error("no command given");
    const ToolMode *mode = find_mode(o.commands[0]);
    const bool factory = o.commands.size() == 1 && o.commands[0] == "factory";
    for (size_t i = 0; i < o.commands.size(); ++i)
        if ((o.commands[i] == "factory" && !factory) || (i > 0 && !mode && find_mode(o.commands[i])))
            usage_error(o.commands[i] + " runs alone");
    if (!factory && !o.breaks.empty()) usage_error("--break needs the factory run");
    if (!factory && (!o.report.empty() || !o.serial.empty() || !o.station.empty()))
        usage_error("--report, --serial and --station need the factory run");
    if (!factory && !o.limits.empty()) usage_error("--limits needs the factory run");
    if (factory && (!o.mic.empty() || !o.mic_tones.empty()))
        usage_error(std::string(o.mic.empty() ? "--mic-tone" : "--mic") +
                    ": the factory run plays its own signals into the microphones");
    if (!card::simulated()) {
        if (!o.breaks.empty()) usage_error("--break needs the simulated card");
        // The station's files come from the simulated card's run alone.
        if (!o.report.empty() || !o.serial.empty() || !o.station.empty())
            usage_error("--report, --serial and --station need the simulated card");
        if (!o.mic.empty() || !o.mic_tones.empty() || o.speed >= 0 || !o.faults.absent_devices.empty() ||
            !o.faults.missing_controls.empty() || !o.faults.refused_controls.empty())
            usage_error("--mic, --mic-tone, --speed, --no-device, --no-control and --refuse-writes need the simulated card");
        if (o.mic_noise > -HUGE_VAL || !o.speaker_response.empty())
            usage_error("--mic-noise and --speaker-response need the simulated card");
    }

    Library library;
    std::string error;
    if (!library.open(o.lib, &error)) {
        std::fprintf(stderr, "aet: %s\n", error.c_str());
        finish(1);
    }
    for (const auto &t : o.tag_priorities) console::set_tag_priority(t.first, t.second);
    const bool filtered = o.priority >= 0 || !o.tag_priorities.empty();

    if (factory) {
        FactoryOptions f;
        f.storage = o.storage;
        f.out = o.out;
        if (o.speed >= 0) f.speed = o.speed;
        // A tag of its own shows its lines; the others stay hidden unless
        // "*:P" says otherwise.
        if (filtered) f.log_priority = o.priority >= 0 ? o.priority : ANDROID_LOG_SILENT;
        f.faults = o.faults;
        f.breaks = o.breaks;
        f.report = o.report;
        f.serial = o.serial;
        f.station = o.station;
        f.mic_noise_dbfs = o.mic_noise;
        f.speaker_response = o.speaker_response;
        f.limits = o.limits;
        finish(card::simulated() ? run_factory(library, f) : run_factory_on_card(library, f));
    }
    if (mode) {
        // What only a session or the factory run uses.
        const char *unused = !o.mic.empty()        ? "--mic"
                             : !o.mic_tones.empty() ? "--mic-tone"
                             : o.out_given          ? "--out"
                             : o.speed >= 0         ? "--speed"
                                                    : nullptr;
        if (unused) usage_error(std::string(unused) + ": " + mode->name + " does not use it");
        if (!setup_card(o, &error)) usage_error(error);
        console::set_min_priority(o.priority < 0 ? mode->log_priority : o.priority);
        finish(mode->run(library, {o.commands.begin() + 1, o.commands.end()}));
    }

    // Every command given as an argument is checked before any runs.
    std::vector<Command> commands(o.commands.size());
    bool bad = false;
    for (size_t i = 0; i < o.commands.size(); ++i) {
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
    g_activity = new Activity;
    g_activity->set_out_dir(o.out);
    console::set_before_line(print_activity_locked);

    int status = 0;
    for (size_t i = 0; i < o.commands.size(); ++i) {
        if (o.commands[i] != "-") {
            if (!run(commands[i])) status = 1;
            continue;
        }
        std::string line;
        for (int number = 1; std::getline(std::cin, line); ++number) {
            const size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#') continue;
            Command c;
            if (!prepare(line, library, &c, &error)) {
                console::error("line " + std::to_string(number) + ": " + error);
                status = kUsageError;
                continue;
            }
            if (!run(c)) status = 1;
        }
    }
    {
        console::Guard guard;
        std::vector<std::string> lines;
        g_activity->finish(&lines);
        for (const std::string &line : lines) console::print_locked(line);
    }
    finish(status);
}
