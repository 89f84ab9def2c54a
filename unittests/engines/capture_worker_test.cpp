// Capture worker and level meter: the peak fold, its take-and-clear, and the
// worker against the simulated card's capture device 0.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio_engineer_test.h"
#include "engines/capture_worker.h"
#include "simcard.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"
#include "support/sim_records.h"

namespace {

constexpr char kTag[] = "audio_engineer_test";
// An upper limit for waiting on the worker thread; a passing run goes on as soon as the reads have
// happened.
constexpr int kWaitMs = 10000;

const LogLine kCapturing = log_d(kTag, "Capturing sample: 2 ch, 44100 hz, 16 bit\n");
const LogLine kEnd = log_w(kTag, "capture end!!!");
// Two channels at 44100 Hz with 4 x 1024 frames, so one stream buffer is 4096 frames or 16384
// bytes.
const sim::StreamSettings kSettings{2, 44100, 1024, 4, PCM_FORMAT_S16_LE};

// Every getMaxAmplitude call logs this line with the value it returns, including 0.
LogLine peak_line(int value) {
    return log_d(kTag, "max amplitude since last call: " + std::to_string(value));
}

// How many "capture end!!!" lines were logged when a stream was last closed.
std::atomic<size_t> end_lines_at_close{0};
// Set together with end_lines_at_close by the pcm_close at the end of the file, which runs for
// every close in this executable.
std::atomic<unsigned> closes{0};

// ---- level meter -------------------------------------------------------------

class LevelMeter : public ::testing::Test {
protected:
    void SetUp() override {
        // The peak is a global that outlives a test, so a value left by an earlier one would hide
        // smaller peaks.
        mMaxAmplitude = 0;
        log_clear();
    }
};

// The sample -200 counts as 200 and beats 150. Taking the peak sets it back to 0, so a second take
// returns 0 and logs that too.
TEST_F(LevelMeter, PeakIsTheLargestMagnitudeAndTheTakeClearsIt) {
    const int16_t samples[] = {100, -200, 150};
    trackMaxAmplitude(samples, 3);

    EXPECT_EQ(200, getMaxAmplitude());
    EXPECT_EQ(0, getMaxAmplitude());
    const std::vector<LogLine> expected{peak_line(200), peak_line(0)};
    EXPECT_EQ(expected, log_lines());
}

struct FoldCase {
    const char *name;
    int16_t before;
    std::vector<int16_t> samples;
    // Passed to the meter as it is and allowed to differ from samples.size(): the cases use 0, -5
    // and 1 of 2 to show that the count alone decides what is read.
    int32_t count;
    int16_t after;
};

void PrintTo(const FoldCase &c, std::ostream *os) { *os << c.name; }

class LevelMeterFold : public LevelMeter, public ::testing::WithParamInterface<FoldCase> {};

// Folding only raises the peak and logs nothing; the log line belongs to getMaxAmplitude.
TEST_P(LevelMeterFold, RaisesThePeakOnlyAboveIt) {
    const FoldCase &c = GetParam();
    mMaxAmplitude = c.before;
    trackMaxAmplitude(c.samples.data(), c.count);
    EXPECT_EQ(c.after, mMaxAmplitude.load());
    EXPECT_TRUE(log_lines().empty());
}

// The magnitude of -32768 is 32768, which does not fit in 16 bits, so the expected peak is 32767.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelMeterFold,
    ::testing::Values(
        FoldCase{"CountZeroChangesNothing", 7, {30000}, 0, 7},
        FoldCase{"NegativeCountChangesNothing", 7, {30000}, -5, 7},
        FoldCase{"OnlyTheFirstCountSamples", 0, {5, -9000}, 1, 5},
        FoldCase{"HigherPeakStays", 300, {100, -200, 299}, 3, 300},
        FoldCase{"EqualMagnitudeChangesNothing", 300, {-300, 300}, 2, 300},
        FoldCase{"OneAboveRaises", 300, {-301}, 1, 301},
        // A full-scale negative sample is a real peak.
        FoldCase{"MostNegativeCountsAsFullScale", 0, {-32768}, 1, 32767},
        FoldCase{"MostNegativeBesideFullScale", 0, {32767, -32768, 1}, 3, 32767},
        FoldCase{"PositiveFullScale", 32766, {32767}, 1, 32767},
        FoldCase{"SilenceKeepsZero", 0, std::vector<int16_t>(4096, 0), 4096, 0},
        FoldCase{"RisingRampEndsAtItsTop", 0,
                 [] {
                     std::vector<int16_t> ramp(8192);
                     // The top value is 8191 * 3 = 24573, still inside the 16-bit range, so the
                     // ramp never wraps to a negative sample.
                     for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 3);
                     return ramp;
                 }(),
                 8192, 8191 * 3},
        FoldCase{"PeakLateInALongBuffer", 10,
                 [] {
                     // 8191 samples of magnitude 11 come first and the real peak is the very last
                     // of the 8192, so stopping early would give 11.
                     std::vector<int16_t> v(8191, -11);
                     v.push_back(-12345);
                     return v;
                 }(),
                 8192, 12345}),
    [](const ::testing::TestParamInfo<FoldCase> &info) { return std::string(info.param.name); });

class LevelMeterPeakPosition : public LevelMeter, public ::testing::WithParamInterface<int32_t> {};

// Every position of buffers of many lengths, the peak positive or negative,
// among samples of smaller magnitude of both signs.
TEST_P(LevelMeterPeakPosition, FindsThePeakWhereverItIs) {
    const int32_t count = GetParam();
    for (const int16_t peak : {int16_t{1000}, int16_t{-1000}, int16_t{-32768}}) {
        for (int32_t at = 0; at < count; ++at) {
            std::vector<int16_t> samples(static_cast<size_t>(count));
            // The other samples reach at most 999, one below the peak of 1000, so a skipped
            // position shows up as a wrong result.
            for (int32_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>((i % 2) ? -999 : 998);
            samples[at] = peak;
            // Without this reset the peak of the previous position would stay and hide a miss.
            mMaxAmplitude = 0;
            trackMaxAmplitude(samples.data(), count);
            ASSERT_EQ(peak == -32768 ? 32767 : 1000, mMaxAmplitude.load())
                << "peak " << peak << " at " << at << " of " << count;
        }
    }
}

// Lengths just below, at and above 4, 8, 32 and 64 check both whole blocks and leftover samples,
// should the fold work through several samples at a time.
INSTANTIATE_TEST_SUITE_P(Lengths, LevelMeterPeakPosition,
                         ::testing::Values(1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 63, 64, 65, 130,
                                           1027));

// The count of 100 claims samples that do not exist, so the meter has to test the pointer before
// it reads.
TEST_F(LevelMeter, NullBufferChangesNothing) {
    mMaxAmplitude = 9;
    trackMaxAmplitude(nullptr, 100);
    EXPECT_EQ(9, mMaxAmplitude.load());
}

// The second fold has 499 at most and leaves the 500 of the first. After the take the same samples
// give 499, since the peak starts from 0 again.
TEST_F(LevelMeter, FoldsAccumulateUntilTheTake) {
    const int16_t first[] = {-500, 20};
    const int16_t second[] = {400, -499};
    trackMaxAmplitude(first, 2);
    trackMaxAmplitude(second, 2);
    EXPECT_EQ(500, getMaxAmplitude());
    trackMaxAmplitude(second, 2);
    EXPECT_EQ(499, getMaxAmplitude());
}

// ---- capture worker ------------------------------------------------------------

class CaptureWorker : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        mMaxAmplitude = 0;
        // The worker reads only while this flag is set and never clears it itself, so each test
        // starts from a known state and sets it when reads are wanted.
        capture_running = false;
        // The card is found once per process; its lookup line is not the
        // worker's.
        ASSERT_EQ(0, get_snd_card_num());
        log_clear();
    }

    // Stereo frames of the capture source: left and right given separately.
    void feed(const std::vector<int16_t> &left, const std::vector<int16_t> &right) {
        // The loop indexes both sides by the length of the left one, so a shorter right side would
        // be read past its end.
        ASSERT_EQ(left.size(), right.size());
        std::vector<int16_t> frames;
        for (size_t i = 0; i < left.size(); ++i) {
            frames.push_back(left[i]);
            frames.push_back(right[i]);
        }
        // The length is given in frames, not samples: {10, -20} and {-100, 200} become 10, -100,
        // -20, 200, which is 2 frames of 2 channels.
        ASSERT_EQ(0, simcard_source_samples(0, 0, frames.data(), left.size(), 2));
    }
};

// The worker function is called directly on the test's thread. It opens the stream and logs its
// start line before it looks at the flag, so a clear flag still gives both lines and a closed
// stream, but no read.
TEST_F(CaptureWorker, StartedWithTheFlagClearOpensLogsAndReadsNothing) {
    capture_sample(nullptr);

    ASSERT_EQ(1u, simcard_stream_count());
    const simcard_stream s = sim::stream(0);
    EXPECT_EQ(0, s.card);
    EXPECT_EQ(0u, s.device);
    EXPECT_EQ(static_cast<unsigned>(PCM_IN), s.flags);
    EXPECT_TRUE(sim::has_settings(s.config, kSettings));
    EXPECT_TRUE(sim::has_default_thresholds(s));
    EXPECT_TRUE(s.ready);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(0u, s.reads);
    const std::vector<LogLine> expected{kCapturing, kEnd};
    EXPECT_EQ(expected, log_lines());
}

struct ChannelCase {
    const char *name;
    std::vector<int16_t> left;
    std::vector<int16_t> right;
    int16_t peak;
};

void PrintTo(const ChannelCase &c, std::ostream *os) { *os << c.name; }

class CaptureWorkerChannels : public CaptureWorker,
                              public ::testing::WithParamInterface<ChannelCase> {};

// A failing read after two whole buffers ends the run: the worker reads
// 2 x 4096 frames and logs nothing but its two lines.
TEST_P(CaptureWorkerChannels, FoldsBothChannelsOfEveryBuffer) {
    const ChannelCase &c = GetParam();
    feed(c.left, c.right);
    // Two reads succeed and the third fails, which ends the loop without another thread having to
    // clear the flag.
    simcard_fail_read_after(0, 0, 2);
    capture_running = true;
    capture_sample(nullptr);

    const simcard_stream s = sim::stream(0);
    EXPECT_EQ(2u, s.reads);
    // 2 reads x 4096 frames x 2 channels x 2 bytes = 32768 bytes.
    EXPECT_EQ(2u * 4096 * 2 * 2, s.bytes_read);
    // The peak is loaded directly because getMaxAmplitude would clear it and add a log line to the
    // list compared below.
    EXPECT_EQ(c.peak, mMaxAmplitude.load());
    const std::vector<LogLine> expected{kCapturing, kEnd};
    EXPECT_EQ(expected, log_lines());
    // The worker never clears its run flag.
    EXPECT_TRUE(capture_running);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureWorkerChannels,
    ::testing::Values(ChannelCase{"PeakOnTheLeft", {10, -23456, 7}, {-100, 200, 300}, 23456},
                      ChannelCase{"PeakOnTheRight", {10, -20, 7}, {-100, 200, 31000}, 31000},
                      ChannelCase{"MostNegativeOnTheRight", {1, 2, 3}, {0, -32768, 0}, 32767},
                      ChannelCase{"Silence", {0, 0}, {0, 0}, 0}),
    [](const ::testing::TestParamInfo<ChannelCase> &info) {
        return std::string(info.param.name);
    });

// The source's first 4096 frames (one stream buffer) peak at 1000, the next
// 4096 at 2000: the peak follows the buffers read.
class CaptureWorkerBuffers : public CaptureWorker,
                             public ::testing::WithParamInterface<std::pair<int, int>> {};

// The pair holds the number of good reads and the expected peak. Frame 17 is in the first buffer
// and frame 4096 + 5 in the second, so one read gives 1000 and two give 2000; a third keeps the
// 2000.
TEST_P(CaptureWorkerBuffers, PeakCoversEveryBufferRead) {
    std::vector<int16_t> left(8192, 0), right(8192, 0);
    left[17] = -1000;
    right[4096 + 5] = 2000;
    feed(left, right);
    simcard_fail_read_after(0, 0, GetParam().first);
    capture_running = true;
    capture_sample(nullptr);
    EXPECT_EQ(GetParam().second, getMaxAmplitude());
}

INSTANTIATE_TEST_SUITE_P(Reads, CaptureWorkerBuffers,
                         ::testing::Values(std::pair{1, 1000}, std::pair{2, 2000},
                                           std::pair{3, 2000}));

// The loudest sample fed is 300, so 5000 can only be the value from before the worker started.
TEST_F(CaptureWorker, NewWorkerDoesNotResetThePeak) {
    mMaxAmplitude = 5000;
    feed({100, 200}, {-300, 0});
    simcard_fail_read_after(0, 0, 3);
    capture_running = true;
    capture_sample(nullptr);
    EXPECT_EQ(5000, getMaxAmplitude());
}

using CaptureWorkerThreads = CaptureWorker;

TEST_F(CaptureWorkerThreads, RunsUntilTheFlagIsClearedAndThePollSeesThePeak) {
    feed({0, 1234, 0}, {0, 0, -4321});
    capture_running = true;
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, capture_sample, nullptr));
    // The worker folds each buffer before it reads the next one, so by the third read the first
    // buffer, which holds -4321, is already in the peak.
    ASSERT_EQ(0, simcard_wait_reads(0, 0, 3, kWaitMs));
    EXPECT_EQ(4321, getMaxAmplitude());
    capture_running = false;
    // The join makes sure the last log line and the close have happened before they are checked.
    ASSERT_EQ(0, pthread_join(thread, nullptr));

    EXPECT_TRUE(sim::stream(0).closed);
    EXPECT_EQ(kEnd, log_lines().back());
    EXPECT_EQ(1u, log_count(kEnd));
}

TEST_F(CaptureWorker, ClosesTheStreamAfterItsLastLine) {
    simcard_fail_read_after(0, 0, 1);
    capture_running = true;
    // Cleared right before the run, so that only the worker's own close is counted.
    closes = 0;
    capture_sample(nullptr);

    ASSERT_EQ(1u, closes.load());
    // The close hook counts the end lines logged so far: 1 means the line came before the close,
    // and the other order would give 0.
    EXPECT_EQ(1u, end_lines_at_close.load());
}

TEST_F(CaptureWorker, StreamThatCannotOpenEndsTheWorker) {
    // With capture device 0 taken away the open yields a stream that is not ready. The worker
    // still has to close it, and it logs only the open error, without its start and end lines.
    ASSERT_EQ(0, simcard_set_pcm_present(0, 0, 1, 0));
    capture_running = true;
    capture_sample(nullptr);

    ASSERT_EQ(1u, simcard_stream_count());
    EXPECT_FALSE(sim::stream(0).ready);
    EXPECT_TRUE(sim::stream(0).closed);

    // The same open, made here, gives the error text the worker reports.
    const std::string error = sim::open_error(0, PCM_IN, kSettings);
    // An empty text would make the comparison below pass without showing any reason for the
    // failure.
    EXPECT_FALSE(error.empty());
    const std::vector<LogLine> expected{log_e(kTag, "Unable to open PCM device (" + error + ")\n")};
    EXPECT_EQ(expected, log_lines());
    EXPECT_TRUE(capture_running);
}

// A plain TEST, because the fixture's SetUp requires card 0 to be found. The card is removed
// before the worker looks it up, so the worker stops before any open and logs no end line.
TEST(CaptureWorkerNoCard, EndsWithoutOpeningAStream) {
    simcard_reset();
    ASSERT_EQ(0, simcard_set_card(0, nullptr));
    log_clear();
    capture_running = true;
    capture_sample(nullptr);

    EXPECT_EQ(0u, simcard_stream_count());
    // Lines are counted here instead of comparing the whole log, because the card lookup logs a
    // line of its own.
    EXPECT_EQ(1u, log_count(log_e(kTag, "Unable to find sound card number")));
    EXPECT_EQ(0u, log_count(kEnd));
    // The worker leaves the flag set, and no fixture is there to clear it for whatever runs next.
    capture_running = false;
}

}  // namespace

// Forwards to the simulated card's pcm_close after noting the worker's lines.
extern "C" int pcm_close(pcm *stream) {
    // Counted before the call is passed on, so the number reflects what the worker had logged at
    // the moment it asked for the close.
    end_lines_at_close = log_count(kEnd);
    ++closes;
    using Close = int (*)(pcm *);
    // RTLD_NEXT finds the next pcm_close after this one in the search order. A plain call by name
    // would come back here and recurse without end.
    static const Close next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "pcm_close"));
    return next(stream);
}
