// Files that are not what the library expects: a FIFO, a device, a folder or
// a planted link at a path, a setFd region shorter than one buffer, a file
// that cannot be written. Every call returns at once with its code, nothing
// outside the storage root changes, and the log says what went wrong at a
// pace the log can take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "audio_engineer_test.h"
#include "commands/storage_paths.h"
#include "support/reliability_support.h"
#include "support/command_fixture.h"
#include "support/files.h"
#include "support/racer.h"
#include "support/spk_wav.h"
#include "support/wav_files.h"

namespace {
// The next fclose closes its file and then reports EIO.
std::atomic<bool> g_fail_next_fclose{false};
}  // namespace

extern "C" {
int __real_fclose(FILE *file);
// Exported: with the sanitizers, their shared runtime binds to it too.
__attribute__((visibility("default"))) int __wrap_fclose(FILE *file) {
    const int rc = __real_fclose(file);
    if (!g_fail_next_fclose.exchange(false)) return rc;
    errno = EIO;
    return EOF;
}
}

namespace {

namespace fs = std::filesystem;

constexpr char kPlaybackTag[] = "audio_hw_waveplayback";
constexpr char kCaptureTag[] = "wave_capture";
// A call that waits on a FIFO waits for good; this long is plenty for one
// that does not.
constexpr int kAtOnceMs = 3000;

// A file outside the storage root, beside it in the build tree (a hard link
// needs the same file system).
const std::string kOutside = std::string(AET_STORAGE_ROOT) + "/../hostile_outside.bin";
const std::vector<uint8_t> kOutsideBytes = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

enum class Kind { fifo, folder, device_link, dangling_link, file_link, hard_link };

const char *kind_name(Kind k) {
    switch (k) {
        case Kind::fifo: return "fifo";
        case Kind::folder: return "folder";
        case Kind::device_link: return "device_link";
        case Kind::dangling_link: return "dangling_link";
        case Kind::file_link: return "file_link";
        case Kind::hard_link: return "hard_link";
    }
    return "";
}

// Plants `kind` at `path`; false (with the reason) when this machine cannot.
::testing::AssertionResult plant(Kind kind, const std::string &path) {
    std::error_code ec;
    fs::remove(path, ec);
    int rc = 0;
    switch (kind) {
        case Kind::fifo: rc = mkfifo(path.c_str(), 0600); break;
        case Kind::folder: rc = mkdir(path.c_str(), 0700); break;
        case Kind::device_link: rc = symlink("/dev/zero", path.c_str()); break;
        case Kind::dangling_link: rc = symlink(kOutside.c_str(), path.c_str()); break;
        case Kind::file_link:
            if (!write_file(kOutside, kOutsideBytes)) rc = -1;
            if (rc == 0) rc = symlink(kOutside.c_str(), path.c_str());
            break;
        case Kind::hard_link:
            if (!write_file(kOutside, kOutsideBytes)) rc = -1;
            if (rc == 0) rc = link(kOutside.c_str(), path.c_str());
            break;
    }
    if (rc != 0) return ::testing::AssertionFailure() << path << ": " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

// Runs `call` on a thread of its own and expects it back at once. One that
// waits on a FIFO is released by opening the FIFO's other end.
void expect_returns_at_once(const std::function<void()> &call, const std::string &fifo) {
    Racer racer(call);
    if (racer.wait_done(kAtOnceMs)) return;
    ADD_FAILURE() << "the call waits on " << fifo;
    // An open of the other end wakes the waiting one, even once closed.
    close(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(racer.wait_done(60000));
}

class HostileFiles : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        rel::make_seal_folder();
        std::error_code ec;
        fs::remove(kOutside, ec);
    }
    void TearDown() override {
        CommandTest::TearDown();
        std::error_code ec;
        for (const char *path : {kSpkWavPath, kUltrasoundRecordPath, kMicSealRecordPath})
            fs::remove_all(path, ec);
        fs::remove(kOutside, ec);
    }
    // The file outside the root is as it was: absent, or its bytes intact.
    static void expect_outside_unchanged(Kind kind) {
        if (kind == Kind::file_link || kind == Kind::hard_link) {
            EXPECT_EQ(kOutsideBytes, read_file(kOutside)) << "a file outside the root changed";
        } else {
            EXPECT_FALSE(file_exists(kOutside)) << "a file outside the root was created";
        }
    }
};

// ---- playback: a regular file only -------------------------------------------

struct PlaybackCase {
    Kind kind;
    bool fixed;  // at spk.wav, else at a caller's path
};

void PrintTo(const PlaybackCase &c, std::ostream *os) {
    *os << kind_name(c.kind) << (c.fixed ? "_at_spk_wav" : "_at_a_callers_path");
}

class PlaybackOfANonRegularFile : public HostileFiles,
                                  public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(PlaybackOfANonRegularFile, IsUnableToOpenAtOnce) {
    const PlaybackCase &c = GetParam();
    const TempDir dir;
    const std::string path = c.fixed ? kSpkWavPath : dir.file("play.wav");
    ASSERT_TRUE(plant(c.kind, path));

    int rc = 0;
    expect_returns_at_once([&] { rc = wave_playback_start(path.c_str(), 0, 0, 2048, 2); }, path);
    EXPECT_EQ(-EIO, rc);
    EXPECT_EQ((std::vector<LogLine>{log_e(kPlaybackTag, "wave_playback_start: Unable to open file '" +
                                                            path + "'")}),
              log_lines_with_tag(kPlaybackTag));
    EXPECT_EQ(0u, simcard_stream_count());
    expect_outside_unchanged(c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PlaybackOfANonRegularFile,
    ::testing::Values(PlaybackCase{Kind::fifo, true}, PlaybackCase{Kind::fifo, false},
                      PlaybackCase{Kind::folder, true}, PlaybackCase{Kind::folder, false},
                      PlaybackCase{Kind::device_link, true},
                      PlaybackCase{Kind::device_link, false}),
    [](const auto &info) {
        std::ostringstream os;
        PrintTo(info.param, &os);
        return os.str();
    });

TEST_F(HostileFiles, UltrasoundReceiverStartWithAFifoAtSpkWavLeavesThePlaybackServiceFree) {
    ASSERT_TRUE(plant(Kind::fifo, kSpkWavPath));
    expect_returns_at_once([] { receiverTest("ultraReceiverplaybackTest=true"); }, kSpkWavPath);
    EXPECT_EQ(1u, log_count(log_e(kPlaybackTag, std::string("wave_playback_start: Unable to open "
                                                            "file '") +
                                                    kSpkWavPath + "'")));
    // The service's lock is free: another pair plays.
    fs::remove(kSpkWavPath);
    write_spk_wav(4096);
    int rc = -1;
    expect_returns_at_once([&] { rc = wave_playback_start(kSpkWavPath, 0, 40, 1024, 2); },
                           kSpkWavPath);
    EXPECT_EQ(0, rc);
    wave_playback_stop(0, 40);
    receiverTest("ultraReceiverplaybackTest=false");
}

TEST_F(HostileFiles, PlaybackFollowsALinkToARegularFile) {
    const TempDir dir;
    write_spk_wav(4096);
    const std::string link = dir.file("link.wav");
    ASSERT_EQ(0, symlink(kSpkWavPath, link.c_str()));
    EXPECT_EQ(0, wave_playback_start(link.c_str(), 0, 0, 2048, 2));
    wave_playback_stop(0, 0);
}

// ---- the library's own recordings: its own regular file only ------------------

struct RecordingCase {
    const char *name;
    const char *path;
    void (*start)();
    void (*stop)();
};

void PrintTo(const RecordingCase &r, std::ostream *os) { *os << r.name; }
void PrintTo(Kind k, std::ostream *os) { *os << kind_name(k); }

const RecordingCase kUltrasound{"ultrasound", kUltrasoundRecordPath, ultraMicTestStartRecord,
                                ultraMicTestStopRecord};
const RecordingCase kSeal{"seal", kMicSealRecordPath, [] { micSealTestStartRecord(2); },
                          micSealTestStopRecord};

using PlantedRecording = std::tuple<RecordingCase, Kind>;

class PlantedAtARecordingPath : public HostileFiles,
                                public ::testing::WithParamInterface<PlantedRecording> {};

TEST_P(PlantedAtARecordingPath, IsRefusedAtOnceAndNothingOutsideChanges) {
    const RecordingCase &r = std::get<0>(GetParam());
    const Kind kind = std::get<1>(GetParam());
    ASSERT_TRUE(plant(kind, r.path));
    struct stat before {};
    ASSERT_EQ(0, lstat(r.path, &before));

    expect_returns_at_once(r.start, r.path);
    EXPECT_EQ(1u, log_count(log_e(kCaptureTag, std::string("wave_capture_start: Unable to create "
                                                           "file '") +
                                                   r.path + "'\n")));
    EXPECT_EQ(1u, log_count(log_e(kCaptureTag, "wave_capture_start: error exit, ret -22")));
    EXPECT_EQ(0u, simcard_stream_count()) << "a capture started";
    expect_outside_unchanged(kind);
    struct stat after {};
    ASSERT_EQ(0, lstat(r.path, &after));
    EXPECT_EQ(before.st_ino, after.st_ino) << "the planted entry was replaced";
    EXPECT_EQ(before.st_mode, after.st_mode);
    r.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PlantedAtARecordingPath,
    ::testing::Combine(::testing::Values(kUltrasound, kSeal),
                       ::testing::Values(Kind::fifo, Kind::folder, Kind::device_link,
                                         Kind::dangling_link, Kind::file_link, Kind::hard_link)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + kind_name(std::get<1>(info.param));
    });

class OwnRecording : public HostileFiles, public ::testing::WithParamInterface<RecordingCase> {};

// A stale recording left in place could be taken for the new unit's result.
TEST_P(OwnRecording, StartWhoseStreamCannotOpenStillTruncatesThePreviousOne) {
    const RecordingCase &r = GetParam();
    r.start();
    ASSERT_EQ(0, simcard_wait_reads(0, 0, 1, 5000));
    r.stop();
    ASSERT_GT(read_file(r.path).size(), 44u);

    ASSERT_EQ(0, simcard_set_pcm_present(0, 0, 1, 0));
    r.start();
    ASSERT_TRUE(log_wait_for(log_e(kCaptureTag, "capture_samples_thread: Unable to open PCM device\n")));
    r.stop();
    ASSERT_TRUE(file_exists(r.path));
    EXPECT_TRUE(read_file(r.path).empty());
}

INSTANTIATE_TEST_SUITE_P(Recordings, OwnRecording, ::testing::Values(kUltrasound, kSeal),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HostileFiles, SealRecordingThroughLinkedFoldersIsWritten) {
    // <storage>/qelo_log is a link to a folder elsewhere, as /sdcard itself is.
    const fs::path root(AET_STORAGE_ROOT);
    const fs::path elsewhere = root / "elsewhere";
    std::error_code ec;
    fs::remove_all(root / "qelo_log", ec);
    fs::create_directories(elsewhere / "MMI_test");
    fs::create_directory_symlink(elsewhere, root / "qelo_log");

    micSealTestStartRecord(2);
    ASSERT_EQ(0, simcard_wait_reads(0, 0, 1, 5000));
    micSealTestStopRecord();
    EXPECT_TRUE(rel::valid_recording((elsewhere / "MMI_test" / "micsealtest.wav").string(), 2,
                                     48000));

    fs::remove(root / "qelo_log");
    fs::remove_all(elsewhere);
    rel::make_seal_folder();
}

// ---- a caller's recording path: ordinary, but never waiting --------------------

TEST_F(HostileFiles, CaptureToACallersFifoWithoutReaderIsRefusedAtOnce) {
    const TempDir dir;
    const std::string fifo = dir.file("rec.wav");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const wave_capture_config config{48000, 2, 0};
    int rc = 0;
    expect_returns_at_once([&] { rc = wave_capture_start(fifo.c_str(), 0, 0, &config); }, fifo);
    EXPECT_EQ(-EINVAL, rc);
    EXPECT_EQ(1u, log_count(log_e(kCaptureTag, "wave_capture_start: Unable to create file '" +
                                                   fifo + "'\n")));
    wave_capture_stop(0, 0);
}

struct CallersPath {
    const char *name;
    std::function<std::string(const TempDir &)> make;  // the path to record to
};

void PrintTo(const CallersPath &c, std::ostream *os) { *os << c.name; }

class CaptureToACallersPath : public HostileFiles,
                              public ::testing::WithParamInterface<CallersPath> {};

TEST_P(CaptureToACallersPath, KeepsOrdinarySemantics) {
    const TempDir dir;
    const std::string path = GetParam().make(dir);
    const wave_capture_config config{48000, 2, 0};
    ASSERT_EQ(0, wave_capture_start(path.c_str(), 0, 0, &config));
    ASSERT_EQ(0, simcard_wait_reads(0, 0, 1, 5000));
    wave_capture_stop(0, 0);
    EXPECT_EQ(0u, log_count(log_e(kCaptureTag, "wave_capture_start: Unable to create file '" +
                                                   path + "'\n")));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CaptureToACallersPath,
    ::testing::Values(CallersPath{"device", [](const TempDir &) { return std::string("/dev/null"); }},
                      CallersPath{"link_to_a_file",
                                  [](const TempDir &d) {
                                      const std::string link = d.file("link.wav");
                                      EXPECT_EQ(0, symlink(d.file("target.wav").c_str(),
                                                           link.c_str()));
                                      return link;
                                  }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a setFd region shorter than one buffer ------------------------------------

struct ShortRegion {
    const char *name;
    int64_t file_bytes;
    int64_t length;
    const char *line;  // logged once per pass
};

void PrintTo(const ShortRegion &r, std::ostream *os) { *os << r.name; }

// The worker's buffer: 4 periods of 1024 frames, 16-bit mono.
constexpr int64_t kWorkerBufferBytes = 4 * 1024 * 2;

class ShortSetFdRegion : public HostileFiles, public ::testing::WithParamInterface<ShortRegion> {};

TEST_P(ShortSetFdRegion, WaitsABufferBetweenPassesInsteadOfSpinning) {
    const ShortRegion &r = GetParam();
    const TempDir dir;
    const std::string path = dir.file("region.raw");
    ASSERT_TRUE(write_file(path, std::vector<uint8_t>(static_cast<size_t>(r.file_bytes))));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const LogLine pass = log_i(cmd::kTag, r.line);

    setFd(fd, 0, r.length);
    speakerTest("speaker_test");
    ASSERT_TRUE(log_wait_for(pass));
    speakerTest("false");
    // A pass lasts one buffer (85 ms): the stop, right after the first,
    // lets at most a few more through. A spinning worker logs thousands.
    EXPECT_LE(log_count(pass), 3u);
    EXPECT_EQ(0u, cmd::stream(0).writes);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, ShortSetFdRegion,
    ::testing::Values(ShortRegion{"file_ends_within_a_buffer", 4096 + 100, 1 << 20,
                                  "fseek num_read:100------------------"},
                      ShortRegion{"length_ends_within_a_buffer", 4096 + 4 * kWorkerBufferBytes,
                                  4096 + kWorkerBufferBytes / 2, "read end again-------------"}),
    [](const auto &info) { return std::string(info.param.name); });

// A pass that played buffers starts over at once: the stream's buffer is
// full then, and a pause of a buffer's duration at each loop of the file
// would let it run dry. In instant mode twenty passes take no time; with a
// pause in each they would take twenty buffers (1.7 s).
TEST_F(HostileFiles, AFileThatPlaysLoopsWithoutAPause) {
    const TempDir dir;
    const std::string path = dir.file("region.raw");
    ASSERT_TRUE(write_file(path, std::vector<uint8_t>(static_cast<size_t>(4096 + 2 * kWorkerBufferBytes))));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    setFd(fd, 0, 1 << 20);
    speakerTest("speaker_test");
    EXPECT_TRUE(log_wait_for(log_i(cmd::kTag, "fseek num_read:0------------------"), 20, 1000));
    speakerTest("false");
    EXPECT_GE(cmd::stream(0).writes, 40u);
    close(fd);
}

// ---- a recording that cannot be written ----------------------------------------

TEST_F(HostileFiles, FailedDataWriteIsLoggedAsAnErrorNamingTheFile) {
    const TempDir dir;
    const std::string path = dir.file("rec.wav");
    // Room for the header and one stereo buffer, and a little of the next.
    const rlim_t buffer_bytes = rel::kCaptureBufferFrames * 2 * 2;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    rlimit limited = before;
    limited.rlim_cur = 44 + buffer_bytes + 100;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));

    const wave_capture_config config{48000, 2, 0};
    ASSERT_EQ(0, wave_capture_start(path.c_str(), 0, 0, &config));
    ASSERT_TRUE(log_wait_for(log_d(kCaptureTag, "capture_samples_thread: exit")));
    wave_capture_stop(0, 0);
    setrlimit(RLIMIT_FSIZE, &before);

    EXPECT_EQ(1u, log_count(log_d(kCaptureTag, "capture_samples_thread: Error capturing sample")));
    EXPECT_EQ(1u, log_count(log_e(kCaptureTag, "capture_samples_thread: Unable to write '" + path +
                                                   "': " + std::strerror(EFBIG))));
    std::signal(SIGXFSZ, SIG_DFL);

    // Valid up to its last whole buffer.
    EXPECT_TRUE(wav_header_is(read_file(path), 2, 48000, 16, static_cast<uint32_t>(buffer_bytes)));
}

TEST_F(HostileFiles, FailedCloseIsLoggedAsAnErrorNamingTheFile) {
    const TempDir dir;
    const std::string path = dir.file("rec.wav");
    const wave_capture_config config{48000, 2, 0};
    ASSERT_EQ(0, wave_capture_start(path.c_str(), 0, 0, &config));
    ASSERT_EQ(0, simcard_wait_reads(0, 0, 1, 5000));
    g_fail_next_fclose = true;
    wave_capture_stop(0, 0);
    EXPECT_FALSE(g_fail_next_fclose) << "the stop closed no file";
    EXPECT_EQ(1u, log_count(log_e(kCaptureTag, "wave_capture_stop: Unable to close '" + path +
                                                   "': " + std::strerror(EIO))));
}

}  // namespace
