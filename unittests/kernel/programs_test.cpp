// Real ALSA programs, nobody here wrote them, run against the simulated card
// under simcard-run: alsa-utils' amixer, aplay and arecord, and the tinyalsa
// utilities of a build over a real tinyalsa; and hostile_ioctls, ours, which
// calls the nodes as a hostile program would. What the card did comes from
// simcard-run's record (--out); the model's own control list comes from the
// tinyalsa functions of libsimcard, which this test links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simcard.h"
#include "support/files.h"
#include "common/pcm_config.h"
#include "support/wav_files.h"

namespace {

// Runs command-line programs under simcard-run in child processes and judges them by exit status,
// output and the files the run leaves behind. Most tests go the same way: skip if the program is
// missing, write input into a TempDir, call simcard_run, then read the WAV, journal or stream
// table back. Expected values come from a second card inside this process, which model_controls
// and model_capture reset before use, so the child and the model share no state and must be set up
// alike. The loop test alone uses start_simcard_run directly, because it has to signal the program
// while it runs.
struct Outcome {
    int status = -1;
    std::string out;
};

// Starts simcard-run with `args`, its stdout into the pipe `out` (closed
// here), its stderr into the file `err` ("": passed on).
pid_t start_simcard_run(const std::vector<std::string> &args, int out[2], const std::string &err) {
    // The child keeps the pipe's write end only as its stdout. It leaves through _exit, which
    // skips the exit handlers and stdio buffers copied from the test process: 126 if the error
    // file cannot be opened, 127 if the exec fails.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (!err.empty()) {
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) _exit(126);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(SIMCARD_RUN));
        // These pointers look into `args`, which lives until execv replaces the process; execv
        // does not change the strings, so the const_cast is harmless.
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(SIMCARD_RUN, argv.data());
        _exit(127);
    }
    // While the parent held a write end, a read from the pipe would never see its end. The read
    // end stays open, and the caller closes it and waits for the process.
    close(out[1]);
    return pid;
}

// Runs simcard-run with `args`, stdout collected, stderr into the file
// `err` ("": passed on).
Outcome simcard_run(const std::vector<std::string> &args, const std::string &err = "") {
    // The output is drained to its end before waitpid; the other way round, a program that fills
    // the pipe would block and never exit.
    int pipefd[2];
    Outcome r;
    if (pipe(pipefd) != 0) return r;
    const pid_t pid = start_simcard_run(args, pipefd, err);
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is told as a shell does: signal 11 gives 139. The status stays -1 only if
    // no pipe could be made.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The program on PATH, or "".
std::string on_path(const std::string &name) {
    // A name with a slash is a path already and is checked for existence alone; a bare name is
    // tried in the order of PATH and has to be executable.
    if (name.find('/') != std::string::npos) return file_exists(name) ? name : "";
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');)
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return "";
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself.
#define REQUIRE_PROGRAM(name)                                                \
    if (on_path(name).empty()) GTEST_SKIP() << name << " is not installed"

// The lines of a record file, split at tabs.
std::vector<std::vector<std::string>> tsv(const std::string &path) {
    std::vector<std::vector<std::string>> rows;
    const auto bytes = read_file(path);
    std::stringstream in(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::stringstream cs(line);
        for (std::string c; std::getline(cs, c, '\t');) cells.push_back(c);
        rows.push_back(cells);
    }
    return rows;
}

// A stereo 16-bit WAV of `frames` frames at 48 kHz, every sample different.
std::vector<int16_t> test_samples(size_t frames) {
    std::vector<int16_t> s(frames * 2);
    // One sine runs over the interleaved index, so left and right of a frame are successive points
    // of it. The peak is at most 9000 + 6, well inside 16 bits.
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(std::lround(9000 * std::sin(0.013 * static_cast<double>(i))) +
                                    static_cast<long>(i % 7));
    return s;
}

std::vector<uint8_t> wav_of(const std::vector<int16_t> &samples, unsigned channels) {
    const auto data = le16_samples(samples);
    Bytes b;
    // The RIFF size leaves out its own first 8 bytes, so it is the 44-byte header less 8, plus the
    // data: 480 stereo frames are 1920 bytes of data and give 1956.
    b.riff(static_cast<uint32_t>(36 + data.size()))
        .fmt(static_cast<uint16_t>(channels), 48000, 16)
        .chunk("data", static_cast<uint32_t>(data.size()))
        .raw(data);
    return b.bytes();
}

// The WAV the card saved of a playback stream holds `samples`, then at most
// silence (a player's padding of its last period).
::testing::AssertionResult played_exactly(const std::string &path,
                                          const std::vector<int16_t> &samples) {
    const auto played = read_file(path);
    const auto want = le16_samples(samples);
    // This check must stay ahead of std::equal, which would otherwise read past the end of a short
    // file.
    if (played.size() < 44 + want.size())
        return ::testing::AssertionFailure() << path << " holds " << played.size() << " bytes";
    if (!std::equal(want.begin(), want.end(), played.begin() + 44))
        return ::testing::AssertionFailure() << "the samples differ";
    for (size_t i = 44 + want.size(); i < played.size(); ++i)
        if (played[i] != 0) return ::testing::AssertionFailure() << "byte " << i << " after them";
    return ::testing::AssertionSuccess();
}

// Rising zero crossings of mono 16-bit samples after a 44-byte header, per
// second at 48 kHz: the frequency of a clean tone.
double tone_frequency(const std::vector<uint8_t> &wav) {
    // Two samples or fewer give 0.0, which no tolerance in the tests accepts.
    if (wav.size() <= 44 + 4) return 0.0;
    const size_t n = (wav.size() - 44) / 2;
    int crossings = 0;
    int16_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<int16_t>(le16_at(wav, 44 + 2 * i));
        // A sample of exactly 0 counts as positive, so a crossing that lands on zero is counted
        // once. One crossing more or less moves the result by 1 Hz over a full second, and by 2 Hz
        // over half a second.
        if (i > 0 && prev < 0 && v >= 0) ++crossings;
        prev = v;
    }
    return crossings * 48000.0 / static_cast<double>(n);
}

// Microphone DMIC2 reaches capture device 0 on decimator 0 with a 1 kHz tone.
const std::vector<std::string> kMicRoute = {
    "--mic", "DMIC2=tone:1000:0.5",
    "--set", "TX DMIC MUX0=DMIC2",
    "--set", "TX_AIF1_CAP Mixer DEC0=1",
    "--set", "MultiMedia1 Mixer TX_CDC_DMA_TX_3=1",
};

// What capture device 0 of libsimcard's card delivers, mono at 48 kHz, on
// the route of kMicRoute, after `setup`.
std::vector<int16_t> model_capture(size_t frames, const std::function<void()> &setup = [] {}) {
    simcard_reset();
    simcard_mic_tone(0, SIMCARD_DMIC2, 1000.0, 0.5);
    setup();
    if (mixer *m = mixer_open(0)) {
        mixer_ctl_set_enum_by_string(mixer_get_ctl_by_name(m, "TX DMIC MUX0"), "DMIC2");
        mixer_ctl_set_value(mixer_get_ctl_by_name(m, "TX_AIF1_CAP Mixer DEC0"), 0, 1);
        mixer_ctl_set_value(mixer_get_ctl_by_name(m, "MultiMedia1 Mixer TX_CDC_DMA_TX_3"), 0, 1);
        mixer_close(m);
    }
    pcm_config c = make_pcm_config(1, 48000, 1024, 4);
    std::vector<int16_t> out(frames);
    pcm *p = pcm_open(0, 0, PCM_IN, &c);
    // The size is in bytes, two for each mono frame. A failed read returns an empty vector, which
    // cannot equal a recording that holds samples.
    if (pcm_read(p, out.data(), static_cast<unsigned>(frames * 2)) != 0) out.clear();
    pcm_close(p);
    return out;
}

// The left side is taken by value and moved along a chain of +. A braced list cannot be an
// operand, which is why callers spell out std::vector<std::string>{...}.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One control of the model, as tinyalsa's functions of libsimcard see it.
struct ModelControl {
    std::string name;
    mixer_ctl_type type;
    unsigned values;
    int min, max;
    std::vector<std::string> items;
    std::vector<int> current;
};

std::vector<ModelControl> model_controls() {
    simcard_reset();
    std::vector<ModelControl> out;
    mixer *m = mixer_open(0);
    // Without a mixer the loop does not run and the list is empty, which the contents test
    // rejects. The order is that of the card's control index, and tinymix's row numbers are
    // checked against it.
    for (unsigned i = 0; m && i < mixer_get_num_ctls(m); ++i) {
        mixer_ctl *c = mixer_get_ctl(m, i);
        ModelControl mc{mixer_ctl_get_name(c), mixer_ctl_get_type(c), mixer_ctl_get_num_values(c),
                        mixer_ctl_get_range_min(c), mixer_ctl_get_range_max(c), {}, {}};
        for (unsigned k = 0; k < mixer_ctl_get_num_enums(c); ++k)
            mc.items.push_back(mixer_ctl_get_enum_string(c, k));
        for (unsigned k = 0; k < mc.values; ++k) mc.current.push_back(mixer_ctl_get_value(c, k));
        out.push_back(mc);
    }
    if (m) mixer_close(m);
    return out;
}

// amixer's text for one control: its "; type=..." line, its items and its
// ": values=" line, by name.
std::map<std::string, std::string> amixer_blocks(const std::string &text) {
    std::map<std::string, std::string> blocks;
    std::stringstream in(text);
    std::string name;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(",name='");
        if (line.rfind("numid=", 0) == 0 && at != std::string::npos) {
            // Cuts the name out between the 7 characters of the search text and the closing quote,
            // which must end the line. For EAR PA Gain, 19 characters remain from `at`, and 19 - 8
            // = 11 is the length of the name.
            name = line.substr(at + 7, line.size() - at - 8);
            // Makes the entry even if no line follows, so that the number of blocks is the number
            // of names. Two controls of one name would share a block and make the count differ.
            blocks[name];
        } else if (!name.empty()) {
            blocks[name] += line + "\n";
        }
    }
    return blocks;
}

// Three pieces joined by '|', which the test looks up one by one because amixer prints more text
// between them. A boolean pair might give type=BOOLEAN,access=rw|values=2|: values=on,off. An
// enumerated value appears as its item number.
std::string amixer_expected(const ModelControl &c) {
    std::ostringstream o;
    // Indexed by the control's type, so the order must be that of tinyalsa's enum, and a control
    // of a type beyond these four would read past the table.
    const char *types[] = {"BOOLEAN", "INTEGER", "ENUMERATED", "BYTES"};
    o << "type=" << types[c.type] << ",access=rw";
    std::ostringstream values;
    for (unsigned k = 0; k < c.values; ++k) {
        if (k) values << ',';
        switch (c.type) {
            case MIXER_CTL_TYPE_BOOL: values << (c.current[k] ? "on" : "off"); break;
            case MIXER_CTL_TYPE_BYTE: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02x", c.current[k]);
                values << hex;
                break;
            }
            default: values << c.current[k]; break;
        }
    }
    return o.str() + "|values=" + std::to_string(c.values) + "|: values=" + values.str();
}

TEST(AlsaUtils, AmixerContentsListsEveryControlOfTheModel) {
    REQUIRE_PROGRAM("amixer");
    const Outcome r = simcard_run({"amixer", "-c", "0", "contents"});
    ASSERT_EQ(0, r.status);
    const auto blocks = amixer_blocks(r.out);
    const auto controls = model_controls();
    ASSERT_FALSE(controls.empty());
    // With equal counts and each model name found below, amixer cannot have listed a control the
    // model does not have.
    EXPECT_EQ(controls.size(), blocks.size());
    for (const ModelControl &c : controls) {
        SCOPED_TRACE(c.name);
        auto it = blocks.find(c.name);
        ASSERT_NE(blocks.end(), it);
        const std::string &text = it->second;
        std::stringstream want(amixer_expected(c));
        for (std::string piece; std::getline(want, piece, '|');)
            EXPECT_NE(std::string::npos, text.find(piece)) << "missing " << piece << " in\n" << text;
        if (c.type == MIXER_CTL_TYPE_INT) {
            EXPECT_NE(std::string::npos, text.find(",min=" + std::to_string(c.min) +
                                                   ",max=" + std::to_string(c.max)));
        }
        for (size_t k = 0; k < c.items.size(); ++k) {
            EXPECT_NE(std::string::npos,
                      text.find("; Item #" + std::to_string(k) + " '" + c.items[k] + "'"));
        }
    }
}

TEST(AlsaUtils, AmixerWritesShowInTheJournal) {
    REQUIRE_PROGRAM("amixer");
    TempDir dir;
    const Outcome r = simcard_run({"--out", dir.path(), "amixer", "-q", "-c", "0", "cset",
                                   "name=EAR PA Gain", "G_M3_DB"});
    ASSERT_EQ(0, r.status);
    const auto rows = tsv(dir.file("journal.tsv"));
    // The heading and one record: the single cset must leave exactly one change. The item given as
    // text, G_M3_DB, is journalled by number.
    ASSERT_EQ(2u, rows.size());
    const std::vector<std::string> expected = {"0", "EAR PA Gain", "0", "4", "6", "0"};
    EXPECT_EQ(expected, rows[1]);
}

// aplay and arecord with `access` among their options: read/write by
// default, "-M" for mmap access.
void aplay_plays_bit_for_bit(const std::vector<std::string> &access) {
    TempDir dir;
    // An odd number of frames, so the last period cannot come out full and the player's padding is
    // tested as well.
    const auto samples = test_samples(12345);
    ASSERT_TRUE(write_file(dir.file("in.wav"), wav_of(samples, 2)));
    // The options before the program's name belong to simcard-run, those after it to aplay;
    // `access` therefore has to go in behind the name.
    const Outcome r = simcard_run(std::vector<std::string>{"--out", dir.path(), "aplay", "-q"} +
                                  access + std::vector<std::string>{"-D", "hw:0,0",
                                                                    dir.file("in.wav")});
    ASSERT_EQ(0, r.status);
    // aplay fills its last period with silence.
    EXPECT_TRUE(played_exactly(dir.file("stream-0.wav"), samples));
    const auto rows = tsv(dir.file("streams.tsv"));
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("playback", rows[1][3]);
    EXPECT_EQ("48000", rows[1][4]);
    EXPECT_EQ("1", rows[1][11]) << "closed";
}

void arecord_records_the_routed_microphone(const std::vector<std::string> &access) {
    TempDir dir;
    const Outcome r = simcard_run(kMicRoute + std::vector<std::string>{"arecord", "-q"} + access +
                                  std::vector<std::string>{"-D", "hw:0,0", "-f", "S16_LE", "-r",
                                                           "48000", "-c", "1", "-d", "1",
                                                           dir.file("rec.wav")});
    ASSERT_EQ(0, r.status);
    const auto wav = read_file(dir.file("rec.wav"));
    // One second of mono 16-bit audio at 48 kHz: 48000 * 2 = 96000 bytes of data.
    EXPECT_TRUE(wav_header_is(wav, 1, 48000, 16, 96000));
    EXPECT_NEAR(1000.0, tone_frequency(wav), 3.0);
    // Sample for sample what libsimcard's card captures on the same route.
    const auto model = model_capture(48000);
    // Compares the lengths first, which also stops here if the model's read failed and returned
    // nothing.
    ASSERT_EQ(model.size(), (wav.size() - 44) / 2);
    EXPECT_EQ(le16_samples(model), std::vector<uint8_t>(wav.begin() + 44, wav.end()));
}

TEST(AlsaUtils, ArecordRecordsTheUnitInItsFixture) {
    REQUIRE_PROGRAM("arecord");
    TempDir dir;
    const std::string fixture = "mic.DMIC2.lowpass = 500  # a port half blocked\n";
    ASSERT_TRUE(write_file(dir.file("box.fixture"), std::vector<uint8_t>(fixture.begin(), fixture.end())));
    const Outcome r = simcard_run(kMicRoute + std::vector<std::string>{
        "--fixture", dir.file("box.fixture"), "--defect", "weak-mic:DMIC2=-9", "--defect", "dc-offset:dmic2",
        "--unit-seed", "5",
        "arecord", "-q", "-D", "hw:0,0", "-f", "S16_LE", "-r", "48000", "-c", "1", "-d", "1", dir.file("rec.wav")});
    ASSERT_EQ(0, r.status);
    const auto wav = read_file(dir.file("rec.wav"));
    ASSERT_TRUE(wav_header_is(wav, 1, 48000, 16, 96000));
    // Sample for sample what libsimcard's card captures of the same unit.
    const auto model = model_capture(48000, [&dir] {
        ASSERT_EQ(0, simcard_load_fixture(0, dir.file("box.fixture").c_str(), nullptr, 0));
        ASSERT_EQ(0, simcard_apply_defect(0, "weak-mic:DMIC2=-9", nullptr, 0));
        ASSERT_EQ(0, simcard_apply_defect(0, "dc-offset:dmic2", nullptr, 0));
        ASSERT_EQ(0, simcard_set_unit_seed(0, 5));
    });
    EXPECT_EQ(le16_samples(model), std::vector<uint8_t>(wav.begin() + 44, wav.end()));
    // The counter-check: a card without the fixture and defects must sound different. If both
    // sides ignored the options, the comparison above would pass all the same.
    EXPECT_NE(le16_samples(model_capture(48000)), std::vector<uint8_t>(wav.begin() + 44, wav.end()));
}

TEST(SimcardRun, RefusesABadFixtureDefectOrSeedBeforeTheProgramRuns) {
    TempDir dir;
    const std::string bad = "mic.DMIC2.loudness = 3\n";
    ASSERT_TRUE(write_file(dir.file("bad.fixture"), std::vector<uint8_t>(bad.begin(), bad.end())));
    const std::vector<std::vector<std::string>> cases = {
        {"--defect", "x"},           {"--defect", "weak-mic=loud"}, {"--defect", "dead-mic:receiver"},
        {"--fixture", "no/such/file"}, {"--fixture", dir.file("bad.fixture")}, {"--unit-seed", "-1"},
        {"--unit-seed", "seven"}};
    for (const auto &options : cases) {
        // The program would print "ran", so an empty output together with status 2 shows that
        // simcard-run gave up before starting it.
        const Outcome r = simcard_run(options + std::vector<std::string>{"sh", "-c", "echo ran"});
        EXPECT_EQ(2, r.status) << options[0] << " " << options[1];
        EXPECT_EQ("", r.out) << options[0] << " " << options[1];
    }
    // Well-formed options of the same kinds let the program run, so the refusals above are due to
    // the values and not to the options.
    EXPECT_EQ(0, simcard_run({"--defect", "weak-mic", "--unit-seed", "7", "sh", "-c", "exit 0"}).status);
}

TEST(AlsaUtils, AplayPlaysIntoDeviceZeroBitForBit) {
    REQUIRE_PROGRAM("aplay");
    aplay_plays_bit_for_bit({});
}

TEST(AlsaUtils, AplayThroughTheMappedBufferPlaysBitForBit) {
    REQUIRE_PROGRAM("aplay");
    aplay_plays_bit_for_bit({"-M"});
}

TEST(AlsaUtils, ArecordRecordsTheRoutedMicrophone) {
    REQUIRE_PROGRAM("arecord");
    arecord_records_the_routed_microphone({});
}

TEST(AlsaUtils, ArecordThroughTheMappedBufferRecordsTheRoutedMicrophone) {
    REQUIRE_PROGRAM("arecord");
    arecord_records_the_routed_microphone({"-M"});
}

TEST(AlsaUtils, AbsentDeviceFailsTheOpen) {
    REQUIRE_PROGRAM("aplay");
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("in.wav"), wav_of(test_samples(100), 2)));
    const Outcome r = simcard_run({"--no-device", "0,0,p", "aplay", "-q", "-D", "hw:0,0",
                                   dir.file("in.wav")});
    EXPECT_NE(0, r.status);
}

// ---- simcard-run itself ---------------------------------------------------

TEST(SimcardRun, MakesTheOutFolderAsMkdirPDoes) {
    REQUIRE_PROGRAM("aplay");
    TempDir dir;
    const auto samples = test_samples(480);
    ASSERT_TRUE(write_file(dir.file("in.wav"), wav_of(samples, 2)));
    // Two levels that do not exist yet, the second with a space in its name.
    const std::string out = dir.file("rec/run 1");
    const Outcome r = simcard_run({"--out", out, "aplay", "-q", "-D", "hw:0,0", dir.file("in.wav")});
    ASSERT_EQ(0, r.status);
    EXPECT_TRUE(played_exactly(out + "/stream-0.wav", samples));
    EXPECT_EQ(2u, tsv(out + "/streams.tsv").size());
}

TEST(SimcardRun, RefusesAnOutFolderItCannotMakeBeforeTheProgramRuns) {
    TempDir dir;
    // A plain file where a folder would be needed: making file/rec below it fails with ENOTDIR,
    // whose text the expected message ends in.
    ASSERT_TRUE(write_file(dir.file("file"), {1}));
    const Outcome r = simcard_run({"--out", dir.file("file/rec"), "echo", "ran"}, dir.file("err"));
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out) << "the program ran";
    const auto err = read_file(dir.file("err"));
    EXPECT_EQ("simcard-run: --out " + dir.file("file/rec") + ": cannot make or write the folder: Not a directory\n",
              std::string(err.begin(), err.end()));
}

// The line the card writes at the program's exit: the card time that
// passed and the pace. A second of capture is a second of card time at any
// pace; paced, the card's clock also counted the program's start and end.
struct Pace {
    const char *name;
    std::vector<std::string> options;
    std::string said;
    bool exact;  // instant: the second of capture and nothing more
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Pace;
// failures then show the case's name instead of the raw bytes of the struct.
void PrintTo(const Pace &p, std::ostream *os) { *os << p.name; }

class SimcardRunPace : public ::testing::TestWithParam<Pace> {};

TEST_P(SimcardRunPace, TheExitLineStatesTheCardsTime) {
    REQUIRE_PROGRAM("arecord");
    TempDir dir;
    const Pace &p = GetParam();
    const Outcome r = simcard_run(p.options + std::vector<std::string>{"arecord", "-q", "-D", "hw:0,0", "-f", "S16_LE",
                                                                         "-r", "48000", "-c", "1", "-d", "1",
                                                                         dir.file("rec.wav")},
                                  dir.file("err"));
    ASSERT_EQ(0, r.status);
    const auto bytes = read_file(dir.file("err"));
    const std::string err(bytes.begin(), bytes.end());
    std::smatch m;
    // regex_match has to cover all of stderr, so any further message, from arecord too, fails the
    // test. For "simcard-run: 1.000 s of card time passed (instant)" the groups are 1.000 and
    // instant. They point into `err`, which must outlive `m`.
    ASSERT_TRUE(std::regex_match(err, m, std::regex("simcard-run: ([0-9]+\\.[0-9]{3}) s of card time passed \\((.*)\\)\n")))
        << err;
    EXPECT_EQ(p.said, m[2]);
    if (p.exact) EXPECT_EQ("1.000", m[1]);
    else EXPECT_GE(std::stod(m[1]), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimcardRunPace,
    ::testing::Values(Pace{"RealTimeByDefault", {}, "paced at 1 x real time", false},
                      Pace{"Faster", {"--speed", "4"}, "paced at 4 x real time", false},
                      Pace{"Instant", {"--speed", "0"}, "instant", true}),
    [](const ::testing::TestParamInfo<Pace> &info) { return std::string(info.param.name); });

// alsaloop between the hostless capture 31 and playback 40: it runs (its
// poll loop goes round) and SIGTERM ends it, paced and instant. Its tenth
// verbosity prints a line per round of its loop.
class AlsaLoop : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(AlsaLoop, RunsAndStopsOnSigterm) {
    REQUIRE_PROGRAM("alsaloop");
    REQUIRE_PROGRAM("stdbuf");
    TempDir dir;
    int out[2];
    ASSERT_EQ(0, pipe(out));
    // stdbuf -oL makes alsaloop write line by line; into a pipe its output would be held back in
    // blocks, and the text waited for below could come much later than the round it belongs to.
    const pid_t pid = start_simcard_run(
        GetParam() + std::vector<std::string>{"--out", dir.path(), "stdbuf", "-oL", "alsaloop", "-vvvvvvvvvv", "-C",
                                              "hw:0,31", "-P", "hw:0,40"},
        out, dir.file("err"));
    // Bounded: a loop that never comes round, or a program that ignores
    // the signal, fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto left_ms = [&] {
        // Held at 0 or above, because poll takes a negative timeout as no limit at all.
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    std::string text;
    bool looped = false, ended = false;
    char buf[65536];
    // Goes on reading after the signal: the program may still have output to write, and it would
    // block on a full pipe instead of ending. A timeout leaves the loop with `ended` still false.
    for (pollfd p{out[0], POLLIN, 0}; !ended && poll(&p, 1, left_ms()) > 0;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            ended = true;
            break;
        }
        if (!looped) {
            // Searched as a whole and not read by read, since the marker may be split over two
            // reads. Once it is found the output is only drained, so `text` stops growing.
            text.append(buf, static_cast<size_t>(n));
            if (text.find("prevents = ") != std::string::npos) {
                looped = true;
                kill(pid, SIGTERM);
            }
        }
    }
    close(out[0]);
    int status = 0;
    // Polls for the exit instead of blocking, so that the deadline holds here too. A program that
    // overstays is killed and reaped, and then fails the WIFEXITED check with signal 9.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (left_ms() == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::yield();
    }
    EXPECT_TRUE(looped) << text;
    EXPECT_TRUE(ended) << "still writing after SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
    // It moved audio from capture 31 to playback 40.
    const auto rows = tsv(dir.file("streams.tsv"));
    std::map<std::string, std::vector<std::string>> by_device;
    // Keyed by device and direction, such as "31 capture". The count() checks come before the
    // lookups because operator[] would add an empty row, and indexing into that would be out of
    // range.
    for (size_t i = 1; i < rows.size(); ++i) by_device[rows[i][2] + " " + rows[i][3]] = rows[i];
    ASSERT_EQ(1u, by_device.count("31 capture"));
    ASSERT_EQ(1u, by_device.count("40 playback"));
    EXPECT_NE("0", by_device["31 capture"][13]) << "reads";
    EXPECT_NE("0", by_device["40 playback"][12]) << "writes";
}

INSTANTIATE_TEST_SUITE_P(Paces, AlsaLoop,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--speed", "0"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>> &info) {
                             return std::string(info.param.empty() ? "RealTime" : "Instant");
                         });

// ---- the tinyalsa utilities of a build over a real tinyalsa -------------

// A utility of the tinyalsa this build runs over, or null.
const char *utility(const char *name) {
#ifdef AET_TINYALSA_UTILS_DIR
    // Keeps the strings alive for the whole run, as the constants below hold only their c_str().
    // Being local, the map is constructed on the first call, which comes while those constants are
    // initialised.
    static std::map<std::string, std::string> paths;
    std::string &path = paths[name];
    path = std::string(AET_TINYALSA_UTILS_DIR) + "/" + name;
    return path.c_str();
#else
    static_cast<void>(name);
    return nullptr;
#endif
}

const char *const kTinymix = utility("tinymix");
const char *const kTinyplay = utility("tinyplay");
const char *const kTinycap = utility("tinycap");
const char *const kTinypcminfo = utility("tinypcminfo");

// Where the build has no utilities the paths are null, so this has to be the first statement of a
// test, before the path goes into an argument list.
#define REQUIRE_UTILITY(path) \
    if (!(path)) GTEST_SKIP() << "built only over a real tinyalsa (AET_TINYALSA_SOURCE)"

// Decides the command lines below: the legacy tinymix takes no "contents" or "set" command, and
// the legacy tinycap takes its duration with another option.
const bool kLegacy = std::strcmp(AET_TINYALSA_ERA_NAME, "legacy") == 0;

TEST(TinyalsaUtils, TinymixListsEveryControlOfTheModel) {
    REQUIRE_UTILITY(kTinymix);
    const Outcome r = simcard_run(kLegacy ? std::vector<std::string>{kTinymix, "-D", "0"}
                                      : std::vector<std::string>{kTinymix, "-D", "0", "contents"});
    ASSERT_EQ(0, r.status);
    if (kLegacy) {
        EXPECT_NE(std::string::npos, r.out.find("Mixer name: '" SIMCARD_CARD_NAME "'"));
    }
    const auto controls = model_controls();
    EXPECT_NE(std::string::npos,
              r.out.find("Number of controls: " + std::to_string(controls.size())));
    const char *types[] = {"BOOL", "INT", "ENUM", "BYTE"};
    for (size_t i = 0; i < controls.size(); ++i) {
        const ModelControl &c = controls[i];
        // The leading newline anchors the number: without it the row of control 1 would also be
        // found inside that of control 11. It also means a row has to follow another line.
        const std::string row = "\n" + std::to_string(i) + "\t" + types[c.type] + "\t" +
                                std::to_string(c.values) + "\t" + c.name;
        EXPECT_NE(std::string::npos, r.out.find(row)) << row;
    }
}

TEST(TinyalsaUtils, TinymixSetIsJournalled) {
    REQUIRE_UTILITY(kTinymix);
    TempDir dir;
    std::vector<std::string> args = {"--out", dir.path(), kTinymix, "-D", "0"};
    if (!kLegacy) args.push_back("set");
    args.push_back("RX_RX1 Digital Volume");
    args.push_back("90");
    const Outcome r = simcard_run(args);
    ASSERT_EQ(0, r.status);
    // Only the last record is compared, so earlier rows in the journal do no harm, unlike in the
    // amixer test, which wants exactly one.
    const auto rows = tsv(dir.file("journal.tsv"));
    ASSERT_GE(rows.size(), 2u);
    const std::vector<std::string> expected = {"0", "RX_RX1 Digital Volume", "0", "84", "90", "0"};
    EXPECT_EQ(expected, rows.back());
}

TEST(TinyalsaUtils, TinyplayPlaysIntoDeviceZeroBitForBit) {
    REQUIRE_UTILITY(kTinyplay);
    TempDir dir;
    const auto samples = test_samples(9000);
    ASSERT_TRUE(write_file(dir.file("in.wav"), wav_of(samples, 2)));
    const Outcome r = simcard_run({"--out", dir.path(), kTinyplay, dir.file("in.wav"), "-D",
                                   "0", "-d", "0"});
    ASSERT_EQ(0, r.status);
    EXPECT_TRUE(played_exactly(dir.file("stream-0.wav"), samples));
}

TEST(TinyalsaUtils, TinycapRecordsTheRoutedMicrophone) {
    REQUIRE_UTILITY(kTinycap);
    TempDir dir;
    // The legacy tinycap captures for wall-clock seconds: real time then.
    const Outcome r = simcard_run(kMicRoute + std::vector<std::string>{
        "--speed", kLegacy ? "1" : "0", kTinycap, dir.file("cap.wav"), "-D", "0", "-d", "0",
        "-c", "1", "-r", "48000", "-b", "16", kLegacy ? "-T" : "-t", "1"});
    ASSERT_EQ(0, r.status);
    const auto wav = read_file(dir.file("cap.wav"));
    // More than 24000 frames, half a second, which is enough for the tolerance of 5 Hz below: one
    // crossing then weighs less than 2 Hz.
    ASSERT_GT(wav.size(), 44u + 48000);
    EXPECT_NEAR(1000.0, tone_frequency(wav), 5.0);
    // The length of the recording is not fixed when it is taken by wall-clock time, so the model
    // captures as many frames as the file holds.
    const auto model = model_capture((wav.size() - 44) / 2);
    EXPECT_EQ(le16_samples(model), std::vector<uint8_t>(wav.begin() + 44, wav.end()));
}

TEST(TinyalsaUtils, TinypcminfoReportsTheDeviceRanges) {
    REQUIRE_UTILITY(kTinypcminfo);
    const Outcome r = simcard_run({kTinypcminfo, "-D", "0", "-d", "0"});
    ASSERT_EQ(0, r.status);
    // The tabs are part of the utility's own layout and have to match exactly.
    EXPECT_NE(std::string::npos, r.out.find("Rate:\tmin=8000Hz\tmax=192000Hz"));
    EXPECT_NE(std::string::npos, r.out.find("Channels:\tmin=1\t\tmax=8"));
    EXPECT_NE(std::string::npos, r.out.find("Period size:\tmin=32\t\tmax=8192"));
    EXPECT_NE(std::string::npos, r.out.find("Period count:\tmin=2\t\tmax=16"));
}

// ---- a hostile program ---------------------------------------------------

// Bad addresses, read-only and unmapped memory, sizes past the memory
// given, unknown requests, every PCM call in every state: each answer is
// the kernel's, and nothing crashes or hangs (the program's alarm).
TEST(HostileProgram, GetsTheKernelsAnswerToEveryCall) {
    const Outcome r = simcard_run({"--speed", "0", HOSTILE_IOCTLS});
    EXPECT_EQ(0, r.status) << r.out;
    std::smatch m;
    // The `$` wants the summary at the very end of the output, so a program that stops early or
    // prints something after it fails here, as does any number of differences but 0.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("hostile calls: ([0-9]+) checked, 0 differ\n$")))
        << r.out;
    // Guards against a run that finds no difference because it made hardly any calls.
    EXPECT_GT(std::stoi(m[1]), 1000) << "the calls of both PCM nodes in every state";
}

}  // namespace
