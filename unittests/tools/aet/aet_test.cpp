// The aet front end run as a process: scripted sessions and command-line
// errors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "kit/measure.h"
#include "run_aet.h"
#include "simcard.h"
#include "support/wav_files.h"
#include "kit/wav.h"

namespace {

const std::string kTag = "audio_engineer_test";

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// True when `wanted` appear in `lines` in this order (other lines between).
::testing::AssertionResult in_order(const std::vector<std::string> &lines,
                                    const std::vector<std::string> &wanted) {
    size_t at = 0;
    for (const std::string &line : lines)
        if (at < wanted.size() && line == wanted[at]) ++at;
    if (at == wanted.size()) return ::testing::AssertionSuccess();
    std::string all;
    for (const std::string &line : lines) all += "  " + line + "\n";
    return ::testing::AssertionFailure() << "missing, in order: \"" << wanted[at] << "\"\noutput:\n"
                                         << all;
}

TEST(Session, ShowsLogLinesCardActivityAndResultsInOrder) {
    TempDir dir;
    const AetRun r = run_aet({"--speed", "0", "aplay_en 40", "aplay_en 40", "aplay_dis", "arec_dis",
                              "getMaxAmplitude", "get_result"},
                             dir.path());
    const std::string d = log_prefix('D', kTag, r.pid), e = log_prefix('E', kTag, r.pid);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ("> aplay_en 40\n" +
                  d + "get_snd_card_num: Get sound card:0\n"
                  "card0: stream 0 open: playback device 40, 1 ch, 48000 Hz, S16_LE, 2 x 1024 frames\n"
                  "card0: stream 0 started\n"
                  "= 0\n"
                  "> aplay_en 40\n"
                  "= 0\n"
                  "> aplay_dis\n"
                  "card0: stream 0 closed: played 0 frames (0.000 s)\n" +
                  e + "aplay_dis():end...\n"
                  "= 0\n"
                  "> arec_dis\n" +
                  e + "arec_dis arec_count:0 return\n"
                  "= 0\n"
                  "> getMaxAmplitude\n" +
                  d + "max amplitude since last call: 0\n"
                  "= 0 (-inf dBFS)\n"
                  "> get_result\n"
                  "= 0\n",
              r.out);
}

// At the kernel interface a worker late by a buffer underruns: there the
// pace leaves a loaded machine room.
#ifdef AET_CARD_AT_KERNEL_INTERFACE
constexpr const char *kWorkerSpeed = "5";
#else
constexpr const char *kWorkerSpeed = "50";
#endif

TEST(Session, SavesWhatThePlaybackWorkerPlayed) {
    TempDir dir;
    const AetRun r = run_aet({"--speed", kWorkerSpeed, "--out", "wav", "speakerTest speaker_test",
                              "wait writes 0 4", "speakerTest false"},
                             dir.path());
    ASSERT_EQ(0, r.status) << r.err;
    const std::string i = log_prefix('I', kTag, r.pid), d = log_prefix('D', kTag, r.pid);
    const std::vector<std::string> lines = r.lines();
    const std::regex closed(
        R"(card0: stream 0 closed: played (\d+) frames \([0-9.]+ s\), saved wav/stream0-card0-device0\.wav)");
    std::string closed_line;
    unsigned long frames = 0;
    for (const std::string &line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, closed)) {
            closed_line = line;
            frames = std::stoul(m[1]);
        }
    }
    ASSERT_FALSE(closed_line.empty()) << r.out;
    // The commands, their routes, and the worker's stream closed inside the join.
    EXPECT_TRUE(in_order(lines, {"> speakerTest speaker_test", d + "speakerTest",
                                 "card0: \"TFA_CHIP_SELECTOR\" 0 -> 0",
                                 "card0: \"TERT_MI2S_RX Audio Mixer MultiMedia1\" 0 -> 1",
                                 i + "start playback thread", "> wait writes 0 4", "> speakerTest false",
                                 i + "join thread start", closed_line, i + "join thread end",
                                 "card0: \"TERT_MI2S_RX Audio Mixer MultiMedia1\" 1 -> 0"}));
    // The worker's stream, opened on its own thread, ran before the stop.
    EXPECT_TRUE(in_order(lines, {i + "start playback thread",
                                 "card0: stream 0 open: playback device 0, 1 ch, 48000 Hz, S16_LE, "
                                 "4 x 1024 frames",
                                 "card0: stream 0 started", "> speakerTest false"}));
    // At least the four buffers waited for, of 4 periods of 1024 frames.
    ASSERT_GE(frames, 4u * 4096) << r.out;
    EXPECT_EQ(0u, frames % 4096) << "the worker writes whole buffers";

    WavFile wav;
    std::string error;
    ASSERT_TRUE(wav_read(dir.path() + "/wav/stream0-card0-device0.wav", &wav, &error)) << error;
    EXPECT_EQ("", wav_check(wav));
    EXPECT_EQ(1u, wav.format.channels);
    EXPECT_EQ(48000u, wav.format.rate);
    EXPECT_EQ(16u, wav.format.bits);
    EXPECT_EQ(frames * 2, wav.data_size);
    // The worker's tone: volume 0.2 of full scale, 20·log10(0.2) = -14.0 dBFS.
    const Level level = measure_level(samples_s16(wav.data));
    EXPECT_NEAR(-13.98, level.peak_dbfs, 0.1);
}

// Instant: what is checked, the order of the card's lines, needs no pace,
// and no stream can run late on a loaded machine.
TEST(Session, KeepsTheCardsOrderWhenLogLinesAreHidden) {
    TempDir dir;
    const AetRun r = run_aet({"*:E", "--speed", "0", "--out", "wav", "speakerTest speaker_test",
                              "wait writes 0 2", "speakerTest false"},
                             dir.path());
    ASSERT_EQ(0, r.status) << r.err;
    std::string closed;
    for (const std::string &line : r.lines())
        if (line.compare(0, 24, "card0: stream 0 closed: ") == 0) closed = line;
    ASSERT_FALSE(closed.empty()) << r.out;
    // The worker closed its stream before the routes were switched off.
    EXPECT_TRUE(in_order(r.lines(), {"> speakerTest false", closed,
                                     "card0: \"TERT_MI2S_RX Audio Mixer MultiMedia1\" 1 -> 0"}));
    EXPECT_EQ(std::string::npos, r.out.find("I/audio_engineer_test")) << "INFO lines are hidden";
}

TEST(Session, FeedsTheMicrophoneFromATone) {
    TempDir dir;
    const AetRun r = run_aet({"--speed", "0", "--mic", "tone:1000:0.5", "micTest main",
                              "wait reads 0 2", "getMaxAmplitude", "micTest false"},
                             dir.path());
    ASSERT_EQ(0, r.status) << r.err;
    // 0.5 of full scale: 16383 or 16384, -6.0 dBFS.
    EXPECT_TRUE(r.out.find("\n= 16383 (-6.0 dBFS)\n") != std::string::npos ||
                r.out.find("\n= 16384 (-6.0 dBFS)\n") != std::string::npos)
        << r.out;
}

// The last result line "= N (L dBFS)" of a session, its level.
std::string last_level(const std::string &out) {
    const size_t at = out.rfind(" dBFS)\n");
    if (at == std::string::npos) return "";
    return out.substr(out.rfind('(', at) + 1, at - out.rfind('(', at) - 1);
}

// Each microphone has its own level by default (the factory run's): the
// peak names the microphone; a second wait waits for its own stream (the
// first getMaxAmplitude ends the first stream's peak).
TEST(Session, APeakNamesTheMicrophoneAndEachWaitCountsFromItsStart) {
    TempDir dir;
    const AetRun r = run_aet({"--speed", "20", "*:S", "micTest main", "wait reads 0 2", "micTest false",
                              "getMaxAmplitude", "micTest sec", "wait reads 0 2", "getMaxAmplitude", "micTest false"},
                             dir.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("-23.0", last_level(r.out)) << "DMIC2, the sec mic, at 0 dB: " << r.out;
    const std::regex closed("card0: stream 1 closed: recorded ([0-9]+) frames.*");
    std::smatch m;
    bool found = false;
    for (const std::string &line : r.lines())
        if (std::regex_match(line, m, closed)) {
            found = true;
            EXPECT_GE(std::stoul(m[1].str()), 2u * 1024) << "two reads of 1024 frames of its own";
        }
    EXPECT_TRUE(found) << r.out;
}

// A wait for transfers of a stream that did not open, or has closed, ends
// at once with what became of the stream, and fails the session.
struct GoneStream {
    const char *name;
    std::vector<std::string> args;
    std::string err;
};

void PrintTo(const GoneStream &g, std::ostream *os) { *os << g.name; }

class WaitOnAGoneStream : public ::testing::TestWithParam<GoneStream> {};

TEST_P(WaitOnAGoneStream, EndsAtOnceSayingWhy) {
    TempDir dir;
    const AetRun r = run_aet(GetParam().args, dir.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(GetParam().err, r.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitOnAGoneStream,
    ::testing::Values(
        GoneStream{"OpenFailed",
                   {"--no-device", "0", "*:S", "speakerTest speaker_test", "wait writes 0 2", "speakerTest false"},
                   "aet: wait writes 0 2: stream 0 (playback device 0) did not open; 0 of 2 writes\n"},
        // Closed by the call before the wait: the reads it had before count
        // for nothing.
        GoneStream{"Closed",
                   {"--speed", "0", "*:S", "micTest main", "wait reads 0 2", "micTest false", "wait reads 0 2"},
                   "aet: wait reads 0 2: stream 0 (capture device 0) closed; 0 of 2 reads\n"}),
    [](const ::testing::TestParamInfo<GoneStream> &info) { return std::string(info.param.name); });

// The peak sample of a mono 16-bit WAV file the card saved, 0 when none.
int wav_peak(const std::string &path) {
    const std::vector<uint8_t> wav = read_file(path);
    int peak = 0;
    for (size_t i = 44; i + 1 < wav.size(); i += 2)
        peak = std::max(peak, std::abs(int{static_cast<int16_t>(le16_at(wav, i))}));
    return peak;
}

// Instant streams need no time to pass; the card's clock, which carries
// the loopback to the outputs, moves by the wait's milliseconds, and the
// speaker hears what it hears on paced streams.
TEST(Session, AWaitMovesTheCardsClockAtSpeedZero) {
    TempDir dir;
    const std::vector<std::string> echo = {"*:S", "echoTest main", "wait 500", "echoTest false"};
    const AetRun paced = run_aet(std::vector<std::string>{"--speed", "20"} + echo, dir.path());
    ASSERT_EQ(0, paced.status) << paced.err;
    const int paced_peak = wav_peak(dir.file("out/top_speaker.wav"));
    const AetRun r = run_aet(std::vector<std::string>{"--speed", "0"} + echo, dir.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(in_order(r.lines(), {"> wait 500", "> echoTest false",
                                     "card0: top speaker heard 24000 frames (0.500 s), saved out/top_speaker.wav"}));
    EXPECT_GT(paced_peak, 0);
    EXPECT_EQ(paced_peak, wav_peak(dir.file("out/top_speaker.wav"))) << "the main microphone's tone, looped back";
}

TEST(Session, SetsAMicrophonesToneByNameOrRole) {
    TempDir dir;
    for (const char *source : {"DMIC1", "main mic"}) {
        const AetRun r = run_aet({"--speed", "0", "*:S", "--mic-tone", std::string(source) + "=1000:-6",
                                  "micTest main", "wait reads 0 2", "getMaxAmplitude", "micTest false"},
                                 dir.path());
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ("-6.0", last_level(r.out)) << source;
    }
}

// The unit in its fixture: a defect of the main microphone, and the
// unit's spread, show in its peak; the same seed, the same unit.
TEST(Session, RunsTheUnitInItsFixtureWithItsDefectsAndSpread) {
    TempDir dir;
    const std::string fixture = "# the main microphone a little deaf\nmic.DMIC1.sensitivity = -2\n";
    std::ofstream(dir.file("box.fixture")) << fixture;
    auto peak = [&dir](std::vector<std::string> options) {
        options.insert(options.end(), {"--speed", "0", "*:S", "micTest main", "wait reads 0 2", "getMaxAmplitude",
                                       "micTest false"});
        const AetRun r = run_aet(options, dir.path());
        EXPECT_EQ(0, r.status) << r.err;
        return last_level(r.out);
    };
    EXPECT_EQ("-20.0", peak({}));
    EXPECT_EQ("-22.0", peak({"--fixture", dir.file("box.fixture")}));
    EXPECT_EQ("-31.0", peak({"--fixture", dir.file("box.fixture"), "--defect", "weak-mic=-11"}));
    EXPECT_EQ("-26.0", peak({"--defect", "weak-mic:DMIC2", "--defect", "weak-mic:dmic1"}));
    const std::string spread = peak({"--unit-seed", "11"});
    EXPECT_NE("-20.0", spread);
    EXPECT_EQ(spread, peak({"--unit-seed=11"}));
}

// One encoding of the samples of a WAV file.
struct WavEncoding {
    const char *name;
    uint16_t tag;  // the "fmt " chunk's: 1 integer PCM, 3 IEEE float
    uint16_t bits;
    void (*put)(double v, std::vector<uint8_t> *out);  // v at full scale 1
};
void PrintTo(const WavEncoding &e, std::ostream *os) { *os << e.name; }

template <class T>
void put_float(double v, std::vector<uint8_t> *out) {
    const T f = static_cast<T>(v);
    const auto *b = reinterpret_cast<const uint8_t *>(&f);
    out->insert(out->end(), b, b + sizeof f);
}

class MicWav : public ::testing::TestWithParam<WavEncoding> {};

// A WAV recorded at 16000 Hz, captured at 44100 Hz: converted and scaled,
// its tone keeps its pitch and level (one sample per frame would put it at
// 2756 Hz; floats taken as they are stored would be silence). The capture
// is saved, so what the library read can be measured.
TEST_P(MicWav, FeedsTheMicrophoneAtItsPitchAndLevel) {
    const WavEncoding &e = GetParam();
    TempDir dir;
    constexpr unsigned kRate = 16000;
    std::vector<uint8_t> data;
    for (unsigned i = 0; i < kRate; ++i) e.put(0.5 * std::sin(2 * M_PI * 1000.0 * i / kRate), &data);
    Bytes wav;
    wav.riff(static_cast<uint32_t>(36 + data.size())).fmt(1, kRate, e.bits, e.tag).chunk("data", static_cast<uint32_t>(data.size())).raw(data);
    ASSERT_TRUE(write_file(dir.file("tone16k.wav"), wav.bytes()));
    const AetRun r = run_aet({"--speed", "0", "*:S", "--mic", "tone16k.wav", "--out", "wav", "micTest main",
                              "wait reads 0 8", "getMaxAmplitude", "micTest false"},
                             dir.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("-6.0", last_level(r.out));
    WavFile saved;
    std::string error;
    ASSERT_TRUE(wav_read(dir.file("wav/stream0-card0-device0.wav"), &saved, &error)) << error << r.out;
    ASSERT_EQ(44100u, saved.format.rate);
    const std::vector<int16_t> left = channel_of(samples_s16(saved.data), saved.format.channels, 0);
    EXPECT_NEAR(1000.0, measure_frequency(left, 44100), 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, MicWav,
    ::testing::Values(WavEncoding{"Pcm24", 1, 24,
                                  [](double v, std::vector<uint8_t> *out) {
                                      const auto s = static_cast<int32_t>(std::lround(v * 8388607));
                                      for (int b = 0; b < 3; ++b) out->push_back(static_cast<uint8_t>(s >> (8 * b)));
                                  }},
                      WavEncoding{"Float32", 3, 32, put_float<float>}, WavEncoding{"Float64", 3, 64, put_float<double>}),
    [](const ::testing::TestParamInfo<WavEncoding> &info) { return std::string(info.param.name); });

// A file longer than the card holds for a looped source is refused, not cut.
TEST(Session, RefusesAMicFileLongerThanALoopedSourceMayBe) {
    TempDir dir;
    const uint32_t samples = SIMCARD_MAX_SOURCE_SAMPLES + 1;  // 8-bit mono: one byte each
    ASSERT_TRUE(write_file(dir.file("long.wav"),
                           Bytes().riff(36 + samples + 1).fmt(1, 48000, 8).chunk("data", samples).fill(samples + 1, 0x80).bytes()));
    const AetRun r = run_aet({"--mic", "long.wav", "get_result"}, dir.path());
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("aet: --mic long.wav: longer than a looped source may be: more than " +
                  std::to_string(SIMCARD_MAX_SOURCE_SAMPLES) + " samples (frames times channels)\n(aet --help for the usage)\n",
              r.err);
}

// What a session finds at the storage root's spk.wav: a whole WAV file is
// kept; one cut short (as a full storage root leaves it) or anything else is
// written anew, and a link there is replaced, never written through.
struct FoundSpk {
    const char *name;
    // Puts it at `spk`, a whole one being `whole`, a link's target `victim`.
    void (*plant)(const std::string &spk, const std::string &victim, const std::vector<uint8_t> &whole);
    bool kept;
};
void PrintTo(const FoundSpk &f, std::ostream *os) { *os << f.name; }

std::vector<uint8_t> cut_short(const std::vector<uint8_t> &whole) { return {whole.begin(), whole.begin() + 65536}; }

class StorageRoot : public ::testing::TestWithParam<FoundSpk> {};

TEST_P(StorageRoot, KeepsAWholeSpkWavAndWritesAnythingElseAnew) {
    const FoundSpk &f = GetParam();
    TempDir dir;
    ASSERT_EQ(0, run_aet({"--storage", "made", "get_result"}, dir.path()).status);
    const std::vector<uint8_t> whole = read_file(dir.file("made/spk.wav"));
    ASSERT_GT(whole.size(), 65536u);
    std::string error;
    ASSERT_TRUE(make_dirs(dir.file("storage"), &error)) << error;
    const std::string spk = dir.file("storage/spk.wav"), victim = dir.file("victim");
    f.plant(spk, victim, whole);
    const std::vector<uint8_t> planted = read_file(spk), target = read_file(victim);
    const AetRun r = run_aet({"--storage", "storage", "get_result"}, dir.path());
    ASSERT_EQ(0, r.status) << r.err;
    struct stat st;
    ASSERT_EQ(0, lstat(spk.c_str(), &st));
    if (f.kept) {
        EXPECT_EQ(planted, read_file(spk));
    } else {
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself replaced";
        EXPECT_EQ(whole, read_file(spk));
    }
    EXPECT_EQ(target, read_file(victim)) << "what a link points to is never written";
    EXPECT_EQ(file_exists(victim), !target.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Found, StorageRoot,
    ::testing::Values(
        FoundSpk{"AWholeFileOfItsOwn",
                 [](const std::string &spk, const std::string &, const std::vector<uint8_t> &) {
                     ASSERT_TRUE(write_file(spk, Bytes().riff(40).fmt(1, 8000, 16).chunk("data", 4).le32(7).bytes()));
                 },
                 true},
        FoundSpk{"ACutShortFile",
                 [](const std::string &spk, const std::string &, const std::vector<uint8_t> &whole) {
                     ASSERT_TRUE(write_file(spk, cut_short(whole)));
                 },
                 false},
        FoundSpk{"ALinkToNothing",
                 [](const std::string &spk, const std::string &victim, const std::vector<uint8_t> &) {
                     ASSERT_EQ(0, symlink(victim.c_str(), spk.c_str()));
                 },
                 false},
        FoundSpk{"ALinkToACutShortFile",
                 [](const std::string &spk, const std::string &victim, const std::vector<uint8_t> &whole) {
                     ASSERT_TRUE(write_file(victim, cut_short(whole)));
                     ASSERT_EQ(0, symlink(victim.c_str(), spk.c_str()));
                 },
                 false}),
    [](const ::testing::TestParamInfo<FoundSpk> &info) { return std::string(info.param.name); });

// A storage root without room for spk.wav (file size limited to 64 KiB
// here): the session fails saying why and leaves no spk.wav, nor any file
// of its own, behind.
TEST(Session, AStorageRootWithoutRoomForSpkWavLeavesNone) {
    TempDir dir;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    rlimit limited = before;
    limited.rlim_cur = 65536;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
    const AetRun r = run_aet({"--storage", "storage", "get_result"}, dir.path());
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("aet: storage/spk.wav: " + std::string(std::strerror(EFBIG)) + "\n", r.err);
    EXPECT_EQ(std::vector<std::string>{"qelo_log"}, folder_names(dir.file("storage")));
}

TEST(Session, ReadsCommandsFromStandardInput) {
    TempDir dir;
    const AetRun r = run_aet({"--speed", "0", "-"}, dir.path(),
                             "get_result\n\n   # a comment\nbogus 1\n  arec_dis\n");
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("aet: line 4: unknown function \"bogus\" (aet list names them)\n", r.err);
    EXPECT_EQ("> get_result\n= 0\n> arec_dis\n" + log_prefix('E', kTag, r.pid) +
                  "arec_dis arec_count:0 return\n= 0\n",
              r.out);
}

// Filterspecs as logcat takes them: a default for every tag, a tag's own
// priority, -s for none but the tags named.
struct Filtered {
    const char *name;
    std::vector<std::string> filter;
    std::vector<std::string> shown;  // (priority letter, tag) of each line shown, in order
};

void PrintTo(const Filtered &f, std::ostream *os) { *os << f.name; }

class LogFilter : public ::testing::TestWithParam<Filtered> {};

TEST_P(LogFilter, ShowsTheLinesOfTheTagsAndPrioritiesAsked) {
    TempDir dir;
    const Filtered &f = GetParam();
    std::vector<std::string> args = f.filter;
    for (const char *c : {"--speed", "0", "getMaxAmplitude", "arec_dis", "speakerTest speaker_test",
                          "wait writes 0 1", "speakerTest false"})
        args.push_back(c);
    const AetRun r = run_aet(args, dir.path());
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> shown;
    const std::regex line("^([VDIWEF])/([^ (]+) *\\( *[0-9]+\\): .*");
    for (const std::string &l : r.lines()) {
        std::smatch m;
        if (std::regex_match(l, m, line) && (shown.empty() || shown.back() != m[1].str() + "/" + m[2].str()))
            shown.push_back(m[1].str() + "/" + m[2].str());
    }
    EXPECT_EQ(f.shown, shown) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    ::testing::Values(
        Filtered{"WarningsAndAbove", {"*:W"}, {"E/audio_engineer_test", "E/tone_generator", "W/audio_engineer_test"}},
        Filtered{"OneTagAlone", {"-s", "tone_generator:D"}, {"E/tone_generator"}},
        Filtered{"OneTagSilenced", {"*:E", "audio_engineer_test:S"}, {"E/tone_generator"}},
        Filtered{"NoneAtAll", {"*:S"}, {}}),
    [](const ::testing::TestParamInfo<Filtered> &info) { return std::string(info.param.name); });

TEST(Session, PassesAnOpenedFileToSetFd) {
    TempDir dir;
    std::ofstream(dir.path() + "/tone.raw") << std::string(20000, '\0');
    const AetRun r = run_aet({"setFd tone.raw 0 16384"}, dir.path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("I/audio_engineer_test\\( *" +
                                                    std::to_string(r.pid) +
                                                    "\\): setFd:[0-9]+ offset:0 length:16384\n")))
        << r.out;
    const AetRun missing = run_aet({"setFd nowhere.raw 0 16384", "get_result"}, dir.path());
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("aet: setFd: cannot open nowhere.raw: No such file or directory\n", missing.err);
    EXPECT_EQ("> setFd nowhere.raw 0 16384\n> get_result\n= 0\n", missing.out)
        << "later commands still run";
}

// The descriptor numbers the library logged for setFd calls of `length`,
// in order.
std::vector<std::string> set_fd_numbers(const std::string &out, long length) {
    const std::regex line("setFd:([0-9]+) offset:0 length:" + std::to_string(length) + "\n");
    std::vector<std::string> numbers;
    for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m)
        numbers.push_back((*m)[1].str());
    return numbers;
}

// A descriptor given to setFd stays open while it is the library's; each
// replaced one is closed, so a long session holds one at a time. The
// descriptor numbers the library logs show it: the new file is opened
// before the old one is closed, so the numbers alternate between two.
TEST(Session, ClosesTheDescriptorOfAReplacedSetFd) {
    TempDir dir;
    std::ofstream(dir.path() + "/tone.raw") << std::string(20000, '\0');
    constexpr int kCalls = 12;
    std::string input;
    for (int i = 0; i < kCalls; ++i) input += "setFd tone.raw 0 16384\n";
    const AetRun r = run_aet({"-"}, dir.path(), input);
    EXPECT_EQ(0, r.status) << r.err;
    const std::vector<std::string> logged = set_fd_numbers(r.out, 16384);
    EXPECT_EQ(static_cast<size_t>(kCalls), logged.size()) << r.out;
    EXPECT_EQ(2u, std::set<std::string>(logged.begin(), logged.end()).size()) << r.out;
}

// A running file-mode worker keeps reading the descriptor it started with:
// a setFd meanwhile applies to the next run, and the replaced descriptor
// stays open until a command has stopped that worker. Over cycles of
// setFd, start and stop the numbers stay few.
TEST(SessionThreads, KeepsAReplacedSetFdOpenWhileTheRunningWorkerReadsIt) {
    TempDir dir;
    std::ofstream(dir.path() + "/a.raw") << std::string(400000, '\0');
    std::ofstream(dir.path() + "/b.raw") << std::string(400000, '\0');
    const AetRun r = run_aet({"setFd a.raw 0 400000", "speakerTest speaker_test", "wait 300",
                              "setFd b.raw 0 400000", "wait 300", "speakerTest false"},
                             dir.path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("read error")) << r.out;
    EXPECT_GT(r.out.find("closed: played"), r.out.find("> speakerTest false"))
        << "only the stop ends the run\n" << r.out;

    std::string input;
    for (int i = 0; i < 8; ++i)
        input += "setFd a.raw 0 400000\nspeakerTest speaker_test\nspeakerTest false\n";
    const AetRun cycles = run_aet({"-"}, dir.path(), input);
    EXPECT_EQ(0, cycles.status) << cycles.err;
    const std::vector<std::string> logged = set_fd_numbers(cycles.out, 400000);
    EXPECT_LE(std::set<std::string>(logged.begin(), logged.end()).size(), 2u) << cycles.out;
    EXPECT_EQ(std::string::npos, cycles.out.find("read error")) << cycles.out;
}

struct BadUse {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or a prefix when it ends with "..."
    std::string out = "";
};

void PrintTo(const BadUse &b, std::ostream *os) { *os << b.name; }

class CommandLineErrors : public ::testing::TestWithParam<BadUse> {};

// Errors are clear and run nothing; the forms that are no error run.
TEST_P(CommandLineErrors, PrintAndExitAsExpected) {
    TempDir dir;
    const BadUse &p = GetParam();
    const AetRun r = run_aet(p.args, dir.path());
    EXPECT_EQ(p.status, r.status);
    if (p.err.size() > 3 && p.err.compare(p.err.size() - 3, 3, "...") == 0)
        EXPECT_EQ(p.err.substr(0, p.err.size() - 3), r.err.substr(0, p.err.size() - 3)) << r.err;
    else
        EXPECT_EQ(p.err, r.err);
    EXPECT_EQ(p.out, r.out);
}

// getopt_long's forms: "--opt=value", options after commands, and "--"
// ending the options (a following "-x" is a command, refused as such).
INSTANTIATE_TEST_SUITE_P(
    GetoptForms, CommandLineErrors,
    ::testing::Values(
        BadUse{"ValueAfterEquals", {"--speed=0", "get_result"}, 0, "", "> get_result\n= 0\n"},
        BadUse{"OptionAfterTheCommand", {"get_result", "--speed", "0"}, 0, "", "> get_result\n= 0\n"},
        BadUse{"BadValueAfterEquals", {"--speed=fast", "get_result"}, 2,
               "aet: --speed: not a factor: \"fast\"\n(aet --help for the usage)\n"},
        BadUse{"DoubleDashEndsTheOptions", {"--speed", "0", "--", "-x"}, 2,
               "aet: unknown function \"-x\" (aet list names them)\n"},
        BadUse{"UnknownShortOption", {"-x", "get_result"}, 2,
               "aet: unknown option -x\n(aet --help for the usage)\n"},
        BadUse{"UnknownLongOptionWithValue", {"--frobnicate=3", "get_result"}, 2,
               "aet: unknown option --frobnicate\n(aet --help for the usage)\n"},
        BadUse{"ValueGivenToAFlag", {"--help=all"}, 2, "aet: --help takes no value\n(aet --help for the usage)\n"}),
    [](const ::testing::TestParamInfo<BadUse> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineErrors,
    ::testing::Values(
        BadUse{"NoCommand", {}, 2, "aet: no command given\n(aet --help for the usage)\n"},
        BadUse{"UnknownFunction", {"get_result", "micTest_main"},
               2,
               "aet: unknown function \"micTest_main\" (aet list names them)\n"},
        BadUse{"MissingValue", {"get_result", "echoTest"}, 2, "aet: echoTest: missing VALUE (usage: echoTest VALUE)\n"},
        BadUse{"RefusedFunction", {"getWaveSamples"},
               2,
               "aet: getWaveSamples fills a caller's sample buffer: it cannot be called from a "
               "command line\n"},
        BadUse{"UnknownOption", {"--frobnicate", "get_result"}, 2, "aet: unknown option --frobnicate\n(aet --help for the usage)\n"},
        BadUse{"NoLongerALevel", {"-v", "W", "get_result"}, 2, "aet: unknown option -v\n(aet --help for the usage)\n"},
        BadUse{"FilterspecOfNoPriority", {"tone_generator:Q", "get_result"}, 2,
               "aet: unknown function \"tone_generator:Q\" (aet list names them)\n"},
        BadUse{"NoSuchDevice", {"--no-device", "7", "get_result"},
               2,
               "aet: --no-device: the card has no device 7\n(aet --help for the usage)\n"},
        BadUse{"OptionWithoutValue", {"--lib"}, 2, "aet: --lib needs a path\n(aet --help for the usage)\n"},
        BadUse{"MicFileMissing", {"--mic", "nowhere.wav", "get_result"}, 2,
               "aet: --mic nowhere.wav: cannot read the file: No such file or directory\n(aet --help for the usage)\n"},
        BadUse{"MicFileNotASoundFile", {"--mic", AET_SOURCE_DIR "/README.md", "get_result"}, 2,
               "aet: --mic " AET_SOURCE_DIR "/README.md: not a sound file libsndfile reads: ..."},
        BadUse{"MicToneOfNoMicrophone", {"--mic-tone", "DMIC9=1000:-6", "get_result"}, 2,
               "aet: --mic-tone: no microphone \"DMIC9\" in \"DMIC9=1000:-6\" (SOURCE=HZ:DBFS)\n"
               "(aet --help for the usage)\n"},
        BadUse{"MicToneAboveFullScale", {"--mic-tone", "DMIC1=1000:3", "get_result"}, 2,
               "aet: --mic-tone: not a level in dBFS (0 or less): \"3\" in \"DMIC1=1000:3\" (SOURCE=HZ:DBFS)\n"
               "(aet --help for the usage)\n"},
        BadUse{"FactoryWithMic", {"--mic", "silence", "factory"}, 2,
               "aet: --mic: the factory run plays its own signals into the microphones\n(aet --help for the usage)\n"},
        BadUse{"ControlsWithAnOptionItIgnores", {"--out", "wav", "controls"}, 2,
               "aet: --out: controls does not use it\n(aet --help for the usage)\n"},
        BadUse{"CheckRoutesWithAMic", {"--mic", "silence", "check-routes"}, 2,
               "aet: --mic: check-routes does not use it\n(aet --help for the usage)\n"},
        BadUse{"ModeAfterACommand", {"get_result", "controls"}, 2, "aet: controls runs alone\n(aet --help for the usage)\n"},
        BadUse{"FactoryWithCommands", {"factory", "get_result"}, 2, "aet: factory runs alone\n(aet --help for the usage)\n"},
        BadUse{"MalformedBreak", {"--break", "echo main", "factory"},
               2,
               "aet: --break: expected TEST:CONTROL=VALUE, not \"echo main\"\n(aet --help for the usage)\n"},
        BadUse{"BreakWithoutTheFactoryRun", {"--break", "echo main:TX DMIC MUX0=DMIC2", "get_result"},
               2,
               "aet: --break needs the factory run\n(aet --help for the usage)\n"},
        BadUse{"SerialWithoutTheFactoryRun", {"--serial", "SN42", "get_result"},
               2,
               "aet: --report, --serial and --station need the factory run\n(aet --help for the usage)\n"},
        // The run's own files: a.out, its standard output, is a file.
        BadUse{"ReportFolderUnderAFile", {"--report", "a.out/run", "factory"},
               1,
               "aet: factory: cannot create a.out/run: Not a directory\n"},
        // A folder as limits file, which read as an empty file would give
        // the defaults.
        BadUse{"LimitsOfAFolder", {"--limits", ".", "factory"}, 1, "aet: factory: .: not a regular file\n"},
        BadUse{"BreakOfAnUnknownTest", {"--break", "echo nowhere:TX DMIC MUX0=DMIC2", "factory"},
               1,
               "aet: factory: --break: no test \"echo nowhere\" in the factory run\n"},
        BadUse{"BreakOfAnUnknownControl", {"--break", "echo main:TX DMIC MUX9=DMIC2", "factory"},
               1,
               "aet: factory: --break: the card has no control \"TX DMIC MUX9\"\n"},
        BadUse{"BreakToAnUnknownItem", {"--break", "echo main:TX DMIC MUX0=DMIC9", "factory"},
               1,
               "aet: factory: --break: \"TX DMIC MUX0\" cannot be set to \"DMIC9\"\n"},
        BadUse{"BreakOfASwitchToAWord", {"--break", "speaker:HPHL_RDAC Switch=on", "factory"},
               1,
               "aet: factory: --break: \"HPHL_RDAC Switch\" cannot be set to \"on\"\n"},
        BadUse{"LibraryNotFound", {"--lib", "/nonexistent/libaudio_engineer_test.so", "get_result"},
               1,
               "aet: cannot load /nonexistent/libaudio_engineer_test.so: ..."},
        // A library that lacks the name: the simulated card's own library.
        BadUse{"NameNotExported", {"--lib", AET_SIMCARD_PATH, "get_result", "micTest main"},
               2,
               "aet: get_result is not exported by " AET_SIMCARD_PATH
               " (the library is incomplete)\naet: micTest is not exported by " AET_SIMCARD_PATH
               " (the library is incomplete)\n"}),
    [](const ::testing::TestParamInfo<BadUse> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Fixture, CommandLineErrors,
    ::testing::Values(
        BadUse{"UnknownDefect", {"--defect", "x", "get_result"}, 2,
               "aet: --defect: unknown defect 'x'; aet list defects names them\n(aet --help for the usage)\n"},
        BadUse{"DefectOfAnotherKindOfPart", {"--defect", "rub-buzz:DMIC1", "get_result"}, 2,
               "aet: --defect: rub-buzz: not an output: 'DMIC1'\n(aet --help for the usage)\n"},
        BadUse{"DefectAmountOutOfRange", {"--defect", "dc-offset=2", "get_result"}, 2,
               "aet: --defect: dc-offset: not an amount it takes: '2' (offset, full scale)\n"
               "(aet --help for the usage)\n"},
        BadUse{"FixtureFileMissing", {"--fixture", "nowhere.fixture", "get_result"}, 2,
               "aet: --fixture: cannot read the fixture file 'nowhere.fixture'\n(aet --help for the usage)\n"},
        BadUse{"FixtureFileNotAFixture", {"--fixture", AET_SOURCE_DIR "/README.md", "get_result"}, 2,
               "aet: --fixture: " AET_SOURCE_DIR "/README.md:3: expected KEY = VALUE\n(aet --help for the usage)\n"},
        BadUse{"NegativeSeed", {"--unit-seed", "-1", "get_result"}, 2,
               "aet: --unit-seed: not a seed: \"-1\"\n(aet --help for the usage)\n"},
        BadUse{"SeedBeyondSixtyFourBits", {"--unit-seed", "18446744073709551616", "get_result"}, 2,
               "aet: --unit-seed: not a seed: \"18446744073709551616\"\n(aet --help for the usage)\n"},
        BadUse{"DefectOfTheFactoryRun", {"--defect", "nope", "factory"}, 2,
               "aet: --defect: unknown defect 'nope'; aet list defects names them\n(aet --help for the usage)\n"}),
    [](const ::testing::TestParamInfo<BadUse> &info) { return std::string(info.param.name); });

std::string directory_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

TEST(Version, NamesTheLoadedLibraryAndTinyalsa) {
    TempDir dir;
    const AetRun r = run_aet({"--version"}, dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    const std::string lib = directory_of(AET_TOOL_PATH) + "/libaudio_engineer_test.so." AET_PROJECT_VERSION;
    const std::string head = "libaudio_engineer_test " AET_PROJECT_VERSION ": " + lib + "\n";
    ASSERT_EQ(head, r.out.substr(0, head.size()));
    const std::string tinyalsa = r.out.substr(head.size());
    if (std::string(AET_TINYALSA_KIND) == "sim")
        EXPECT_EQ("tinyalsa: the simulated card, " AET_SIMCARD_PATH "\n", tinyalsa);
    else
        EXPECT_TRUE(std::regex_match(tinyalsa, std::regex("tinyalsa [^:]+: /.*/libtinyalsa\\.so[.0-9]*\n")))
            << tinyalsa;
}

TEST(Help, ListsTheCommandsAndOptions) {
    TempDir dir;
    const AetRun r = run_aet({"--help"}, dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("usage: aet [OPTIONS] [FILTERSPEC...] COMMAND...\n"));
    for (const char *word : {"factory", "wait writes DEVICE N", "setFd PATH OFFSET LENGTH", "--lib PATH",
                             "--storage DIR", "--out DIR", "FILTERSPEC", "\n  -s  ", "--speed X", "--mic SOURCE",
                             "--no-device N", "--no-control NAME", "--break TEST:CONTROL=VALUE", "--version",
                             "--fixture FILE", "--defect NAME[=AMOUNT]", "--unit-seed N"})
        EXPECT_NE(std::string::npos, r.out.find(word)) << word;
}

}  // namespace
