// The card's options for a process run under simcard-run, read from the
// environment when the process first opens a card node, and what the card
// did, written when the process exits.
//
//   SIMCARD_SPEED=X          paced mode at X times real time; 0 or unset:
//                            instant (simcard-run passes 1 unless told)
//   SIMCARD_MIC=LINES        one microphone per line: NAME=tone:HZ[:AMPLITUDE],
//                            NAME=wav:PATH or NAME=silence (NAME as
//                            simcard_mic_name gives it: DMIC0.., "headset mic")
//   SIMCARD_NO_DEVICE=LIST   absent PCM devices, CARD:DEVICE:p|c, comma-separated
//   SIMCARD_NO_CONTROL=LINES controls removed, one name per line
//   SIMCARD_SET=LINES        control values before the program starts, one
//                            NAME=VALUE[,VALUE...] per line (integers, or item
//                            names of an enumeration); not journalled
//   SIMCARD_FIXTURE=PATH     the test fixture's file (simcard_load_fixture)
//   SIMCARD_DEFECT=LINES     one defect per line, NAME[:PART[,PART]][=AMOUNT],
//                            applied in order over the fixture
//   SIMCARD_UNIT_SEED=N      the unit's spread (simcard_set_unit_seed)
//   SIMCARD_OUT=DIR          where the card writes, at exit of the process
//                            whose id is SIMCARD_OUT_PID: journal.tsv (one
//                            control write a line), streams.tsv (one stream
//                            a line), stream-N.wav (what playback stream N
//                            received) and output-NAME.wav (what each
//                            output recorded, mono at the card's rate)
// At the exit of that same process the card says on stderr how much card
// time passed: the card clock's, or the longest stream's audio where that
// is more (instant streams move no clock).
// A malformed option is reported on stderr and ignored.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "model/card_model.h"
#include "options.h"
#include "model/controls.h"

namespace simcard {
namespace kernel {
namespace {

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

void warn(const char *what, const std::string &value) {
    std::fprintf(stderr, "simcard: ignoring %s \"%s\"\n", what, value.c_str());
}

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

int mic_number(const std::string &name) {
    for (int m = 0; m < SIMCARD_MIC_COUNT; ++m)
        if (name == simcard_mic_name(m)) return m;
    return -1;
}

void apply_mic(const std::string &line) {
    const size_t eq = line.find('=');
    const int mic = eq == std::string::npos ? -1 : mic_number(line.substr(0, eq));
    const std::string how = eq == std::string::npos ? "" : line.substr(eq + 1);
    int rc = -EINVAL;
    if (mic >= 0 && how == "silence") {
        rc = simcard_mic_silence(0, mic);
    } else if (mic >= 0 && how.rfind("wav:", 0) == 0) {
        rc = simcard_mic_wav(0, mic, how.c_str() + 4);
    } else if (mic >= 0 && how.rfind("tone:", 0) == 0) {
        const auto parts = split(how.substr(5), ':');
        char *end = nullptr;
        const double hz = parts.empty() ? 0.0 : std::strtod(parts[0].c_str(), &end);
        const double amp = parts.size() > 1 ? std::strtod(parts[1].c_str(), nullptr) : 0.1;
        if (end && *end == '\0') rc = simcard_mic_tone(0, mic, hz, amp);
    }
    if (rc != 0) warn("microphone", line);
}

void apply_fixture() {
    char why[256] = "";
    if (const std::string path = env("SIMCARD_FIXTURE"); !path.empty() &&
                                                          simcard_load_fixture(0, path.c_str(), why, sizeof why) != 0)
        warn("fixture", why);
    for (const auto &line : split(env("SIMCARD_DEFECT"), '\n'))
        if (simcard_apply_defect(0, line.c_str(), why, sizeof why) != 0) warn("defect", why);
    if (const std::string seed = env("SIMCARD_UNIT_SEED"); !seed.empty()) {
        char *end = nullptr;
        const unsigned long long n = std::strtoull(seed.c_str(), &end, 10);
        if (*end != '\0' || seed[0] == '-' || simcard_set_unit_seed(0, n) != 0) warn("unit seed", seed);
    }
}

void apply_absent(const std::string &item) {
    unsigned card, device;
    char dir;
    if (std::sscanf(item.c_str(), "%u:%u:%c", &card, &device, &dir) != 3 ||
        (dir != 'p' && dir != 'c') ||
        simcard_set_pcm_present(static_cast<int>(card), device, dir == 'c', 0) != 0)
        warn("device", item);
}

void apply_value(const std::string &line) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return warn("control value", line);
    State &st = state();
    auto l = lock(st);
    Card *card = present_card(st, 0);
    Control *c = card ? find_control(*card, line.substr(0, eq)) : nullptr;
    const auto values = split(line.substr(eq + 1), ',');
    if (!c || values.empty() || values.size() > c->num_values) return warn("control value", line);
    for (size_t i = 0; i < values.size(); ++i) {
        int v = -1;
        for (size_t k = 0; k < c->items.size(); ++k)
            if (c->items[k] == values[i]) v = static_cast<int>(k);
        char *end = nullptr;
        if (v < 0) v = static_cast<int>(std::strtol(values[i].c_str(), &end, 0));
        if ((end && *end != '\0') || store_value(st, *c, static_cast<unsigned>(i), v) != 0)
            return warn("control value", line);
    }
}

void put_le(std::ofstream &out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(v >> (8 * i)));
}

// A PCM RIFF/WAVE file of `bytes` bytes of interleaved samples.
void write_wav(const std::string &path, unsigned channels, unsigned rate, unsigned bits,
               const std::vector<char> &data) {
    std::ofstream out(path, std::ios::binary);
    const auto size = static_cast<uint32_t>(data.size());
    const unsigned block = channels * bits / 8;
    out.write("RIFF", 4);
    put_le(out, 36 + size, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, channels, 2);
    put_le(out, rate, 4);
    put_le(out, rate * block, 4);
    put_le(out, block, 2);
    put_le(out, bits, 2);
    out.write("data", 4);
    put_le(out, size, 4);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void write_journal(const std::string &dir) {
    std::ofstream out(dir + "/journal.tsv");
    out << "card\tcontrol\tindex\told\tnew\tresult\n";
    for (size_t i = simcard_journal_first(); i < simcard_journal_size(); ++i) {
        simcard_ctl_write w;
        if (simcard_journal_get(i, &w) != 0) continue;
        out << w.card << '\t' << w.control << '\t' << w.index << '\t' << w.old_value << '\t'
            << w.new_value << '\t' << w.result << '\n';
    }
}

void write_streams(const std::string &dir) {
    std::ofstream out(dir + "/streams.tsv");
    out << "stream\tcard\tdevice\tdirection\trate\tchannels\tbits\tperiod_size\tperiods"
           "\tready\tstarted\tclosed\twrites\treads\tbytes_written\tbytes_read\n";
    for (size_t i = 0; i < simcard_stream_count(); ++i) {
        simcard_stream s;
        if (simcard_stream_get(i, &s) != 0) continue;
        const simcard_pcm_config &c = s.config;
        const unsigned bits = format_bits(c.format);
        out << i << '\t' << s.card << '\t' << s.device << '\t'
            << ((s.flags & PCM_IN) ? "capture" : "playback") << '\t' << c.rate << '\t'
            << c.channels << '\t' << bits << '\t' << c.period_size << '\t' << c.period_count
            << '\t' << s.ready << '\t' << s.started << '\t' << s.closed << '\t' << s.writes
            << '\t' << s.reads << '\t' << s.bytes_written << '\t' << s.bytes_read << '\n';
        std::vector<char> data(s.bytes_written);
        const size_t held = simcard_stream_data(i, 0, data.data(), data.size());
        if (held == 0) continue;
        data.resize(held);
        write_wav(dir + "/stream-" + std::to_string(i) + ".wav", c.channels, c.rate, bits, data);
    }
}

void write_outputs(const std::string &dir) {
    for (int o = 0; o < SIMCARD_OUTPUT_COUNT; ++o) {
        const size_t first = simcard_output_first(0, o), total = simcard_output_frames(0, o);
        if (total <= first) continue;
        std::vector<char> data((total - first) * sizeof(int16_t));
        simcard_output_data(0, o, first, reinterpret_cast<int16_t *>(data.data()), total - first);
        std::string name = simcard_output_name(o);
        for (char &ch : name)
            if (ch == ' ') ch = '-';
        write_wav(dir + "/output-" + name + ".wav", 1, SIMCARD_OUTPUT_RATE, 16, data);
    }
}

void save_observations();

void load_options() {
    if (const std::string speed = env("SIMCARD_SPEED"); !speed.empty()) {
        char *end = nullptr;
        const double x = std::strtod(speed.c_str(), &end);
        if (*end != '\0' || !(x >= 0.0)) warn("speed", speed);
        else if (x > 0.0) simcard_set_speed(x);
    }
    for (const auto &line : split(env("SIMCARD_MIC"), '\n')) apply_mic(line);
    for (const auto &item : split(env("SIMCARD_NO_DEVICE"), ',')) apply_absent(item);
    for (const auto &name : split(env("SIMCARD_NO_CONTROL"), '\n'))
        if (simcard_remove_control(0, name.c_str()) != 0) warn("control", name);
    for (const auto &line : split(env("SIMCARD_SET"), '\n')) apply_value(line);
    apply_fixture();
    // Registered after every static object of the model was built, so it
    // runs before any of them is destroyed.
    std::atexit(save_observations);
}

// Seconds of card time since the reset.
double card_seconds() {
    double seconds = static_cast<double>(simcard_clock()) / SIMCARD_OUTPUT_RATE;
    for (size_t i = simcard_stream_first(); i < simcard_stream_count(); ++i) {
        simcard_stream s;
        if (simcard_stream_get(i, &s) != 0 || s.config.rate == 0) continue;
        const unsigned frame_bytes = s.config.channels * format_bits(s.config.format) / 8;
        if (frame_bytes == 0) continue;
        const double frames = static_cast<double>((s.bytes_written + s.bytes_read) / frame_bytes);
        seconds = std::max(seconds, frames / s.config.rate);
    }
    return seconds;
}

void save_observations() {
    if (env("SIMCARD_OUT_PID") != std::to_string(getpid())) return;
    if (const std::string dir = env("SIMCARD_OUT"); !dir.empty()) {
        write_journal(dir);
        write_streams(dir);
        write_outputs(dir);
    }
    const std::string speed = env("SIMCARD_SPEED");
    const bool paced = std::strtod(speed.c_str(), nullptr) > 0.0;
    std::fprintf(stderr, "simcard-run: %.3f s of card time passed (%s)\n", card_seconds(),
                 paced ? ("paced at " + speed + " x real time").c_str() : "instant");
}

}  // namespace

void load_options_once() {
    static std::once_flag once;
    std::call_once(once, load_options);
}

}  // namespace kernel
}  // namespace simcard
