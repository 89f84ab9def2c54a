// libFuzzer target of the test commands. An input is a script, one call per
// line: the first byte picks the call, the rest of the line is its value
// string or its numbers. Calls run one at a time, as a front end makes them,
// against the simulated card in instant mode; some lines switch the card's
// faults (and thread creation failures) on or off. After each input every
// test is stopped and the card healed, and then no thread, stream, mixer,
// parameter handle or descriptor may be left and no test case active.
//
// Line format (see fuzz/corpus/commands/ for examples):
//   e/m/r/s VALUE     echoTest / micTest / receiverTest / speakerTest
//   U u S<n> x        ultrasound mic start / stop, seal start(n) / stop
//   P p               ultrasound receiver start / stop
//   a<d> A c<d> C     aplay_en(d) / aplay_dis / arec_en(d) / arec_dis
//   g t<bytes>        getMaxAmplitude / trackMaxAmplitude(bytes as samples)
//   f <fd> <off> <len>                   setFd (fd picks one of four)
//   w CTL=VAL;CTL=VAL                    set_widgets on card 0
//   W|j <file> <card> <dev> <psize> <pcount>  wave_playback_start / wait_end
//   k <card> <dev>                       wave_playback_stop
//   K <path> <card> <dev> <rate> <ch> <fmt>   wave_capture_start
//   q                                    wave_capture_stop
//   F <kind> <a> <b> <c> <d>             a fault on the card (see fault())
#include <fcntl.h>
#include <sys/stat.h>
#include <tinyalsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "commands/storage_paths.h"
#include "engines/playback_worker.h"
#include "routing/route_switch.h"
#include "simcard.h"
#include "unittests/support/thread_count.h"

// The library's log lines are formatted (so that every argument is read as
// its conversion says) and dropped.
extern "C" int __android_log_print(int, const char *tag, const char *fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return tag ? 1 : 0;
}

namespace {

constexpr size_t kMaxLines = 64;
const std::string kStorage = AET_STORAGE_ROOT;

// Files the playback calls may name, by index.
const std::string kPlayFiles[] = {kSpkWavPath, kStorage + "/fuzz_stereo24.wav",
                                  kStorage + "/fuzz_garbage.wav", kStorage + "/fuzz_missing.wav"};
// Where a capture may record, by index: the folder of the last one does
// not exist.
const std::string kCaptureFiles[] = {"/dev/null", kStorage + "/fuzz_capture.wav",
                                     kStorage + "/no_such_folder/capture.wav"};
// PCM devices a line may name: the card's four, and two it does not have.
const unsigned kDevices[] = {0, 30, 31, 40, 1, 99};

int g_fds[4] = {-1, -1, -1, -1};
int g_fd_baseline = 0;  // descriptors open when the input started

struct Pair {
    int card;
    unsigned device;
};
std::vector<Pair> g_playbacks;  // (card, device) pairs a start may have claimed

void put_le(std::string &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void write_wav(const std::string &path, unsigned channels, unsigned rate, unsigned bits,
               unsigned frames) {
    const unsigned align = bits / 8 * channels;
    std::string f = "RIFF";
    put_le(f, 36 + frames * align, 4);
    f += "WAVEfmt ";
    put_le(f, 16, 4);
    put_le(f, 1, 2);
    put_le(f, channels, 2);
    put_le(f, rate, 4);
    put_le(f, rate * align, 4);
    put_le(f, align, 2);
    put_le(f, bits, 2);
    f += "data";
    put_le(f, frames * align, 4);
    f.append(frames * align, '\x11');
    if (FILE *out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(f.data(), 1, f.size(), out);
        std::fclose(out);
    }
}

int open_fd_count() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
    return n;
}

struct Line {
    char op;
    std::string text;  // the rest of the line
    long long n[6];    // its leading numbers (0 when absent)
};

Line parse(const char *begin, const char *end) {
    Line line{*begin, std::string(begin + 1, end), {}};
    const char *p = line.text.c_str();
    for (long long &value : line.n) {
        char *next = nullptr;
        value = std::strtoll(p, &next, 0);
        if (next == p) break;
        p = next;
    }
    return line;
}

unsigned device_of(long long n) { return kDevices[static_cast<unsigned long long>(n) % 6]; }
size_t pick(long long n, size_t count) { return static_cast<unsigned long long>(n) % count; }

// Faults of the card, each switched by its numbers.
void fault(const Line &l) {
    const unsigned device = device_of(l.n[1]);
    const int capture = static_cast<int>(l.n[2] & 1);
    const int on = static_cast<int>(l.n[3] & 1);
    switch (pick(l.n[0], 10)) {
        case 0: simcard_fail_mixer_open(0, static_cast<int>(l.n[1] & 1)); break;
        case 1: simcard_fail_pcm_start(0, device, capture, on); break;
        case 2: simcard_fail_write_after(0, device, static_cast<int>(l.n[2] % 8)); break;
        case 3: simcard_fail_read_after(0, device, static_cast<int>(l.n[2] % 8)); break;
        case 4: simcard_set_params_absent(0, device, capture, on); break;
        case 5: simcard_set_pcm_present(0, device, capture, !on); break;
        case 6:
            switch (pick(l.n[1], 3)) {
                case 0: simcard_set_card(0, nullptr); break;
                case 1: simcard_set_card(0, "kona-mtp-snd-card-v2"); break;
                default: simcard_set_card(0, SIMCARD_CARD_NAME); break;
            }
            break;
        case 7: {
            const unsigned lo = static_cast<unsigned>(l.n[4]);
            const unsigned hi = static_cast<unsigned>(l.n[5]);
            simcard_set_param_range(0, device, capture,
                                    static_cast<pcm_param>(pick(l.n[3], PCM_PARAM_TICK_TIME + 1)),
                                    lo < hi ? lo : hi, lo < hi ? hi : lo);
            break;
        }
        case 8: fail_next_pthread_create(static_cast<int>(pick(l.n[1], 3))); break;
        default:
            if (on)
                simcard_source_tone(0, device, 1000.0, static_cast<double>(pick(l.n[2], 101)) / 100);
            else
                simcard_source_silence(0, device);
            break;
    }
}

void widgets(const std::string &text) {
    // CTL=VAL pairs separated by ';'.
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size() && parts.size() < 16) {
        const size_t end = std::min(text.find(';', at), text.size());
        const std::string pair = text.substr(at, end - at);
        const size_t eq = pair.find('=');
        parts.push_back(pair.substr(0, eq));
        parts.push_back(eq == std::string::npos ? std::string() : pair.substr(eq + 1));
        at = end + 1;
    }
    std::vector<widget> list;
    for (size_t i = 0; i + 1 < parts.size(); i += 2)
        list.push_back({parts[i].c_str(), parts[i + 1].c_str()});
    mixer *m = mixer_open(0);
    if (!m) return;
    // The control writer reports bad pairs on standard error: keep it quiet.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    set_widgets(m, list.data(), static_cast<int>(list.size()));
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(null);
    mixer_close(m);
}

void run(const Line &l) {
    const char *value = l.text.c_str();
    switch (l.op) {
        case 'e': echoTest(value); break;
        case 'm': micTest(value); break;
        case 'r': receiverTest(value); break;
        case 's': speakerTest(value); break;
        case 'U': ultraMicTestStartRecord(); break;
        case 'u': ultraMicTestStopRecord(); break;
        case 'S': micSealTestStartRecord(static_cast<int>(l.n[0])); break;
        case 'x': micSealTestStopRecord(); break;
        case 'P': ultraReceiverTestStartPlayback(); break;
        case 'p': ultraReceiverTestStopPlayback(); break;
        case 'a': aplay_en(device_of(l.n[0])); break;
        case 'A': aplay_dis(); break;
        case 'c': arec_en(device_of(l.n[0])); break;
        case 'C': arec_dis(); break;
        case 'g': getMaxAmplitude(); break;
        case 't': {
            std::vector<int16_t> samples(l.text.size() / 2);
            if (!samples.empty()) std::memcpy(samples.data(), l.text.data(), samples.size() * 2);
            trackMaxAmplitude(samples.data(), static_cast<int32_t>(samples.size()));
            break;
        }
        case 'f':
            // The descriptor is read by the next worker run, never during one.
            if (!playback_running) setFd(g_fds[pick(l.n[0], 4)], l.n[1], l.n[2]);
            break;
        case 'w': widgets(l.text); break;
        case 'W':
        case 'j': {
            const int card = static_cast<int>(pick(l.n[1], 3)) - 1;
            const unsigned device = device_of(l.n[2]);
            const char *path = kPlayFiles[pick(l.n[0], 4)].c_str();
            const unsigned psize = static_cast<unsigned>(l.n[3]);
            const unsigned pcount = static_cast<unsigned>(l.n[4]);
            if (l.op == 'j') {
                wave_playback_wait_end(path, card, device, psize, pcount);
            } else if (wave_playback_start(path, card, device, psize, pcount) == 0) {
                g_playbacks.push_back({card, device});
            }
            break;
        }
        case 'k':
            wave_playback_stop(static_cast<int>(pick(l.n[0], 3)) - 1, device_of(l.n[1]));
            break;
        case 'K': {
            const wave_capture_config config{static_cast<uint32_t>(l.n[3]),
                                             static_cast<uint32_t>(l.n[4] % 16),
                                             static_cast<uint32_t>(l.n[5] % 16)};
            wave_capture_start(kCaptureFiles[pick(l.n[0], 3)].c_str(),
                               static_cast<int>(pick(l.n[1], 3)) - 1, device_of(l.n[2]),
                               &config);
            break;
        }
        case 'q': wave_capture_stop(0, 0); break;
        case 'F': fault(l); break;
        default: break;
    }
}

// Back to a known state; traps when something was left behind.
void stop_everything() {
    fail_next_pthread_create(0);
    simcard_fail_mixer_open(0, 0);
    simcard_set_card(0, SIMCARD_CARD_NAME);
    micTest("false");
    speakerTest("false");
    echoTest("false");
    aplay_dis();
    arec_dis();
    ultraReceiverTestStopPlayback();
    for (const Pair &p : g_playbacks) wave_playback_stop(p.card, p.device);
    g_playbacks.clear();
    wave_capture_stop(0, 0);
    // A playback worker that ended by itself is joined by the next start;
    // none comes, so release it as the front end's last act would.
    if (!playback_running && threadPlayback != pthread_t{}) {
        pthread_join(threadPlayback, nullptr);
        threadPlayback = pthread_t{};
    }
    if (simcard_wait_idle(5000) != 0 || simcard_open_mixers() != 0 ||
        simcard_open_params() != 0 || threads_created() != threads_joined() ||
        current_id != -1 || open_fd_count() != g_fd_baseline) {
        std::fprintf(stderr, "left behind: pcms %u mixers %u params %u threads %d/%d "
                             "current_id %d fds %d/%d\n",
                     simcard_open_pcms(), simcard_open_mixers(), simcard_open_params(),
                     threads_created(), threads_joined(), current_id, open_fd_count(),
                     g_fd_baseline);
        __builtin_trap();
    }
    simcard_reset();
    thread_count_reset();
    mMaxAmplitude = 0;
    useTonegGenerator = false;
    mFd = -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    mkdir(kStorage.c_str(), 0755);
    mkdir((kStorage + "/qelo_log").c_str(), 0755);
    mkdir((kStorage + "/qelo_log/MMI_test").c_str(), 0755);
    write_wav(kPlayFiles[0], 1, 48000, 16, 4096);
    write_wav(kPlayFiles[1], 2, 44100, 24, 1000);
    if (FILE *f = std::fopen(kPlayFiles[2].c_str(), "wb")) {
        std::fputs("RIFF\x10\0\0\0WAVEjunk", f);
        std::fclose(f);
    }
    unlink(kPlayFiles[3].c_str());
    // Descriptors for setFd: audio, unreadable, none, and a closed number.
    g_fds[0] = open(kPlayFiles[0].c_str(), O_RDONLY);
    g_fds[1] = open("/dev/null", O_WRONLY);
    g_fds[2] = -1;
    g_fds[3] = 1000;
    simcard_reset();
    // The card is found once for the process, as on the handset; later
    // faults meet a remembered card.
    get_snd_card_num();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    size_t lines = 0;
    g_fd_baseline = open_fd_count();
    while (p < end && lines++ < kMaxLines) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', end - p));
        if (!eol) eol = end;
        if (eol > p) run(parse(p, eol));
        p = eol + 1;
    }
    stop_everything();
    return 0;
}
