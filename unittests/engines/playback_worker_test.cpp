// Playback worker against the simulated card: stream set-up, the tone's
// bytes, the file mode's byte ranges and loops, and how the worker ends.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "engines/playback_worker.h"
#include "simcard.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"
#include "support/sim_records.h"
#include "support/tone_reference.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tone_reference::le_bytes;
using tone_reference::RefTone;

constexpr char kTag[] = "audio_engineer_test";
constexpr size_t kBufferBytes = 4 * 1024 * 2;  // 4 periods of 1024 mono S16 frames
constexpr size_t kSamples = kBufferBytes / 2;
constexpr int kWaitMs = 10000;

const LogLine kPlaying = log_i(kTag, "Playing sample: 1 ch, 48000 hz, 16 bit 8192 size\n");
const LogLine kBlock = log_i(kTag, "playing");
const LogLine kWriteError = log_e(kTag, "Error playing sample\n");
const LogLine kClose = log_w(kTag, "pcm close!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
const LogLine kReadEndAgain = log_i(kTag, "read end again-------------");
const sim::StreamSettings kSettings{1, 48000, 1024, 4, PCM_FORMAT_S16_LE};

LogLine short_read(long long n) {
    return log_i(kTag, "fseek num_read:" + std::to_string(n) + "------------------");
}

// The worker's tone: block 0 (the START block) is never played; blocks 1, 2,
// ... are CONTINUE blocks generated into a cleared buffer.
Bytes tone_blocks(size_t first, size_t count) {
    RefTone ref;
    ref.set(48000, 1000, 0.2f);
    std::vector<int16_t> block(kSamples, 0);
    ref.samples(block, WAVE_CMD_START);
    Bytes out;
    for (size_t i = 1; i < first + count; ++i) {
        std::fill(block.begin(), block.end(), 0);
        ref.samples(block, WAVE_CMD_CONTINUE);
        if (i >= first) {
            const Bytes b = le_bytes(block);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    return out;
}

std::vector<LogLine> worker_lines() { return log_lines_with_tag(kTag); }

// While one lives, pcm_write neither reaches the simulated card nor costs its
// per-sample work: the first `accept` writes succeed, later ones fail. For
// runs of hundreds of thousands of buffers.
class CountingSink {
public:
    explicit CountingSink(unsigned accept) {
        accept_ = accept;
        writes_ = 0;
        active_ = true;
    }
    ~CountingSink() { active_ = false; }
    unsigned writes() const { return writes_; }

    static bool active() { return active_; }
    static int write() {
        if (writes_ >= accept_) return -1;
        ++writes_;
        return 0;
    }

private:
    static inline std::atomic<bool> active_{false};
    static inline std::atomic<unsigned> accept_{0};
    static inline std::atomic<unsigned> writes_{0};
};

// While one lives, every pcm_close records what the worker had done by then:
// the run flag's value and how many "pcm close" lines were logged.
class CloseProbe {
public:
    CloseProbe() {
        closes_ = 0;
        active_ = true;
    }
    ~CloseProbe() { active_ = false; }
    unsigned closes() const { return closes_; }
    bool flag_at_close() const { return flag_at_close_; }
    size_t close_lines_at_close() const { return close_lines_at_close_; }

    static void closing() {
        if (!active_) return;
        ++closes_;
        flag_at_close_ = playback_running.load();
        close_lines_at_close_ = log_count(kClose);
    }

private:
    static inline std::atomic<bool> active_{false};
    static inline std::atomic<unsigned> closes_{0};
    static inline std::atomic<bool> flag_at_close_{false};
    static inline std::atomic<size_t> close_lines_at_close_{0};
};

// Pseudo-random bytes: no two buffer-sized windows of them are alike.
Bytes pattern(size_t size) {
    Bytes out(size);
    uint32_t x = 12345;
    for (auto &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return out;
}

class PlaybackWorker : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        mFd = -1;
        mOffset = 0;
        mLength = 0;
        useTonegGenerator = false;
        playback_running = false;
        // The card is found once per process; its lookup line is not the
        // worker's.
        ASSERT_EQ(0, get_snd_card_num());
        log_clear();
    }
    void TearDown() override {
        if (running_) stop();
        for (int fd : fds_) close(fd);
        SimTest::TearDown();
    }

    // A file holding `bytes`, opened with `flags`; closed after the test.
    int file_with(const Bytes &bytes, int flags = O_RDONLY) {
        const std::string path = dir_.file("region" + std::to_string(fds_.size()));
        EXPECT_TRUE(write_file(path, bytes));
        const int opened = open(path.c_str(), flags);
        EXPECT_GE(opened, 0);
        fds_.push_back(opened);
        return opened;
    }

    // setFd, with its own log line dropped.
    void request_file(int fd, int64_t offset, int64_t length) {
        setFd(fd, offset, length);
        log_clear();
    }

    void start() {
        playback_running = true;
        ASSERT_EQ(0, pthread_create(&thread_, nullptr, play_sample, nullptr));
        running_ = true;
    }
    void stop() {
        playback_running = false;
        pthread_join(thread_, nullptr);
        running_ = false;
    }

    pthread_t thread_{};
    bool running_ = false;
    std::vector<int> fds_;
    TempDir dir_;
};

// ---- tone mode ---------------------------------------------------------------

TEST_F(PlaybackWorker, OpensPlaybackDeviceZeroMono48kHzWithFourPeriods) {
    play_sample(nullptr);

    ASSERT_EQ(1u, simcard_stream_count());
    const simcard_stream s = sim::stream(0);
    EXPECT_EQ(0, s.card);
    EXPECT_EQ(0u, s.device);
    EXPECT_EQ(static_cast<unsigned>(PCM_OUT), s.flags);
    EXPECT_TRUE(sim::has_settings(s.config, kSettings));
    EXPECT_TRUE(sim::has_default_thresholds(s));
    EXPECT_TRUE(s.ready);
    EXPECT_TRUE(s.closed);
}

TEST_F(PlaybackWorker, WritesOneBlockWhenTheFlagIsAlreadyClear) {
    play_sample(nullptr);

    const simcard_stream s = sim::stream(0);
    EXPECT_EQ(1u, s.writes);
    EXPECT_EQ(tone_blocks(1, 1), sim::stream_bytes(0));
    const std::vector<LogLine> expected{kPlaying, kBlock, kClose};
    EXPECT_EQ(expected, worker_lines());
    EXPECT_EQ(std::vector<LogLine>{log_e("tone_generator",
                                         "WaveGenerator init, mA1_Q14: 32487, mS2_0: -4176, "
                                         "mAmplitude_Q15: 6710")},
              log_lines_with_tag("tone_generator"));
    EXPECT_FALSE(playback_running);
}

TEST_F(PlaybackWorker, ToneIsTheGeneratorsFromItsSecondBlockInWholeBuffers) {
    simcard_fail_write_after(0, 0, 5);
    playback_running = true;
    play_sample(nullptr);

    const simcard_stream s = sim::stream(0);
    EXPECT_EQ(5u, s.writes);
    EXPECT_EQ(5 * kBufferBytes, s.bytes_written);
    EXPECT_EQ(tone_blocks(1, 5), sim::stream_bytes(0));
    std::vector<LogLine> expected{kPlaying};
    expected.insert(expected.end(), 6, kBlock);
    expected.push_back(kWriteError);
    expected.push_back(kClose);
    EXPECT_EQ(expected, worker_lines());
    EXPECT_FALSE(playback_running);
}

using PlaybackWorkerThreads = PlaybackWorker;

TEST_F(PlaybackWorkerThreads, ToneRunsUntilTheFlagIsCleared) {
    start();
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 3, kWaitMs));
    stop();

    const simcard_stream s = sim::stream(0);
    ASSERT_GE(s.writes, 3u);
    EXPECT_EQ(s.writes * kBufferBytes, s.bytes_written);
    EXPECT_TRUE(s.closed);
    const Bytes data = sim::stream_bytes(0);
    ASSERT_EQ(0u, data.size() % kBufferBytes);
    EXPECT_EQ(tone_blocks(1, data.size() / kBufferBytes), data);
    EXPECT_EQ(s.writes, log_count(kBlock));
    EXPECT_EQ(kClose, worker_lines().back());
    EXPECT_EQ(0u, log_count(kWriteError));
}

TEST_F(PlaybackWorker, ToneRunEndsWithAnUnplayedFadeOutBlock) {
    play_sample(nullptr);

    // The generator goes on from the state the worker left: START, one
    // played CONTINUE block, then the fade-out over one buffer.
    RefTone ref;
    ref.set(48000, 1000, 0.2f);
    std::vector<int16_t> block(kSamples, 0);
    ref.samples(block, WAVE_CMD_START);
    ref.samples(block, WAVE_CMD_CONTINUE);
    ref.samples(block, WAVE_CMD_STOP);
    std::vector<int16_t> expected(kSamples, 0);
    ref.samples(expected, WAVE_CMD_CONTINUE);

    std::vector<int16_t> after(kSamples, 0);
    getWaveSamples(after.data(), static_cast<uint32_t>(after.size()), WAVE_CMD_CONTINUE);
    EXPECT_EQ(expected, after);
    EXPECT_EQ(1u, sim::stream(0).writes);
}

// The stream is closed after the last line, and the flag is cleared only after
// the stream is closed.
TEST_F(PlaybackWorker, ClearsTheFlagOnlyAfterClosingTheStream) {
    simcard_fail_write_after(0, 0, 2);
    playback_running = true;
    {
        CloseProbe probe;
        play_sample(nullptr);
        ASSERT_EQ(1u, probe.closes());
        EXPECT_TRUE(probe.flag_at_close());
        EXPECT_EQ(1u, probe.close_lines_at_close());
    }
    EXPECT_EQ(kClose, worker_lines().back());
    EXPECT_FALSE(playback_running);
}

TEST_F(PlaybackWorker, StreamThatCannotOpenIsClosedBeforeTheFlagIsCleared) {
    ASSERT_EQ(0, simcard_set_pcm_present(0, 0, 0, 0));
    playback_running = true;
    {
        CloseProbe probe;
        play_sample(nullptr);
        ASSERT_EQ(1u, probe.closes());
        EXPECT_TRUE(probe.flag_at_close());
    }
    EXPECT_FALSE(playback_running);
}

TEST_F(PlaybackWorker, FirstWriteFailingEndsTheWorkerWithTheFlagCleared) {
    simcard_fail_write_after(0, 0, 0);
    playback_running = true;
    play_sample(nullptr);

    EXPECT_EQ(0u, sim::stream(0).writes);
    const std::vector<LogLine> expected{kPlaying, kBlock, kWriteError, kClose};
    EXPECT_EQ(expected, worker_lines());
    EXPECT_FALSE(playback_running);
}

TEST_F(PlaybackWorker, StreamThatCannotOpenEndsTheWorkerWithTheFlagCleared) {
    ASSERT_EQ(0, simcard_set_pcm_present(0, 0, 0, 0));
    playback_running = true;
    play_sample(nullptr);

    ASSERT_EQ(1u, simcard_stream_count());
    EXPECT_FALSE(sim::stream(0).ready);
    EXPECT_TRUE(sim::stream(0).closed);
    EXPECT_FALSE(playback_running);

    // The same open, made here, gives the error text the worker reports.
    const std::string error = sim::open_error(0, PCM_OUT, kSettings);
    EXPECT_FALSE(error.empty());
    const std::vector<LogLine> expected{
        log_e(kTag, "Unable to open PCM device 0 (" + error + ")\n")};
    EXPECT_EQ(expected, worker_lines());
}

TEST(PlaybackWorkerNoCard, EndsWithTheFlagStillSet) {
    simcard_reset();
    ASSERT_EQ(0, simcard_set_card(0, nullptr));
    log_clear();
    playback_running = true;
    play_sample(nullptr);

    EXPECT_EQ(0u, simcard_stream_count());
    EXPECT_EQ(1u, log_count(log_e(kTag, "Unable to find sound card number")));
    EXPECT_EQ(0u, log_count(kPlaying));
    EXPECT_TRUE(playback_running);
    playback_running = false;
}

// ---- setFd -----------------------------------------------------------------

TEST_F(PlaybackWorker, SetFdStoresTheRegionAndRequestsTheFile) {
    setFd(7, 5000000000LL, -3);

    EXPECT_EQ(7, mFd);
    EXPECT_EQ(5000000000LL, mOffset);
    EXPECT_EQ(-3, mLength);
    EXPECT_TRUE(useTonegGenerator);
    const std::vector<LogLine> expected{
        log_i(kTag, "setFd:7 offset:5000000000 length:-3")};
    EXPECT_EQ(expected, log_lines());
}

TEST_F(PlaybackWorker, NegativeDescriptorPlaysTheToneAndKeepsTheRequest) {
    setFd(-1, 0, 1 << 20);
    play_sample(nullptr);

    EXPECT_EQ(tone_blocks(1, 1), sim::stream_bytes(0));
    EXPECT_TRUE(useTonegGenerator);
}

// ---- file mode --------------------------------------------------------------

// What the worker does on one pass of file mode.
struct Pass {
    enum Kind { kWrite, kShortRead, kPastLength } kind;
    int64_t position;  // of the read
    int64_t count;     // bytes the read returned
};

// File mode as the worker must play it: read one buffer at a time from offset + 4096;
// a short read, or fewer than 4096 bytes of `length` left after the buffer,
// goes back to offset + 4096 without writing.
std::vector<Pass> file_passes(int64_t file_size, int64_t offset, int64_t length,
                              size_t passes) {
    const int64_t buffer = static_cast<int64_t>(kBufferBytes);
    const int64_t start = offset + 4096;
    int64_t position = start;
    int64_t played = 0;
    std::vector<Pass> out;
    while (out.size() < passes) {
        const int64_t got = std::min(buffer, std::max<int64_t>(0, file_size - position));
        if (got < buffer) {
            out.push_back({Pass::kShortRead, position, got});
            position = start;
            played = 0;
            continue;
        }
        played += got;
        if (length - played < 4096) {
            out.push_back({Pass::kPastLength, position, got});
            position = start;
            played = 0;
            continue;
        }
        out.push_back({Pass::kWrite, position, got});
        position += got;
    }
    return out;
}

struct FileCase {
    const char *name;
    int64_t file_size;
    int64_t offset;
    int64_t length;
    int writes;  // successful writes before the write fault ends the run
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class PlaybackFileMode : public PlaybackWorker,
                         public ::testing::WithParamInterface<FileCase> {};

TEST_P(PlaybackFileMode, PlaysTheRightByteRangesAndLoops) {
    const FileCase &c = GetParam();
    const Bytes file = pattern(static_cast<size_t>(c.file_size));
    request_file(file_with(file), c.offset, c.length);
    simcard_fail_write_after(0, 0, c.writes);
    playback_running = true;
    play_sample(nullptr);

    // Passes up to the write attempt that fails.
    std::vector<Pass> passes;
    int attempts = 0;
    for (const Pass &p : file_passes(c.file_size, c.offset, c.length, 1000)) {
        passes.push_back(p);
        if (p.kind == Pass::kWrite && ++attempts == c.writes + 1) break;
    }
    ASSERT_EQ(c.writes + 1, attempts) << "the case never writes often enough";

    Bytes expected_data;
    std::vector<LogLine> expected_log{kPlaying};
    for (const Pass &p : passes) {
        if (p.kind == Pass::kShortRead) expected_log.push_back(short_read(p.count));
        if (p.kind == Pass::kPastLength) expected_log.push_back(kReadEndAgain);
        if (p.kind == Pass::kWrite && &p != &passes.back()) {
            expected_data.insert(expected_data.end(), file.begin() + p.position,
                                 file.begin() + p.position + p.count);
        }
    }
    expected_log.push_back(kWriteError);
    expected_log.push_back(kClose);

    EXPECT_EQ(static_cast<unsigned>(c.writes), sim::stream(0).writes);
    EXPECT_EQ(expected_data, sim::stream_bytes(0));
    EXPECT_EQ(expected_log, worker_lines());
    EXPECT_FALSE(useTonegGenerator);
    EXPECT_FALSE(playback_running);
}

constexpr int64_t kBuf = static_cast<int64_t>(kBufferBytes);

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackFileMode,
    ::testing::Values(
        // 3.5 buffers after the start point: three writes, then a short read
        // of half a buffer and back to the start.
        FileCase{"LoopsAtTheEndOfTheFile", 4096 + 3 * kBuf + kBuf / 2, 0, int64_t{1} << 40, 7},
        FileCase{"StartsAtOffsetPlus4096", 1000 + 4096 + 5 * kBuf + 10, 1000, int64_t{1} << 40, 8},
        // Two buffers fit the length with 5000 bytes to spare; the third
        // leaves less than 4096 and goes back.
        FileCase{"LoopsAtTheLength", 100 + 4096 + 10 * kBuf, 100, 4096 + 2 * kBuf + 5000, 5},
        // Exactly one buffer plus 4096: written buffers and the length test
        // alternate.
        FileCase{"LengthOfOneBufferPlus4096Alternates", 4096 + 4 * kBuf, 0, kBuf + 4096, 3},
        // An exact end of file: the read after the last buffer returns 0.
        FileCase{"ReadAtTheEndOfFileReturnsNothing", 4096 + 2 * kBuf, 0, int64_t{1} << 40, 4}),
    [](const ::testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

TEST_F(PlaybackWorkerThreads, FileModeRunsUntilTheFlagIsCleared) {
    const Bytes file = pattern(4096 + 3 * kBufferBytes);
    request_file(file_with(file), 0, int64_t{1} << 40);
    start();
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 7, kWaitMs));
    stop();

    const Bytes data = sim::stream_bytes(0);
    ASSERT_GE(data.size(), 7 * kBufferBytes);
    ASSERT_EQ(0u, data.size() % kBufferBytes);
    // Buffers 1-3 of the file after its first 4096 bytes, over and over.
    for (size_t i = 0; i < data.size() / kBufferBytes; ++i) {
        const size_t from = 4096 + (i % 3) * kBufferBytes;
        ASSERT_TRUE(std::equal(data.begin() + i * kBufferBytes,
                               data.begin() + (i + 1) * kBufferBytes, file.begin() + from))
            << "buffer " << i;
    }
    EXPECT_EQ(kClose, worker_lines().back());
}

TEST_F(PlaybackWorkerThreads, FileShorterThanOneBufferLogsEveryPassAndWritesNothing) {
    request_file(file_with(pattern(500 + 4096 + 100)), 500, int64_t{1} << 40);
    start();
    ASSERT_TRUE(log_wait_for(short_read(100), 3, kWaitMs));
    stop();

    EXPECT_EQ(0u, sim::stream(0).writes);
    EXPECT_EQ(kClose, worker_lines().back());
}

TEST_F(PlaybackWorker, FileEndingBeforeTheStartPointReadsNothing) {
    request_file(file_with(pattern(3000)), 0, int64_t{1} << 40);
    play_sample(nullptr);

    EXPECT_EQ(0u, sim::stream(0).writes);
    const std::vector<LogLine> expected{kPlaying, short_read(0), kClose};
    EXPECT_EQ(expected, worker_lines());
}

TEST_F(PlaybackWorkerThreads, LengthBelowOneBufferPlus4096LogsEveryPassAndWritesNothing) {
    request_file(file_with(pattern(4096 + 4 * kBufferBytes)), 0, kBufferBytes + 4095);
    start();
    ASSERT_TRUE(log_wait_for(kReadEndAgain, 3, kWaitMs));
    stop();

    EXPECT_EQ(0u, sim::stream(0).writes);
    EXPECT_EQ(0u, log_count(short_read(0)));
    EXPECT_EQ(kClose, worker_lines().back());
}

TEST_F(PlaybackWorker, SecondRunWithoutSetFdPlaysTheTone) {
    const Bytes file = pattern(4096 + 2 * kBufferBytes);
    request_file(file_with(file), 0, int64_t{1} << 40);
    play_sample(nullptr);
    play_sample(nullptr);

    ASSERT_EQ(2u, simcard_stream_count());
    EXPECT_EQ(Bytes(file.begin() + 4096, file.begin() + 4096 + kBufferBytes),
              sim::stream_bytes(0));
    EXPECT_EQ(tone_blocks(1, 1), sim::stream_bytes(1));
    EXPECT_FALSE(useTonegGenerator);
}

TEST_F(PlaybackWorker, FailedReadLogsTheErrorAndEndsTheWorker) {
    const int fd = file_with(pattern(4096 + 2 * kBufferBytes), O_WRONLY);
    request_file(fd, 0, int64_t{1} << 40);
    playback_running = true;
    play_sample(nullptr);

    EXPECT_EQ(0u, sim::stream(0).writes);
    const std::vector<LogLine> expected{
        kPlaying,
        log_e(kTag, "read error en:" + std::to_string(EBADF) + " fd:" + std::to_string(fd)),
        kClose};
    EXPECT_EQ(expected, worker_lines());
    EXPECT_FALSE(playback_running);
}

// The bytes played are counted in 64 bits: a length a little above 2 GiB
// still ends the pass at the right buffer. /dev/zero gives full reads for
// ever, and the counting sink takes the 2^18 writes this needs.
TEST_F(PlaybackWorker, LengthAbove2GiBEndsThePassAtTheRightBuffer) {
    const int64_t buffers = (int64_t{1} << 31) / kBuf + 1;  // played passes 2^31
    const int fd = open("/dev/zero", O_RDONLY);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    request_file(fd, 0, 4096 + buffers * kBuf);

    CountingSink sink(static_cast<unsigned>(buffers));
    playback_running = true;
    play_sample(nullptr);

    EXPECT_EQ(static_cast<unsigned>(buffers), sink.writes());
    const std::vector<LogLine> expected{kPlaying, kReadEndAgain, kWriteError, kClose};
    EXPECT_EQ(expected, worker_lines());
}

}  // namespace

// The test executable's pcm_write takes precedence over the simulated card's
// for the library's objects; it forwards there unless a CountingSink lives.
extern "C" int pcm_write(pcm *stream, const void *data, unsigned int count) {
    if (CountingSink::active()) return CountingSink::write();
    using Write = int (*)(pcm *, const void *, unsigned int);
    static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "pcm_write"));
    return next(stream, data, count);
}

// Forwards to the simulated card's pcm_close, letting a CloseProbe look first.
extern "C" int pcm_close(pcm *stream) {
    CloseProbe::closing();
    using Close = int (*)(pcm *);
    static const Close next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "pcm_close"));
    return next(stream);
}
