/*
 * Turns the command line into an Options value and refuses combinations that cannot work.
 * parse_options builds getopt_long's tables from kOptions, runs the matching row's apply function
 * for each option in the order given, then sorts the remaining arguments into filterspecs and
 * commands. It judges only single values: check_options compares the result with the way of
 * running and the kind of card, using two further tables. Errors go through usage_error, which
 * never returns, so code after a failed test can rely on the value being good.
 */
#include "aet/options.h"

#include <android/log.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aet/commands.h"
#include "aet/console.h"
#include "aet/library.h"
#include "card/card.h"

#ifndef AET_STORAGE_ROOT
#error "AET_STORAGE_ROOT names the storage root of the library built beside aet"
#endif

namespace {

// Ends with the "Options:" heading because usage_text appends one entry per kOptions row right
// after it.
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
    "  wait MS               let MS milliseconds pass (--speed 0: the card's clock moves\n"
    "                        by MS at once)\n"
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
    "  get NAME|NUMBER       a control's current value, as tinymix shows it (NUMBER: its\n"
    "                        place in the list)\n"
    "  set NAME VALUE...     writes each pair through the library's set_widgets and\n"
    "                        shows the control afterwards; 1 when the card did not take it\n"
    "  check-routes [TEST...]\n"
    "                        switches each route table row (or those named: \"echo main\",\n"
    "                        or a name alone) on and off, reading every control back,\n"
    "                        and opens the streams its test starts\n"
    "\n"
    "Options:\n";

// The digit test comes first because strtoul alone would skip leading blanks and take a sign,
// turning "-1" into a huge number. Empty text is refused, and on refusal *out keeps its old value.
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
    // Called with an empty string when the option takes no value. A plain function pointer, so the
    // lambdas in the table cannot capture anything: whatever they learn has to go into *o.
    void (*apply)(Options *o, const std::string &value);
};

// Declared ahead of the table because the --help row calls it while its definition walks that same
// table.
std::string usage_text();

// The row order is the order of the usage text, and the row's index is part of the code
// getopt_long returns for a long-only option. A row with `value` set needs `missing` too, since
// the missing-value error appends it, and every row needs `help`, which usage_text reads without a
// null test.
const OptionSpec kOptions[] = {
    {"lib", 0, "PATH", "a path", "the library (default: the one built beside aet)",
     [](Options *o, const std::string &v) { o->lib = v; }},
    {"storage", 0, "DIR", "a folder", "that library's storage root (default: " AET_STORAGE_ROOT ")",
     [](Options *o, const std::string &v) { o->storage = v; }},
    {"out", 0, "DIR", "a folder", "where the card's audio is saved as WAV: what each playback\n"
     "stream played, each capture stream recorded and each output heard;\n"
     "factory: where each run gets a folder of its own (default: out)",
     [](Options *o, const std::string &v) {
         // The default folder is "out", so the text alone cannot tell whether the option was
         // given; check_options needs the flag for that.
         o->out = v;
         o->out_given = true;
     }},
    {nullptr, 's', nullptr, nullptr,
     "silent: log lines show only for the tags of FILTERSPECs, as with logcat -s",
     [](Options *o, const std::string &) { o->priority = ANDROID_LOG_SILENT; }},
    {"speed", 0, "X", "a factor",
     "simulated streams run X times real time, 0 instantly\n(default 1; factory 300, 10 over a real tinyalsa; a factory run\nat 0 runs on the card's virtual clock)",
     [](Options *o, const std::string &v) {
         // strtod leaves `end` at the terminator for an empty string as well, hence the separate
         // test for empty. Writing the range as !(speed >= 0) also refuses NaN, for which each
         // comparison is false, and the upper bound refuses infinity. As no negative value gets
         // through, the default of -1 keeps meaning "not given".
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
         // The negated comparison refuses NaN together with levels above 0. The default,
         // -HUGE_VAL, stands for "not given" in the later checks.
         char *end = nullptr;
         o->mic_noise = std::strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || !(o->mic_noise <= 0))
             usage_error("--mic-noise: not a level in dBFS at most 0: \"" + v + "\"");
     }},
    {"mic-tone", 0, "SOURCE=HZ:DBFS", "SOURCE=HZ:DBFS",
     "microphone SOURCE (DMIC0..DMIC7, \"headset mic\", or a role: \"main mic\") picks\n"
     "up a tone of HZ at DBFS; by default each has the factory run's own",
     [](Options *o, const std::string &v) { o->mic_tones.push_back(v); }},
    {"fixture", 0, "FILE", "a file",
     "the simulated handset's test fixture: its acoustic paths' and\n"
     "parts' parameters, \"key = value\" lines (sim/signal/fixture.h)",
     [](Options *o, const std::string &v) {
         // The file is loaded while the command line is still being parsed, so a bad one ends the
         // process here with its reason. On a real card nothing is loaded and just the name is
         // recorded, which leaves the refusal to check_options.
         std::string why;
         if (card::simulated() && card::load_fixture(v, &why) != 0) usage_error("--fixture: " + why);
         o->faults.fixture = v;
     }},
    {"defect", 0, "NAME[=AMOUNT]", "a defect",
     "the simulated unit has defect NAME (\"aet list defects\"), of\n"
     "its default part and amount or NAME:PART[,PART][=AMOUNT]\n"
     "(weak-mic:DMIC2=-9); repeatable, applied in order",
     [](Options *o, const std::string &v) {
         // As with --fixture, the simulated card gets the defect at once and a real card never
         // does. The text is appended in either case, so the list keeps the order of the command
         // line.
         std::string why;
         if (card::simulated() && card::apply_defect(v, &why) != 0) usage_error("--defect: " + why);
         o->faults.defects.push_back(v);
     }},
    {"unit-seed", 0, "N", "a seed",
     "the simulated unit's spread from its nominal (microphones'\n"
     "sensitivity and outputs' response within 1 dB, path delays);\n"
     "the same N, the same unit; 0 (the default) the nominal unit",
     [](Options *o, const std::string &v) {
         // strtoull reports a number too large through errno, which it does not clear on success,
         // so errno is zeroed first. The digits-only test is needed because strtoull accepts "-1"
         // and wraps it round.
         errno = 0;
         char *end = nullptr;
         const unsigned long long seed = std::strtoull(v.c_str(), &end, 10);
         if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || errno == ERANGE)
             usage_error("--unit-seed: not a seed: \"" + v + "\"");
         o->faults.unit_seed = seed;
     }},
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
         // Starting from an empty list makes a repeated option replace the earlier curve instead
         // of extending it.
         o->speaker_response.clear();
         // The bound is <= so that an empty value or a trailing comma still yields an empty point,
         // which is refused below. With "100:-3,1000:0" (13 characters) the first comma is at 6,
         // giving "100:-3"; the next search starts at 7, finds no comma and takes "1000:0" up to
         // 13; `at` becomes 14 and the loop ends.
         for (size_t at = 0; at <= v.size();) {
             size_t comma = v.find(',', at);
             if (comma == std::string::npos) comma = v.size();
             const std::string point = v.substr(at, comma - at);
             char *end = nullptr;
             const double hz = std::strtod(point.c_str(), &end);
             const bool colon = *end == ':';
             const double db = colon ? std::strtod(end + 1, &end) : 0;
             // Each frequency must exceed the last one stored, so equal ones are refused too. The
             // negated comparisons catch NaN in either number.
             if (point.empty() || !colon || *end != '\0' || !(hz > 0) ||
                 (!o->speaker_response.empty() && !(hz > o->speaker_response.back().first)) || !(std::fabs(db) <= 60))
                 usage_error("--speaker-response: expected HZ:DB points at rising HZ, DB within 60, not \"" + v + "\"");
             o->speaker_response.emplace_back(hz, db);
             at = comma + 1;
         }
     }},
    {"limits", 0, "FILE", "a file",
     "factory: the limits rows are checked against, a JSON file with comments\n(default: the project's factory/limits.json)",
     [](Options *o, const std::string &v) { o->limits = v; }},
    {"serial", 0, "SERIAL", "a serial number", "factory: the serial number of the unit under test",
     [](Options *o, const std::string &v) { o->serial = v; }},
    {"station", 0, "NAME", "a name", "factory: the name of the test station",
     [](Options *o, const std::string &v) { o->station = v; }},
    {"version", 0, nullptr, nullptr, "the library's version and the tinyalsa it runs on",
     [](Options *o, const std::string &) { o->version = true; }},
    {"help", 'h', nullptr, nullptr, "this text",
     [](Options *, const std::string &) {
         // Acts as soon as the option is reached: an error earlier on the line is reported instead
         // of the usage, and whatever follows is not looked at.
         std::fputs(usage_text().c_str(), stdout);
         finish(0);
     }},
};

constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];
// getopt_long's value for options without a short form: past every char.
constexpr int kLongOnly = 256;

// 's' gives its character code, while "lib" in row 0 gives 256 and "speed" in row 4 gives 260. The
// two ranges cannot meet, so a code identifies exactly one row.
int option_code(size_t i) { return kOptions[i].short_name ? kOptions[i].short_name : kLongOnly + static_cast<int>(i); }

// Gives "-h, --help", "--lib PATH" or "-s", depending on which of the three names the row has.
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
        // Pads when at least two blanks fit before the help column, otherwise starts the help on a
        // line of its own. "  --lib PATH" has 12 characters and gets 9 blanks to reach 21; "
        // --speaker-response HZ:DB,..." has 30, so its help goes below.
        line = line.size() + 1 < kHelpColumn ? line + std::string(kHelpColumn - line.size(), ' ')
                                             : line + "\n" + std::string(kHelpColumn, ' ');
        for (const char *h = s.help; *h; ++h) {
            line += *h;
            // A line break inside the help text is followed by the same indent, so the table's
            // strings need no blanks of their own.
            if (*h == '\n') line += std::string(kHelpColumn, ' ');
        }
        text += line + "\n";
    }
    return text;
}

}  // namespace

Options parse_options(int argc, char **argv) {
    std::vector<option> longs;
    // ':' first: a missing value comes back as ':' instead of a printed error.
    std::string shorts = ":";
    for (size_t i = 0; i < kOptionCount; ++i) {
        const OptionSpec &s = kOptions[i];
        // With a null flag pointer getopt_long returns the last member, the row's code, instead of
        // storing it somewhere.
        if (s.name) longs.push_back({s.name, s.value ? required_argument : no_argument, nullptr, option_code(i)});
        // A colon after the letter would announce a value; with the present rows the string
        // becomes ":sh".
        if (s.short_name) shorts += std::string(1, s.short_name) + (s.value ? ":" : "");
    }
    // getopt_long finds the end of the array by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});

    Options o;
    // Keeps getopt_long from printing messages of its own; errors are worded here and leave
    // through usage_error.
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
        // For a missing value getopt_long returns ':' and puts the option's code in optopt, so the
        // row can still be found and its `missing` text used.
        const int code = c == ':' ? optopt : c;
        size_t i = 0;
        while (i < kOptionCount && option_code(i) != code) ++i;
        if (i == kOptionCount) usage_error(std::string("unknown option ") + argv[optind - 1]);
        const OptionSpec &s = kOptions[i];
        if (c == ':') usage_error(std::string(argv[optind - 1]) + " needs " + s.missing);
        // optarg is null for an option without a value, and a std::string must not be built from a
        // null pointer.
        kOptions[i].apply(&o, optarg ? optarg : "");
    }
    // getopt_long has moved the arguments that are not options to the end, so options may also
    // stand after commands. An argument that does not parse as a filterspec is taken as a command;
    // whether such a command exists is not checked here.
    for (int i = optind; i < argc; ++i) {
        std::string tag;
        int priority = 0;
        if (!console::parse_filterspec(argv[i], &tag, &priority)) {
            o.commands.push_back(argv[i]);
        } else if (tag.empty()) {
            // An empty tag is the "*:P" form. This loop runs after all options are applied, so
            // "*:P" overrides -s wherever the two stand on the line, and the last of several wins.
            o.priority = priority;
            o.filtered = true;
        } else {
            console::set_tag_priority(tag, priority);
            o.filtered = true;
        }
    }
    if (o.lib.empty()) o.lib = default_library_path();
    return o;
}

namespace {

// One bit per way of running, so that a table row can allow several at once.
constexpr unsigned kSession = 1, kFactory = 2, kAlone = 4;

unsigned mode_bit(RunMode mode) {
    return mode == RunMode::session ? kSession : mode == RunMode::factory ? kFactory : kAlone;
}

// Which options go with which way of running, in the order they are
// checked. Given where `modes` does not include: `text` follows the names,
// but for a session's option given to a command that runs alone, which
// "does not use it".
struct OptionUse {
    const char *names;
    bool (*given)(const Options &o);
    unsigned modes;
    // May be null only in a row that allows both the session and the factory run: the one mode
    // left is then a command that runs alone, and check_options words that case without `text`.
    const char *text;
};

// The first row that fails ends the process, so the order decides which error is shown when
// several apply. Options without a row, such as --no-device, are accepted here in every mode.
const OptionUse kOptionUses[] = {
    {"--break", [](const Options &o) { return !o.breaks.empty(); }, kFactory, " needs the factory run"},
    {"--report, --serial and --station",
     [](const Options &o) { return !o.report.empty() || !o.serial.empty() || !o.station.empty(); }, kFactory,
     " need the factory run"},
    {"--limits", [](const Options &o) { return !o.limits.empty(); }, kFactory, " needs the factory run"},
    {"--mic", [](const Options &o) { return !o.mic.empty(); }, kSession,
     ": the factory run plays its own signals into the microphones"},
    {"--mic-tone", [](const Options &o) { return !o.mic_tones.empty(); }, kSession,
     ": the factory run plays its own signals into the microphones"},
    {"--out", [](const Options &o) { return o.out_given; }, kSession | kFactory, nullptr},
    {"--speed", [](const Options &o) { return o.speed >= 0; }, kSession | kFactory, nullptr},
};

// What only the simulated card has: on a real card these are refused.
struct CardUse {
    // Includes the verb, since the message is completed with " the simulated card".
    const char *names;
    bool (*given)(const Options &o);
};

const CardUse kCardUses[] = {
    {"--break needs", [](const Options &o) { return !o.breaks.empty(); }},
    // The station's files come from the simulated card's run alone.
    {"--report, --serial and --station need",
     [](const Options &o) { return !o.report.empty() || !o.serial.empty() || !o.station.empty(); }},
    {"--mic, --mic-tone, --speed, --no-device, --no-control and --refuse-writes need",
     [](const Options &o) {
         return !o.mic.empty() || !o.mic_tones.empty() || o.speed >= 0 || !o.faults.absent_devices.empty() ||
                !o.faults.missing_controls.empty() || !o.faults.refused_controls.empty();
     }},
    {"--mic-noise and --speaker-response need",
     [](const Options &o) { return o.mic_noise > -HUGE_VAL || !o.speaker_response.empty(); }},
    {"--fixture, --defect and --unit-seed need", [](const Options &o) { return o.faults.fixture_given(); }},
};

}  // namespace

// The mode is checked before the card, so an option wrong on both counts is reported for its mode.
// Example: --mic with "list" runs alone, bit 4, while the row allows bit 1; they share no bit and
// the option was given, so the message is "--mic: list does not use it". For the factory run the
// row's own text follows the name instead.
void check_options(const Options &o, RunMode mode, const std::string &alone, bool simulated) {
    for (const OptionUse &u : kOptionUses) {
        if ((u.modes & mode_bit(mode)) || !u.given(o)) continue;
        if (mode == RunMode::alone && (u.modes & kSession))
            usage_error(std::string(u.names) + ": " + alone + " does not use it");
        usage_error(u.names + std::string(u.text));
    }
    if (simulated) return;
    for (const CardUse &u : kCardUses)
        if (u.given(o)) usage_error(u.names + std::string(" the simulated card"));
}

[[noreturn]] void finish(int status) {
    // _exit neither flushes stdio nor runs exit handlers, so whatever must still happen has to be
    // done before it: closing these descriptors and writing out both streams.
    close_set_fd_descriptors();
    std::fflush(stdout);
    std::fflush(stderr);
    // Library threads may still run (the front end's to stop): leave without
    // running destructors under them.
    _exit(status);
}

// Writes to stderr, so output redirected from stdout stays free of the message, and ends with
// status 2. Callers depend on its not returning: the option rows go on to use their values without
// another test.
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

