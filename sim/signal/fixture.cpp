// The fixture's parameters, its file, its defects and the unit spread.
#include "signal/fixture.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "signal/mix.h"

namespace simcard {
namespace {

// The card's part names, as simcard_mic_name and simcard_output_name give
// them (this file links without the card).
const char *const kMics[SIMCARD_MIC_COUNT] = {"DMIC0", "DMIC1", "DMIC2", "DMIC3", "DMIC4",
                                              "DMIC5", "DMIC6", "DMIC7", "headset mic"};
// The position in this array is the number the rest of the code uses for the output, so the order
// has to follow the SIMCARD output enumerators. A name must contain no dot or comma, because keys
// are split at dots and a defect's parts at commas.
const char *const kOutputs[SIMCARD_OUTPUT_COUNT] = {"top speaker", "bottom speaker", "headphone left",
                                                    "headphone right", "receiver"};

// Returns the index of the name in its table, or -1. Both sides go through part_key, so "Top
// Speaker" and "top-speaker" both find output 0.
template <size_t N>
int part_number(const char *const (&names)[N], const std::string &name) {
    for (size_t i = 0; i < N; ++i)
        if (part_key(names[i]) == part_key(name)) return static_cast<int>(i);
    return -1;
}

// Keeps empty pieces and returns at least one: "a..b" gives three parts and an empty text gives
// one empty part. The callers' exact part counts rely on this.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t next; (next = text.find(sep, at)) != std::string::npos; at = next + 1)
        parts.push_back(text.substr(at, next - at));
    parts.push_back(text.substr(at));
    return parts;
}

// Carriage return is in the set so that a file with CRLF line ends reads the same. A text of
// nothing but blanks gives an empty string.
std::string trim(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// A number, or "off": `off` then.
bool number(const std::string &text, double off, double *out) {
    // Must come before strtod, which would refuse the word. What it stores differs by parameter:
    // minus infinity for a sensitivity, 0 for a filter corner, 1 for a polarity.
    if (text == "off") {
        *out = off;
        return true;
    }
    char *end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    // The end test refuses trailing text such as "3dB". An empty text needs its own test, since
    // strtod then stops at the terminator too. NaN has to be refused here because it compares
    // false with both limits and would pass the caller's range check.
    return !text.empty() && *end == '\0' && !std::isnan(*out);
}

// One parameter: where it is, and the values it takes.
struct Field {
    // A found parameter has either `value` or `part` set; both null means the name is unknown. The
    // pointers lead into the fixture the lookup was given, so they hold only while that fixture
    // lives. The tables below fill the members by position, so their order matters.
    double *value = nullptr;
    int *part = nullptr;  // a line or a drive: a part's number
    bool outputs = false;  // `part` names an output
    double off = -HUGE_VAL;
    double lo = -HUGE_VAL, hi = HUGE_VAL;
    enum class Takes { any, whole, sign } takes = Takes::any;
};

// The shared tail of the microphone, output and path lookups: they try their own names first and
// come here last, so the empty Field returned at the end is what reports an unknown name for all
// three.
Field response_field(Response &r, const std::string &name) {
    if (name == "lowpass") return {&r.lowpass_hz, nullptr, false, 0.0, 0.0, 1e6};
    if (name == "highpass") return {&r.highpass_hz, nullptr, false, 0.0, 0.0, 1e6};
    if (name == "peak-hz") return {&r.peak_hz, nullptr, false, 0.0, 0.0, 1e6};
    if (name == "peak-db") return {&r.peak_db, nullptr, false, 0.0, -60.0, 60.0};
    return {};
}

// A lower limit of minus infinity lets a level be arbitrarily low, down to silence. "line" takes a
// microphone's name instead of a number, so it has no limits.
Field mic_field(MicPart &m, const std::string &name) {
    if (name == "sensitivity") return {&m.sensitivity_db, nullptr, false, -HUGE_VAL, -HUGE_VAL, 60.0};
    if (name == "hiss") return {&m.hiss_dbfs, nullptr, false, -HUGE_VAL, -HUGE_VAL, 0.0};
    if (name == "dc") return {&m.dc, nullptr, false, 0.0, -1.0, 1.0};
    if (name == "clip") return {&m.clip_dbfs, nullptr, false, 0.0, -96.0, 0.0};
    if (name == "line") return {nullptr, &m.line, false};
    return response_field(m.response, name);
}

// Polarity needs the sign rule besides its limits: 0.5 lies between -1 and 1 but is refused.
Field output_field(OutputPart &o, const std::string &name) {
    if (name == "gain") return {&o.gain_db, nullptr, false, -HUGE_VAL, -HUGE_VAL, 60.0};
    if (name == "polarity") return {&o.polarity, nullptr, false, 1.0, -1.0, 1.0, Field::Takes::sign};
    if (name == "buzz") return {&o.buzz_db, nullptr, false, -HUGE_VAL, -HUGE_VAL, 20.0};
    if (name == "clip") return {&o.clip_dbfs, nullptr, false, 0.0, -96.0, 0.0};
    if (name == "drive") return {nullptr, &o.drive, true};
    return response_field(o.response, name);
}

Field path_field(AcousticPath &p, const std::string &name) {
    if (name == "gain") return {&p.gain_db, nullptr, false, -HUGE_VAL, -HUGE_VAL, 20.0};
    if (name == "delay") return {&p.delay_ms, nullptr, false, 0.0, 0.0, 1000.0};
    return response_field(p.response, name);
}

// The fields `key` names: several for a path with "*".
std::vector<Field> fields(Fixture &f, const std::string &key) {
    // The number of pieces picks the form of the key: one for a fixture-wide parameter, three for
    // "mic.PART.NAME" or "output.PART.NAME", four for "path.OUTPUT.MIC.NAME".
    const std::vector<std::string> k = split(key, '.');
    std::vector<Field> found;
    // Drops the empty Field of an unknown name, so a valid part with a misspelt parameter also
    // ends as an empty list, which set_fixture_value reports as unknown.
    auto keep = [&found](Field field) {
        if (field.value || field.part) found.push_back(field);
    };
    if (k.size() == 1) {
        if (key == "ambient") keep({&f.ambient_dbfs, nullptr, false, -HUGE_VAL, -HUGE_VAL, 0.0});
        if (key == "seal-leak") keep({&f.seal_leak_db, nullptr, false, 0.0, 0.0, 120.0});
        if (key == "crosstalk") keep({&f.crosstalk_db, nullptr, false, -HUGE_VAL, -HUGE_VAL, 0.0});
        if (key == "dropout-every") keep({&f.dropout_every, nullptr, false, 0.0, 0.0, 1e6, Field::Takes::whole});
    } else if (k.size() == 3 && k[0] == "mic") {
        const int m = part_number(kMics, k[1]);
        if (m >= 0) keep(mic_field(f.mics[static_cast<size_t>(m)], k[2]));
    } else if (k.size() == 3 && k[0] == "output") {
        const int o = part_number(kOutputs, k[1]);
        if (o >= 0) keep(output_field(f.outputs[static_cast<size_t>(o)], k[2]));
    } else if (k.size() == 4 && k[0] == "path") {
        // With five outputs and nine microphones, "path.receiver.*.gain" finds nine fields and
        // "path.*.*.gain" 45. An unknown part name gives -1, which equals no index, so it finds
        // none.
        for (int o = 0; o < SIMCARD_OUTPUT_COUNT; ++o)
            for (int m = 0; m < SIMCARD_MIC_COUNT; ++m)
                if ((k[1] == "*" || part_number(kOutputs, k[1]) == o) && (k[2] == "*" || part_number(kMics, k[2]) == m))
                    keep(path_field(f.paths[static_cast<size_t>(o)][static_cast<size_t>(m)], k[3]));
    }
    return found;
}

}  // namespace

bool set_fixture_value(Fixture &f, const std::string &key, const std::string &value, std::string *why) {
    const std::vector<Field> found = fields(f, key);
    if (found.empty()) {
        *why = "unknown parameter '" + key + "'";
        return false;
    }
    // Several fields occur only for a path with "*", and then they are the same parameter with the
    // same limits. A bad value is therefore refused at the first field, before anything is
    // written.
    for (const Field &field : found) {
        if (field.part) {
            // Here the value is itself a part name, as in "mic.DMIC1.line = DMIC2". Two
            // microphones may be given the same line; nothing requires the lines to stay distinct.
            const int n = field.outputs ? part_number(kOutputs, value) : part_number(kMics, value);
            if (n < 0) {
                *why = key + ": not " + (field.outputs ? "an output" : "a microphone") + ": '" + value + "'";
                return false;
            }
            *field.part = n;
            continue;
        }
        // The value "off" stands for is exempt from the lower limit but not from the upper one.
        // The whole-number rule refuses 8.5 for dropout-every.
        double v = 0.0;
        if (!number(value, field.off, &v) || (v < field.lo && v != field.off) || v > field.hi ||
            (field.takes == Field::Takes::whole && v != std::floor(v)) || (field.takes == Field::Takes::sign && std::fabs(v) != 1.0)) {
            *why = key + ": not a value it takes: '" + value + "'";
            return false;
        }
        *field.value = v;
    }
    return true;
}

namespace {

// Defects that name no part of their own act on the fixture.
enum class PartKind { none, mic, output };

// The info strings are also input: its parts and amount are the defaults apply_defect parses when
// the caller gives none, so they must be valid in the same syntax. An empty amount marks a defect
// that takes none.
struct Defect {
    DefectInfo info;
    PartKind kind;
    // Has to equal the number of names in the default parts text; the apply functions index their
    // vector up to this count without checking.
    size_t parts;  // how many it names
    // Sets the fixture for `parts` and the amount (NaN when it takes none).
    std::function<void(Fixture &, const std::vector<int> &, double)> apply;
};

// Built on the first call and kept until the program ends, so references and pointers to its rows
// stay good. A row's position is its index for defect_info. A new row that takes an amount also
// needs its key in amount_key, unless it sets a sensitivity or an output gain.
const std::vector<Defect> &defects() {
    static const std::vector<Defect> table = {
        {{"dead-mic", "DMIC1", "sensitivity, dB", "off", "the microphone gives no signal"}, PartKind::mic, 1,
         [](Fixture &f, const std::vector<int> &p, double a) { f.mics[p[0]].sensitivity_db = a; }},
        {{"weak-mic", "DMIC1", "sensitivity, dB", "-6", "the microphone is less sensitive"}, PartKind::mic, 1,
         [](Fixture &f, const std::vector<int> &p, double a) { f.mics[p[0]].sensitivity_db = a; }},
        {{"blocked-port", "DMIC1", "low-pass corner, Hz", "2000", "the microphone's port is blocked: highs are lost"},
         PartKind::mic, 1,
         [](Fixture &f, const std::vector<int> &p, double a) { f.mics[p[0]].response.lowpass_hz = a; }},
        {{"swapped-mics", "DMIC1,DMIC2", "", "", "the two microphones' lines are exchanged"}, PartKind::mic, 2,
         [](Fixture &f, const std::vector<int> &p, double) { std::swap(f.mics[p[0]].line, f.mics[p[1]].line); }},
        {{"noisy-mic", "DMIC1", "hiss, dBFS RMS", "-50", "the microphone hisses"}, PartKind::mic, 1,
         [](Fixture &f, const std::vector<int> &p, double a) { f.mics[p[0]].hiss_dbfs = a; }},
        {{"rub-buzz", "bottom speaker", "buzz, dB", "-20",
          "the speaker's coil rubs: high harmonics at low drive frequencies"},
         PartKind::output, 1, [](Fixture &f, const std::vector<int> &p, double a) { f.outputs[p[0]].buzz_db = a; }},
        {{"reversed-polarity", "bottom speaker", "", "", "the speaker is wired inverted"}, PartKind::output, 1,
         [](Fixture &f, const std::vector<int> &p, double) { f.outputs[p[0]].polarity = -1.0; }},
        {{"dead-speaker", "bottom speaker", "gain, dB", "off", "the output plays nothing"}, PartKind::output, 1,
         [](Fixture &f, const std::vector<int> &p, double a) { f.outputs[p[0]].gain_db = a; }},
        {{"weak-receiver", "receiver", "gain, dB", "-10", "the output is quieter"}, PartKind::output, 1,
         [](Fixture &f, const std::vector<int> &p, double a) { f.outputs[p[0]].gain_db = a; }},
        {{"swapped-headphones", "headphone left,headphone right", "", "",
          "the two outputs' channels are exchanged"},
         PartKind::output, 2,
         [](Fixture &f, const std::vector<int> &p, double) {
             // An exchange, not an assignment: applying this defect twice to the same pair
             // restores the drives. The swapped microphones behave alike.
             std::swap(f.outputs[p[0]].drive, f.outputs[p[1]].drive);
         }},
        {{"crosstalk", "", "leak, dB", "-40", "every output leaks into the others"}, PartKind::none, 0,
         [](Fixture &f, const std::vector<int> &, double a) { f.crosstalk_db = a; }},
        {{"dc-offset", "DMIC1", "offset, full scale", "0.05", "a constant is added on the microphone's capture path"},
         PartKind::mic, 1, [](Fixture &f, const std::vector<int> &p, double a) { f.mics[p[0]].dc = a; }},
        {{"clipping", "DMIC1", "saturation, dBFS", "-26", "the microphone's capture path saturates"},
         PartKind::mic, 1, [](Fixture &f, const std::vector<int> &p, double a) { f.mics[p[0]].clip_dbfs = a; }},
        {{"dropouts", "", "one lost period in every N", "8", "capture loses periods"}, PartKind::none, 0,
         [](Fixture &f, const std::vector<int> &, double a) { f.dropout_every = a; }},
        {{"seal-leak", "", "ultrasound lost, dB", "20", "the box's seal leaks: less of the receiver's ultrasound"},
         PartKind::none, 0, [](Fixture &f, const std::vector<int> &, double a) { f.seal_leak_db = a; }},
    };
    return table;
}

// The key of the parameter a defect's amount sets, checked by the same rule
// as a fixture file's.
std::string amount_key(const Defect &d, const std::vector<int> &parts) {
    const std::string n = d.info.name;
    // Only the first part counts, which is enough because the defects with two parts take no
    // amount. The name may keep its space: "output.bottom speaker.buzz" is still found, since
    // part_number folds it.
    const std::string part = parts.empty() ? "" : d.kind == PartKind::mic ? kMics[parts[0]] : kOutputs[parts[0]];
    if (n == "crosstalk" || n == "seal-leak") return n;
    if (n == "dropouts") return "dropout-every";
    if (n == "blocked-port") return "mic." + part + ".lowpass";
    if (n == "noisy-mic") return "mic." + part + ".hiss";
    if (n == "dc-offset") return "mic." + part + ".dc";
    if (n == "clipping") return "mic." + part + ".clip";
    if (n == "rub-buzz") return "output." + part + ".buzz";
    // What is left takes the default for its kind: dead-mic and weak-mic set the sensitivity,
    // dead-speaker and weak-receiver the gain.
    if (d.kind == PartKind::mic) return "mic." + part + ".sensitivity";
    return "output." + part + ".gain";
}

}  // namespace

std::string part_key(const std::string &name) {
    std::string key;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (const char c : name) key += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// Each microphone starts on its own line and each output on its own drive; the swap defects and
// the "line" and "drive" parameters change that mapping.
Fixture nominal_fixture() {
    Fixture f;
    for (int m = 0; m < SIMCARD_MIC_COUNT; ++m) f.mics[static_cast<size_t>(m)].line = m;
    for (int o = 0; o < SIMCARD_OUTPUT_COUNT; ++o) {
        f.outputs[static_cast<size_t>(o)].drive = o;
        // Full-scale drive to a microphone: 24 dB and more under the
        // quietest microphone's test tone (-26 dBFS at its row's gain), so a
        // microphone's peak level stays within 0.2 dB of its tone's while
        // an output plays (the seal rows play the receiver's ultrasound). The speakers
        // and the receiver face the phone's microphones in the box; the
        // headphones are plugged in and heard at the headset microphone.
        const bool headphone = o == SIMCARD_HEADPHONE_LEFT || o == SIMCARD_HEADPHONE_RIGHT;
        for (int m = 0; m < SIMCARD_MIC_COUNT; ++m) {
            AcousticPath &p = f.paths[static_cast<size_t>(o)][static_cast<size_t>(m)];
            const bool headset = m == SIMCARD_HEADSET_MIC;
            p.gain_db = headphone ? (headset ? -50.0 : -70.0) : o == SIMCARD_RECEIVER ? -60.0 : -50.0;
            // Overrides the -50 or -60 dB just set: the speakers and the receiver reach the
            // headset microphone at -70 dB, as weakly as the headphones reach the other
            // microphones.
            if (headset && !headphone) p.gain_db = -70.0;
            p.delay_ms = headphone ? 0.1 : 0.25;
        }
    }
    return f;
}

// Works on a copy because the lookup hands out writable pointers. A line or a drive comes back as
// its part number.
bool fixture_value(const Fixture &f, const std::string &key, double *value) {
    Fixture copy = f;
    const std::vector<Field> found = fields(copy, key);
    // A key with "*" that finds several fields has no single value, so it fails like an unknown
    // key and leaves *value as it was.
    if (found.size() != 1) return false;
    *value = found[0].value ? *found[0].value : *found[0].part;
    return true;
}

bool read_fixture_file(const std::string &path, Fixture &f, std::string *why) {
    std::ifstream in(path);
    if (!in) {
        *why = "cannot read the fixture file '" + path + "'";
        return false;
    }
    // Changes gather in a copy, so a file with an error on its last line leaves the caller's
    // fixture as it was. Parameters the file doesn't name keep the caller's values, and a later
    // line for the same key wins.
    Fixture read = f;
    unsigned number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before blank and comment lines are skipped, so that the message gives the line's
        // true position in the file.
        ++number;
        // Without a '#' find gives npos and substr keeps the whole line. A comment may follow a
        // value on the same line.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        std::string error;
        if (eq == std::string::npos) error = "expected KEY = VALUE";
        else set_fixture_value(read, trim(line.substr(0, eq)), trim(line.substr(eq + 1)), &error);
        // The text is the failure signal; the result of set_fixture_value can be dropped because
        // it fills in a reason whenever it fails.
        if (!error.empty()) {
            *why = path + ":" + std::to_string(number) + ": " + error;
            return false;
        }
    }
    f = read;
    return true;
}

size_t defect_count() { return defects().size(); }

// The index must be below defect_count(); it isn't checked.
const DefectInfo &defect_info(size_t i) { return defects()[i].info; }

bool apply_defect(Fixture &f, const std::string &given, std::string *why) {
    // The form is NAME[:PART[,PART]][=AMOUNT]. "weak-mic:DMIC3=-12" gives the head
    // "weak-mic:DMIC3", then the name "weak-mic", part number 3 and the amount -12. A missing
    // separator gives npos, with which substr takes everything.
    const size_t eq = given.find('=');
    const std::string head = given.substr(0, eq);
    const size_t colon = head.find(':');
    const std::string name = head.substr(0, colon);
    const Defect *d = nullptr;
    for (const Defect &each : defects())
        if (name == each.info.name) d = &each;
    if (!d) {
        *why = "unknown defect '" + name + "'";
        return false;
    }
    // Names are not trimmed, so a blank after the comma makes the second one unknown. For a defect
    // without parts the list holds one empty string and isn't read.
    std::vector<int> parts;
    const std::vector<std::string> named =
        split(colon == std::string::npos ? d->info.parts : head.substr(colon + 1), ',');
    if (d->parts > 0) {
        for (const std::string &part : named) {
            const int n = d->kind == PartKind::mic ? part_number(kMics, part) : part_number(kOutputs, part);
            if (n < 0) {
                *why = name + ": not " + (d->kind == PartKind::mic ? "a microphone" : "an output") + ": '" + part + "'";
                return false;
            }
            parts.push_back(n);
        }
        // Two equal parts are refused because exchanging a part with itself would change nothing.
        if (parts.size() != d->parts || (parts.size() == 2 && parts[0] == parts[1])) {
            *why = name + " takes " + (d->parts == 1 ? "one part" : "two different parts");
            return false;
        }
    } else if (colon != std::string::npos) {
        *why = name + " takes no part";
        return false;
    }
    double amount = NAN;
    if (*d->info.amount) {
        // The amount is set on a copy and read back, so it obeys the parameter's limits and "off"
        // turns into that parameter's own number. "dropouts" alone sets the default "8" and reads
        // back 8.0.
        Fixture probe = f;
        const std::string key = amount_key(*d, parts);
        std::string error;
        if (!set_fixture_value(probe, key, eq == std::string::npos ? d->info.amount : given.substr(eq + 1), &error)) {
            *why = name + ": not an amount it takes: '" + given.substr(eq + 1) + "' (" + d->info.parameter + ")";
            return false;
        }
        fixture_value(probe, key, &amount);
    } else if (eq != std::string::npos) {
        *why = name + " takes no amount";
        return false;
    }
    // The caller's fixture is first touched here, after all checks, so a refused defect leaves it
    // unchanged. The amount replaces the parameter's present value; it isn't added to it.
    d->apply(f, parts, amount);
    return true;
}

Fixture spread_unit(const Fixture &base, uint64_t seed) {
    // Seed 0 means no spread. Another seed gives the same unit each time, but only while the draws
    // below keep their order and number: a draw added in the middle changes everything after it.
    if (seed == 0) return base;
    Fixture f = base;
    uint64_t draws = mix64(seed);
    // Uniform in [-1, 1).
    auto next = [&draws]() {
        draws = mix64(draws);
        return 2.0 * uniform01(draws) - 1.0;
    };
    // Up to 1 dB either way. A dead microphone stays dead, since minus infinity plus a finite
    // number is still minus infinity.
    for (MicPart &m : f.mics) m.sensitivity_db += next();
    for (OutputPart &o : f.outputs) {
        o.gain_db += 0.5 * next();
        // An output that already has a peak keeps it and takes no draws, which shifts the later
        // draws of that seed. For a new one, a draw of 0 gives 300 * 20^0.5, about 1342 Hz, the
        // middle of the range on a log scale.
        if (o.response.peak_hz == 0.0) {
            // A resonance between 300 Hz and 6 kHz, log-uniform.
            o.response.peak_hz = 300.0 * std::pow(20.0, 0.5 * (next() + 1.0));
            o.response.peak_db = 0.5 * next();
        }
    }
    // The shift runs from 0 to just under 0.1 ms and only lengthens a delay, so none can become
    // negative: 0.25 ms ends between 0.25 and 0.35 ms.
    for (auto &from : f.paths)
        for (AcousticPath &p : from) p.delay_ms += 0.05 * (next() + 1.0);
    return f;
}

}  // namespace simcard
