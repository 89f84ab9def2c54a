/*
 * Turns one line of text into a checked call of a library function. parse_command splits the line
 * into words, finds the name in kFunctions and converts the values by their parameter letters;
 * bind_command then looks the symbol up, and call_function runs the table's adapter, which casts
 * the symbol to the function's declared type. The steps must run in that order, because an adapter
 * uses the symbol and the values without checking them again. The descriptors opened for setFd are
 * the one state kept between commands.
 */
#include "aet/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio_engineer_test.h"
#include "aet/library.h"
#include "kit/measure.h"

namespace {

struct Refused {
    const char *name;
    // Reads on from the name in parse_command's message, so it has to start with a verb.
    const char *why;
};

const Refused kRefused[] = {
    {"set_widgets", "takes an open mixer handle and an array of widgets"},
    {"getWaveSamples", "fills a caller's sample buffer"},
    {"trackMaxAmplitude", "reads a caller's sample buffer"},
    {"play_sample", "is the playback worker's thread body (receiverTest and speakerTest start it)"},
    {"capture_sample", "is the capture worker's thread body (micTest starts it)"},
    {"all_test", "is an exported variable, not a function"},
    {"mFd", "is an exported variable, not a function"},
    {"mOffset", "is an exported variable, not a function"},
    {"mLength", "is an exported variable, not a function"},
    {"useTonegGenerator", "is an exported variable, not a function"},
    {"threadPlayback", "is an exported variable, not a function"},
    {"mMaxAmplitude", "is an exported variable, not a function (getMaxAmplitude reads it)"},
    {"threadCapture", "is an exported variable, not a function"},
};

// Gives the parameter names in the order of the `params` letters, so names[i] belongs to
// params[i]. The usage texts hold no quotes, so the split cannot fail and its error is dropped.
std::vector<std::string> split_usage(const char *usage) {
    std::vector<std::string> names;
    std::string error;
    split_words(usage, &names, &error);
    return names;
}

std::string usage_of(const std::string &name, const char *params) {
    return *params ? name + " " + params : name;
}

// tinyalsa's pcm_format numbers by their names (the same in both eras).
struct FormatName {
    const char *name;
    int number;
};
constexpr FormatName kFormats[] = {
    {"S16_LE", 0}, {"S32_LE", 1}, {"S8", 2}, {"S24_LE", 3}, {"S24_3LE", 4},
};

// The match is exact, case included. On a miss `out` keeps its value and the caller goes on to try
// the word as a number.
bool pcm_format_number(const std::string &word, long long *out) {
    for (const FormatName &f : kFormats)
        if (word == f.name) {
            *out = f.number;
            return true;
        }
    return false;
}

// Integer parameter `kind` from `word`, or an error naming `param`.
bool parse_integer(char kind, const std::string &word, const std::string &param, long long *out,
                   std::string *error) {
    long long min = 0, max = 0;
    switch (kind) {
        case 'I': min = INT32_MIN; max = INT32_MAX; break;
        case 'U':
        case 'M': min = 0; max = UINT32_MAX; break;
        case 'H': min = 0; max = UINT16_MAX; break;
        // The full 64-bit range: here the bounds refuse nothing, and a value that is too large
        // shows up only as ERANGE in errno.
        default: min = LLONG_MIN; max = LLONG_MAX; break;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old error would make
    // a good number fail.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(word.c_str(), &end, 10);
    // strtoll skips leading blanks and takes a sign. For the unsigned kinds (min is 0) this
    // refuses "+5" and "-0", which would pass the range check; the signed kinds still accept them.
    const bool digits_only = !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
    // The empty word needs its own test, since strtoll returns 0 for it with `end` at the
    // terminator. Base 10 stops "0x10" at the x, so it fails the `end` test.
    const bool ok = !word.empty() && *end == '\0' && errno == 0 && v >= min && v <= max &&
                    (min < 0 || digits_only);
    if (!ok) {
        *error = param + " must be a whole number from " + std::to_string(min) + " to " +
                 std::to_string(max);
        if (kind == 'M') {
            *error += " or a format name (";
            for (const FormatName &f : kFormats) *error += std::string(f.name) + (&f == std::end(kFormats) - 1 ? ")" : " ");
        }
        *error += ", not \"" + word + "\"";
        return false;
    }
    *out = v;
    return true;
}

bool parse_wait(const std::vector<std::string> &words, Command *out, std::string *error) {
    const char *usage = "usage: wait MS | wait writes DEVICE N | wait reads DEVICE N";
    if (words.size() == 2) {
        long long ms = 0;
        if (!parse_integer('I', words[1], "MS", &ms, error) || ms < 0) {
            // After a failed parse ms is still 0 and parse_integer's message stands. A value such
            // as -5 parses well and has no message yet, so it gets one here.
            if (ms < 0) *error = "MS must not be negative";
            *error = "wait: " + *error + " (" + usage + ")";
            return false;
        }
        // A wait leaves `function` and `symbol` null; bind_command passes over it by its kind.
        out->kind = Command::Kind::wait_ms;
        out->integers = {ms};
        return true;
    }
    if (words.size() == 4 && (words[1] == "writes" || words[1] == "reads")) {
        long long device = 0, n = 0;
        if (!parse_integer('U', words[2], "DEVICE", &device, error) ||
            !parse_integer('U', words[3], "N", &n, error)) {
            *error = "wait: " + *error + " (" + usage + ")";
            return false;
        }
        out->kind = words[1] == "writes" ? Command::Kind::wait_writes : Command::Kind::wait_reads;
        // The device comes first, then the count. Both were read as 'U', so 0 is accepted for
        // either.
        out->integers = {device, n};
        return true;
    }
    *error = std::string("wait: ") + (words.size() < 2 ? "missing MS" : "bad arguments") + " (" +
             usage + ")";
    return false;
}

// The descriptors aet gave to setFd. The playback worker takes the current
// one when a receiver or speaker command starts it and reads it until it is
// stopped, so a replaced descriptor a worker may have taken stays open
// (retired) until a command has stopped that worker.
struct SetFdDescriptors {
    int current = -1;
    bool taken = false;  // a receiver or speaker command ran while it was current
    std::vector<int> retired;
};
SetFdDescriptors g_set_fd;

// Takes ownership of `fd`. For example, after setFd A, speakerTest, setFd B, descriptor A is
// retired here and stays open; the next speakerTest closes it and marks B as taken. Without a
// playback command in between, A is closed at once.
void replace_set_fd_descriptor(int fd) {
    if (g_set_fd.current >= 0) {
        if (g_set_fd.taken)
            g_set_fd.retired.push_back(g_set_fd.current);
        else
            ::close(g_set_fd.current);
    }
    // The new descriptor starts as not taken, while the retired list is carried over; dropping it
    // would leak the descriptors still waiting to be closed.
    g_set_fd = SetFdDescriptors{fd, false, std::move(g_set_fd.retired)};
}

// After a call returns: speakerTest, and receiverTest other than its
// ultrasound forms, stop the running worker before anything else, so no
// worker reads a retired descriptor any more.
void after_playback_command(const std::string &function, const std::string &value) {
    const bool speaker = function == "speakerTest";
    const bool receiver = function == "receiverTest";
    if (!speaker && !receiver) return;
    // The ultrasound forms are told by this text anywhere in the value. They do not count as
    // having stopped the worker, so the retired descriptors wait for a later command.
    if (speaker || value.find("ultraReceiverplaybackTest") == std::string::npos) {
        for (const int fd : g_set_fd.retired) ::close(fd);
        g_set_fd.retired.clear();
    }
    // Also reached by the ultrasound forms: any of these commands may have started a worker on the
    // current descriptor.
    if (g_set_fd.current >= 0) g_set_fd.taken = true;
}

// The bound symbol as the function's own type, F = decltype(&name): the
// declaration in the library's header, never another function's.
template <typename F>
F symbol_as(const Command &c) {
    // Needs a symbol that bind_command has found; a null one would be called as it is.
    return reinterpret_cast<F>(c.symbol);
}

template <typename F>
bool call_plain(const Command &c, long long *value, std::string *) {
    const F f = symbol_as<F>(c);
    // A void result cannot be assigned, so the branch is chosen at compile time. For a void
    // function `value` keeps the 0 that call_function stored.
    if constexpr (std::is_void_v<decltype(f())>)
        f();
    else
        *value = f();
    return true;
}

template <typename F>
bool call_text(const Command &c, long long *, std::string *) {
    // values[0] exists because parse_command has matched the word count to `params`. The text
    // belongs to the Command, so the pointer is good only as long as that is.
    symbol_as<F>(c)(c.values[0].c_str());
    return true;
}

// receiverTest and speakerTest: a playback worker may take setFd's
// descriptor.
template <typename F>
bool call_playback(const Command &c, long long *, std::string *) {
    symbol_as<F>(c)(c.values[0].c_str());
    // Must follow the call: closing the retired descriptors earlier could take one away from a
    // worker that the call is about to stop.
    after_playback_command(c.function->name, c.values[0]);
    return true;
}

// The cast loses nothing for values parsed as 'U' or 'M', which lie between 0 and UINT32_MAX.
unsigned as_unsigned(long long v) { return static_cast<unsigned>(v); }

template <typename F>
bool call_device(const Command &c, long long *value, std::string *) {
    *value = symbol_as<F>(c)(as_unsigned(c.integers[0]));
    return true;
}

template <typename F>
bool call_wave_playback(const Command &c, long long *value, std::string *) {
    // Indexed by parameter position, text included: n[0] is the unused slot of PATH, so CARD is
    // n[1] and PERIOD_COUNT is n[4].
    const auto &n = c.integers;
    *value = symbol_as<F>(c)(c.values[0].c_str(), static_cast<int>(n[1]), as_unsigned(n[2]), as_unsigned(n[3]),
                             as_unsigned(n[4]));
    return true;
}

template <typename F>
bool call_card_device(const Command &c, long long *, std::string *) {
    // No text parameter comes first here, so CARD is at index 0 and not 1 as in the wave start
    // calls.
    symbol_as<F>(c)(static_cast<int>(c.integers[0]), as_unsigned(c.integers[1]));
    return true;
}

bool call_set_fd(const Command &c, long long *, std::string *error) {
    // The descriptor stays open while it is the library's: the playback
    // worker reads it whenever a later run starts. The one it replaces is
    // closed once the library holds the new one and no running worker can
    // still read it.
    const int fd = ::open(c.values[0].c_str(), O_RDONLY | O_CLOEXEC);
    // The library has not been called yet, so after a failed open it keeps the descriptor it had,
    // and g_set_fd is unchanged.
    if (fd < 0) {
        *error = std::string(c.function->name) + ": cannot open " + c.values[0] + ": " + std::strerror(errno);
        return false;
    }
    symbol_as<decltype(&setFd)>(c)(fd, c.integers[1], c.integers[2]);
    replace_set_fd_descriptor(fd);
    return true;
}

// The parts of an entry have to agree, and the compiler does not check it: one usage word per
// letter in `params`, and an adapter that reads the slots those letters fill. A new function with
// another parameter list needs its own adapter, or it would read the wrong slots.
const std::vector<Function> kFunctions = {
    {"get_snd_card_num", "", 'i', "", call_plain<decltype(&get_snd_card_num)>},
    {"aplay_en", "U", 's', "DEVICE", call_device<decltype(&aplay_en)>},
    {"aplay_dis", "", 's', "", call_plain<decltype(&aplay_dis)>},
    {"arec_en", "U", 's', "DEVICE", call_device<decltype(&arec_en)>},
    {"arec_dis", "", 's', "", call_plain<decltype(&arec_dis)>},
    {"echoTest", "S", 'v', "VALUE", call_text<decltype(&echoTest)>},
    {"micTest", "S", 'v', "VALUE", call_text<decltype(&micTest)>},
    {"ultraMicTestStartRecord", "", 'v', "", call_plain<decltype(&ultraMicTestStartRecord)>},
    {"ultraMicTestStopRecord", "", 'v', "", call_plain<decltype(&ultraMicTestStopRecord)>},
    {"micSealTestStartRecord", "I", 'v', "NUM_MIC",
     [](const Command &c, long long *, std::string *) {
         symbol_as<decltype(&micSealTestStartRecord)>(c)(static_cast<int>(c.integers[0]));
         return true;
     }},
    {"micSealTestStopRecord", "", 'v', "", call_plain<decltype(&micSealTestStopRecord)>},
    {"receiverTest", "S", 'v', "VALUE", call_playback<decltype(&receiverTest)>},
    {"speakerTest", "S", 'v', "VALUE", call_playback<decltype(&speakerTest)>},
    {"ultraReceiverTestStartPlayback", "", 'v', "", call_plain<decltype(&ultraReceiverTestStartPlayback)>},
    {"ultraReceiverTestStopPlayback", "", 'v', "", call_plain<decltype(&ultraReceiverTestStopPlayback)>},
    {"get_result", "", 'i', "", call_plain<decltype(&get_result)>},
    {"play_to_capture", "", 'v', "", call_plain<decltype(&play_to_capture)>},
    {"setWaveParameter", "HHF", 'v', "SAMPLE_RATE FREQUENCY VOLUME",
     [](const Command &c, long long *, std::string *) {
         // 'H' has limited both integers to 0 through 65535, so the casts keep their values.
         // VOLUME is the 'F' parameter and comes from `number`; its slot in `integers` stays 0.
         symbol_as<decltype(&setWaveParameter)>(c)(static_cast<uint16_t>(c.integers[0]),
                                                   static_cast<uint16_t>(c.integers[1]), c.number);
         return true;
     }},
    {"setFd", "PLL", 'v', "PATH OFFSET LENGTH", call_set_fd},
    {"getMaxAmplitude", "", 'p', "", call_plain<decltype(&getMaxAmplitude)>},
    {"wave_playback_start", "SIUUU", 's', "PATH CARD DEVICE PERIOD_SIZE PERIOD_COUNT",
     call_wave_playback<decltype(&wave_playback_start)>},
    {"wave_playback_stop", "IU", 'v', "CARD DEVICE", call_card_device<decltype(&wave_playback_stop)>},
    {"wave_playback_wait_end", "SIUUU", 's', "PATH CARD DEVICE PERIOD_SIZE PERIOD_COUNT",
     call_wave_playback<decltype(&wave_playback_wait_end)>},
    {"wave_capture_start", "SIUUUM", 's', "PATH CARD DEVICE RATE CHANNELS FORMAT",
     [](const Command &c, long long *value, std::string *) {
         const auto &n = c.integers;
         // RATE, CHANNELS and FORMAT fill the struct by position, so their order in the usage text
         // must follow that of its members.
         const wave_capture_config config{as_unsigned(n[3]), as_unsigned(n[4]), as_unsigned(n[5])};
         *value = symbol_as<decltype(&wave_capture_start)>(c)(c.values[0].c_str(), static_cast<int>(n[1]),
                                                              as_unsigned(n[2]), &config);
         return true;
     }},
    {"wave_capture_stop", "IU", 'v', "CARD DEVICE", call_card_device<decltype(&wave_capture_stop)>},
};

// Takes the negative form that the status functions return. Null means no name is known, and
// result_text then shows the number alone.
const char *errno_name(long long status) {
    switch (status) {
        case -EIO: return "EIO";
        case -ENOMEM: return "ENOMEM";
        case -EBUSY: return "EBUSY";
        case -EINVAL: return "EINVAL";
        default: return nullptr;
    }
}

}  // namespace

const std::vector<Function> &functions() { return kFunctions; }

// The pointer goes into kFunctions, which is const and does not grow, so a Command can hold on to
// it.
const Function *find_function(const std::string &name) {
    for (const Function &f : kFunctions)
        if (name == f.name) return &f;
    return nullptr;
}

const char *refusal(const std::string &name) {
    for (const Refused &r : kRefused)
        if (name == r.name) return r.why;
    return nullptr;
}

bool split_words(const std::string &line, std::vector<std::string> *words, std::string *error) {
    words->clear();
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n') {
            ++i;
            continue;
        }
        std::string word;
        // Only a blank outside quotes ends the word, so touching pieces join: a"b c"d becomes the
        // single word ab cd.
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
               line[i] != '\n') {
            const char c = line[i];
            if (c == '"' || c == '\'') {
                // Looks for the same quote character, so the other kind is plain text inside.
                // There is no escape character; a backslash stands for itself.
                const size_t close = line.find(c, i + 1);
                if (close == std::string::npos) {
                    *error = std::string("unterminated ") + c + " quote";
                    return false;
                }
                word.append(line, i + 1, close - i - 1);
                i = close + 1;
            } else {
                word += c;
                ++i;
            }
        }
        // Pushed even when empty: "" appends nothing but still counts as a word, which is how an
        // empty value is given.
        words->push_back(word);
    }
    return true;
}

std::string quote_word(const std::string &word) {
    // Double quotes around everything but a double quote, which goes in
    // single quotes: split_words joins the pieces into one word.
    std::string quoted = "\"";
    for (const char c : word) {
        // Ends the double-quoted piece, adds the quote in single quotes and opens a new piece. The
        // word a"b becomes "a"'"'"b", which split_words joins back into a"b.
        if (c == '"')
            quoted += "\"'\"'\"";
        else
            quoted += c;
    }
    return quoted + "\"";
}

// On failure `out` may be partly filled, so its contents count only when this returns true.
bool parse_command(const std::string &line, Command *out, std::string *error) {
    *out = Command{};
    const size_t first = line.find_first_not_of(" \t\r\n");
    const size_t last = line.find_last_not_of(" \t\r\n");
    out->line = first == std::string::npos ? "" : line.substr(first, last - first + 1);
    std::vector<std::string> words;
    if (!split_words(line, &words, error)) {
        *error = line + ": " + *error;
        return false;
    }
    if (words.empty()) {
        *error = "empty command";
        return false;
    }
    const std::string &name = words[0];
    // Handled before the table, as wait is no library function and has its own usage text.
    if (name == "wait") return parse_wait(words, out, error);

    const Function *f = find_function(name);
    if (!f) {
        if (const char *why = refusal(name))
            *error = name + " " + why + ": it cannot be called from a command line";
        else
            *error = "unknown function \"" + name + "\" (aet list names them)";
        return false;
    }
    const std::vector<std::string> names = split_usage(f->usage);
    const size_t want = std::strlen(f->params);
    const std::string usage = "usage: " + usage_of(name, f->usage);
    // The number of values given is also the index of the first missing name: "setFd PATH" has one
    // value, so names[1], OFFSET, is reported.
    if (words.size() - 1 < want) {
        *error = name + ": missing " + names[words.size() - 1] + " (" + usage + ")";
        return false;
    }
    if (words.size() - 1 > want) {
        *error = name + ": too many values (" + usage +
                 (want == 1 && f->params[0] == 'S' ? "; quote a value that holds blanks)" : ")");
        return false;
    }
    out->function = f;
    out->values.assign(words.begin() + 1, words.end());
    // One slot per parameter, text and float ones too, so that adapters can index by position.
    // Slots that are not integers stay 0.
    out->integers.assign(want, 0);
    for (size_t i = 0; i < want; ++i) {
        const char kind = f->params[i];
        const std::string &word = out->values[i];
        // Text is taken as it stands. The file of a 'P' is opened when the command is called, so a
        // missing one is no parse error.
        if (kind == 'S' || kind == 'P') continue;
        // Names are tried first: "S24_LE" stores 3. Other words go on to parse_integer, which
        // takes any uint32, listed in kFormats or not.
        if (kind == 'M' && pcm_format_number(word, &out->integers[i])) continue;
        if (kind == 'F') {
            char *end = nullptr;
            errno = 0;
            const float v = std::strtof(word.c_str(), &end);
            // strtof also reads "inf" and "nan", which isfinite refuses; a value too large for a
            // float, such as 1e50, sets errno.
            if (word.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
                *error = name + ": " + names[i] + " must be a number, not \"" + word + "\" (" +
                         usage + ")";
                return false;
            }
            // A Command has one float slot, so a function can have at most one 'F' parameter.
            out->number = v;
            continue;
        }
        if (!parse_integer(kind, word, names[i], &out->integers[i], error)) {
            *error = name + ": " + *error + " (" + usage + ")";
            return false;
        }
    }
    return true;
}

bool bind_command(Command *command, const Library &library, std::string *error) {
    // Waits call nothing in the library and count as bound.
    if (command->kind != Command::Kind::call) return true;
    command->symbol = library.symbol(command->function->name, error);
    return command->symbol != nullptr;
}

// No worker may still be reading when this runs, since it closes the current descriptor whether
// taken or not. The reset makes a second call close nothing.
void close_set_fd_descriptors() {
    for (const int fd : g_set_fd.retired) ::close(fd);
    if (g_set_fd.current >= 0) ::close(g_set_fd.current);
    g_set_fd = SetFdDescriptors{};
}

bool call_function(const Command &c, long long *value, std::string *error) {
    *value = 0;
    // For a wait `function` is null, so the caller has to sort those out by `kind` first.
    return c.function->call(c, value, error);
}

std::string result_text(const Function &function, long long value) {
    switch (function.result) {
        case 'i': return "= " + std::to_string(value);
        case 's': {
            // Null for 0 and for codes without a name here, which then print as the bare number.
            const char *e = errno_name(value);
            return "= " + std::to_string(value) + (e ? std::string(" (") + e + ")" : "");
        }
        case 'p': return "= " + std::to_string(value) + " (" + dbfs_text(dbfs(value)) + ")";
        default: return "";
    }
}
