// A front end that calls the test commands from more than one thread (a
// stop pressed on a UI thread while a start runs on another): each command
// takes its turn, a worker is joined exactly once (its stop returns even
// when the file it plays stays silent), and once the calls have returned
// the routes are on exactly while their test runs. The races are
// made to happen where they hurt through gates in the stream calls and in
// the worker's creation; a seeded stress runs them at random offsets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tinyalsa/asoundlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "engines/capture_worker.h"
#include "engines/playback_worker.h"
#include "support/reliability_support.h"
#include "routing/route_switch.h"
#include "support/command_fixture.h"
#include "support/files.h"
#include "support/racer.h"
#include "support/spk_wav.h"
#include "commands/storage_paths.h"

namespace {

Gate g_write_gate;
Gate g_close_gate;
std::atomic<int> g_params_queries{0};

}  // namespace

extern "C" {
int __real_pcm_write(struct pcm *pcm, const void *data, unsigned int count);
int __real_pcm_close(struct pcm *pcm);
struct pcm_params *__real_pcm_params_get(unsigned int card, unsigned int device,
                                         unsigned int flags);

int __wrap_pcm_write(struct pcm *pcm, const void *data, unsigned int count) {
    g_write_gate.pass();
    return __real_pcm_write(pcm, data, count);
}
int __wrap_pcm_close(struct pcm *pcm) {
    g_close_gate.pass();
    return __real_pcm_close(pcm);
}
struct pcm_params *__wrap_pcm_params_get(unsigned int card, unsigned int device,
                                         unsigned int flags) {
    g_params_queries.fetch_add(1);
    return __real_pcm_params_get(card, device, flags);
}
}

namespace {

// spk.wav: one buffer of the ultrasound receiver (2 periods of 2048 frames).
constexpr uint32_t kSpkFrames = 2 * 2048;

// One test of the library as a front end drives it: its start and stop
// values, the route table row its start switches on, and what runs while it
// is on (threads of the library, streams open).
struct Case {
    const char *name;
    void (*start)();
    void (*stop)();
    int row;
    int threads;
    int streams;  // -1: the stream may already have ended by itself
};

void PrintTo(const Case &t, std::ostream *os) { *os << t.name; }

const Case kEcho{"echo", [] { echoTest("main"); }, [] { echoTest("false"); }, 0, 0, 2};
const Case kMic{"single_mic", [] { micTest("main"); }, [] { micTest("false"); }, 16, 1, 1};
const Case kReceiver{"receiver", [] { receiverTest("receiver_test_handset"); },
                     [] { receiverTest("false"); }, 21, 1, 1};
const Case kSpeaker{"speaker", [] { speakerTest("speaker_test"); }, [] { speakerTest("false"); },
                    23, 1, 1};
const Case kUltraReceiver{"ultrasound_receiver",
                          [] { receiverTest("ultraReceiverplaybackTest=true"); },
                          [] { receiverTest("ultraReceiverplaybackTest=false"); }, 19, 1, -1};
const Case kUltraMic{"ultrasound_mic", [] { micTest("ultraMicRecordTest=true"); },
                     [] { micTest("ultraMicRecordTest=false"); }, 20, 1, 1};
const Case kSeal{"seal", [] { micTest("MicSealTest=DualMic"); }, [] { micTest("MicSealTest=false"); },
                 25, 1, 1};

class FrontEndThreads : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        g_write_gate.open();
        g_close_gate.open();
        g_params_queries = 0;
        fds_before_ = open_fd_count();
        rel::make_seal_folder();
        write_spk_wav(kSpkFrames);
    }
    void TearDown() override {
        g_write_gate.open();
        g_close_gate.open();
        release_pthread_create();
        EXPECT_EQ(0, threads_joined_twice()) << "a thread was joined twice";
        CommandTest::TearDown();
        rel::expect_nothing_left(fds_before_);
    }
    int fds_before_ = 0;
};

// Once every call has returned: either the test is off (no route, nothing
// running, nothing open) or it is on with what it runs.
::testing::AssertionResult consistent(const Case &t) {
    const int unjoined = threads_created() - threads_joined();
    if (threads_joined_twice() != 0)
        return ::testing::AssertionFailure() << threads_joined_twice() << " threads joined twice";
    if (current_id == -1) {
        if (unjoined != 0)
            return ::testing::AssertionFailure() << "off, but " << unjoined << " threads unjoined";
        if (simcard_wait_idle(5000) != 0)
            return ::testing::AssertionFailure() << "off, but " << simcard_open_pcms()
                                                 << " streams open";
        return ::testing::AssertionSuccess();
    }
    if (current_id != t.row)
        return ::testing::AssertionFailure() << "row " << current_id << " on, not " << t.row;
    if (unjoined != t.threads)
        return ::testing::AssertionFailure() << "on, with " << unjoined << " threads unjoined, not "
                                             << t.threads;
    if (t.streams >= 0 &&
        !cmd::wait_until([&] { return simcard_open_pcms() == static_cast<unsigned>(t.streams); }))
        return ::testing::AssertionFailure() << "on, with " << simcard_open_pcms()
                                             << " streams open, not " << t.streams;
    return ::testing::AssertionSuccess();
}

// A start that waited for a stop's turn: its worker plays, on its routes,
// until the stop here, which joins it.
void expect_second_start_plays(const Case &t) {
    EXPECT_EQ(t.row, current_id);
    EXPECT_TRUE(consistent(t));
    t.stop();
    EXPECT_EQ(threads_created(), threads_joined());
}

// ---- a stop while the start creates its worker -------------------------------

class StopDuringWorkerCreation : public FrontEndThreads,
                                 public ::testing::WithParamInterface<Case> {};

TEST_P(StopDuringWorkerCreation, WaitsForTheStartAndJoinsItsWorker) {
    const Case &t = GetParam();
    hold_next_pthread_create();
    Racer start(t.start);
    ASSERT_TRUE(wait_pthread_create_held());
    Racer stop(t.stop);
    ASSERT_TRUE(stop.wait_done_or_blocked());
    release_pthread_create();
    ASSERT_TRUE(start.wait_done());
    ASSERT_TRUE(stop.wait_done());

    // The stop came second: it found the worker and joined it.
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(threads_created(), threads_joined()) << "the worker was left unjoined";
    EXPECT_EQ(0u, simcard_open_pcms());
    EXPECT_TRUE(consistent(t));
}

INSTANTIATE_TEST_SUITE_P(Workers, StopDuringWorkerCreation,
                         ::testing::Values(kMic, kReceiver, kSpeaker),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a start while a stop joins the worker -----------------------------------

class StartWhileStopJoins : public FrontEndThreads, public ::testing::WithParamInterface<Case> {};

TEST_P(StartWhileStopJoins, JoinsTheWorkerOnceAndStartsTheNextAfterIt) {
    const Case &t = GetParam();
    t.start();
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 1, 5000));
    // The worker waits in its next write; the stop joins it meanwhile.
    g_write_gate.close();
    ASSERT_TRUE(g_write_gate.wait_waiting(1));
    Racer stop(t.stop);
    ASSERT_TRUE(wait_joins_in_progress(1));
    Racer start(t.start);
    ASSERT_TRUE(start.wait_done_or_blocked());
    g_write_gate.open();
    ASSERT_TRUE(stop.wait_done());
    ASSERT_TRUE(start.wait_done());

    EXPECT_EQ(0, threads_joined_twice());
    expect_second_start_plays(t);
}

INSTANTIATE_TEST_SUITE_P(Workers, StartWhileStopJoins, ::testing::Values(kReceiver, kSpeaker),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- an echo start while a stop closes the streams ---------------------------

TEST_F(FrontEndThreads, EchoStartWhileAStopClosesItsStreamWaitsForTheStop) {
    echoTest("main");
    ASSERT_EQ(2u, simcard_open_pcms());
    // The stop waits in the close of its playback stream.
    g_close_gate.close();
    Racer stop([] { echoTest("false"); });
    ASSERT_TRUE(g_close_gate.wait_waiting(1));
    Racer start([] { echoTest("sec"); });
    ASSERT_TRUE(start.wait_done_or_blocked());
    g_close_gate.open();
    ASSERT_TRUE(stop.wait_done());
    ASSERT_TRUE(start.wait_done());

    // "sec" came second: row 1 on, its two streams open, the first two closed.
    EXPECT_EQ(1, current_id);
    ASSERT_EQ(4u, simcard_stream_count());
    EXPECT_TRUE(cmd::stream(0).closed);
    EXPECT_TRUE(cmd::stream(1).closed);
    EXPECT_FALSE(cmd::stream(2).closed);
    EXPECT_FALSE(cmd::stream(3).closed);
    echoTest("false");
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(0, simcard_wait_idle(5000)) << "a loopback stream was left open";
}

// ---- seeded stress: a stop 0 to 300 us after a start on another thread -------

int stress_cycles() {
    const char *text = std::getenv("AET_STRESS_CYCLES");
    const long n = text ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<int>(n) : 400;
}

void spin_for(std::chrono::microseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
    }
}

class StartAndStopOnTwoThreads : public FrontEndThreads,
                                 public ::testing::WithParamInterface<Case> {};

TEST_P(StartAndStopOnTwoThreads, LeaveTheTestOnOrOffWithNothingAstray) {
    const Case &t = GetParam();
    // A fixed seed; the engine's sequence is the same with every library.
    std::mt19937 rng(20261224);
    const int n = stress_cycles();
    for (int i = 0; i < n; ++i) {
        {
            Racer start(t.start);
            spin_for(std::chrono::microseconds(rng() % 301));
            Racer stop(t.stop);
        }
        ASSERT_TRUE(consistent(t)) << "cycle " << i;
        t.stop();
        ASSERT_EQ(-1, current_id) << "cycle " << i;
        ASSERT_EQ(threads_created(), threads_joined()) << "cycle " << i;
        ASSERT_EQ(0, simcard_wait_idle(5000)) << "cycle " << i;
        ASSERT_EQ(0u, simcard_open_mixers()) << "cycle " << i;
        log_clear();
        simcard_journal_clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Tests, StartAndStopOnTwoThreads,
                         ::testing::Values(kEcho, kMic, kReceiver, kSpeaker, kUltraReceiver,
                                           kUltraMic, kSeal),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- setFd while a file plays ------------------------------------------------

// A file of `buffers` worker buffers (4096 frames of 16 bits) after the 4096
// bytes the worker skips, every sample `value`.
class PatternFile {
public:
    PatternFile(const TempDir &dir, const char *name, int16_t value, int buffers) {
        const std::string path = dir.file(name);
        bytes_ = 4096 + static_cast<int64_t>(buffers) * 8192;
        std::vector<int16_t> samples(static_cast<size_t>(bytes_ / 2), value);
        EXPECT_TRUE(write_file(path, le16_samples(samples)));
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << path;
    }
    ~PatternFile() { ::close(fd_); }
    int fd() const { return fd_; }
    int64_t bytes() const { return bytes_; }

private:
    int fd_ = -1;
    int64_t bytes_ = 0;
};

// Every sample playback stream `i` received equals `value`.
::testing::AssertionResult stream_holds_only(size_t i, int16_t value) {
    const simcard_stream s = cmd::stream(i);
    std::vector<int16_t> data(static_cast<size_t>(s.bytes_written / 2));
    simcard_stream_data(i, 0, data.data(), data.size() * 2);
    if (data.empty()) return ::testing::AssertionFailure() << "stream " << i << " played nothing";
    for (size_t k = 0; k < data.size(); ++k)
        if (data[k] != value)
            return ::testing::AssertionFailure() << "stream " << i << " sample " << k << " is "
                                                 << data[k] << ", not " << value;
    return ::testing::AssertionSuccess();
}

TEST_F(FrontEndThreads, SetFdDuringAFileRunAppliesToTheNextRun) {
    TempDir dir;
    const PatternFile first(dir, "first.raw", 0x1111, 16);
    const PatternFile second(dir, "second.raw", 0x2222, 16);
    simcard_set_speed(50.0);

    setFd(first.fd(), 0, first.bytes());
    speakerTest("speaker_test");
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 2, 5000));
    setFd(second.fd(), 0, second.bytes());
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 6, 5000));
    speakerTest("false");
    EXPECT_TRUE(stream_holds_only(0, 0x1111)) << "the running worker read the new descriptor";

    speakerTest("speaker_test");
    ASSERT_EQ(0, simcard_wait_writes(0, 0, cmd::stream(0).writes + 2, 5000));
    speakerTest("false");
    EXPECT_TRUE(stream_holds_only(1, 0x2222)) << "the next run did not play the new file";
}

// ---- a file run on a descriptor that stays silent ----------------------------

// A pipe whose write end is held open and never written: a read of it waits
// for good.
class SilentPipe {
public:
    SilentPipe() { EXPECT_EQ(0, pipe2(fds_, O_CLOEXEC)); }
    ~SilentPipe() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    SilentPipe(const SilentPipe &) = delete;
    SilentPipe &operator=(const SilentPipe &) = delete;
    int read_end() const { return fds_[0]; }
    // One byte, for a read that waits to return.
    void speak() { EXPECT_EQ(1, ::write(fds_[1], "", 1)); }

private:
    int fds_[2] = {-1, -1};
};

// Far longer than the buffer (85 ms) a stop may take.
constexpr int kGenerousMs = 5000;

const LogLine kWorkerPlaying =
    log_i(cmd::kTag, "Playing sample: 1 ch, 48000 hz, 16 bit 8192 size\n");
const LogLine kWorkerClose = log_w(cmd::kTag, "pcm close!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");

class SilentDescriptor : public FrontEndThreads, public ::testing::WithParamInterface<Case> {
protected:
    // The test's file run on the silent pipe; true once its worker plays.
    bool start_file_run(const Case &t) {
        setFd(silent_.read_end(), 0, int64_t{1} << 20);
        t.start();
        return log_wait_for(kWorkerPlaying);
    }
    // Whether `racer`'s call returned within the generous bound. One that
    // does not is released (the gate opened, the pipe spoken into) before
    // the racer is joined.
    bool returns(const Racer &racer) {
        if (racer.wait_done(kGenerousMs)) return true;
        g_close_gate.open();
        silent_.speak();
        EXPECT_TRUE(racer.wait_done(60000));
        return false;
    }
    SilentPipe silent_;
};

TEST_P(SilentDescriptor, StopReturns) {
    const Case &t = GetParam();
    ASSERT_TRUE(start_file_run(t));
    {
        Racer stop(t.stop);
        EXPECT_TRUE(returns(stop)) << "the stop waits on the silent descriptor";
    }
    EXPECT_EQ(-1, current_id);
    EXPECT_FALSE(playback_running);
    EXPECT_EQ(threads_created(), threads_joined());
    EXPECT_EQ(1u, log_count(kWorkerClose));
    EXPECT_EQ(0u, cmd::stream(0).writes);
}

TEST_P(SilentDescriptor, CommandWaitingItsTurnBehindTheStopReturns) {
    const Case &t = GetParam();
    ASSERT_TRUE(start_file_run(t));
    // The worker, once out of its wait, holds in the close of its stream:
    // the stop is then joining it in its turn, and the next start waits.
    g_close_gate.close();
    Racer stop(t.stop);
    const bool stop_in_its_turn = g_close_gate.wait_waiting(1, kGenerousMs);
    Racer start(t.start);
    if (stop_in_its_turn) {
        EXPECT_TRUE(start.wait_done_or_blocked());
        EXPECT_FALSE(start.done()) << "the start did not wait for the stop's turn";
    } else {
        ADD_FAILURE() << "the worker waits on the silent descriptor";
    }
    g_close_gate.open();
    EXPECT_TRUE(returns(stop)) << "the stop waits on the silent descriptor";
    EXPECT_TRUE(returns(start)) << "the start waiting its turn did not return";
    expect_second_start_plays(t);
}

INSTANTIATE_TEST_SUITE_P(Workers, SilentDescriptor, ::testing::Values(kReceiver, kSpeaker),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- no call waits on a stream the library holds -----------------------------

constexpr char kWaveTag[] = "audio_hw_waveplayback";

TEST_F(FrontEndThreads, PlaybackOfAPairThePlaybackWorkerHoldsIsBusyBeforeAnyQuery) {
    speakerTest("speaker_test");
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 1, 5000));
    log_clear();
    EXPECT_EQ(-16, wave_playback_start(kSpkWavPath, 0, 0, 2048, 2));
    EXPECT_EQ(0, g_params_queries.load()) << "the device's ranges were queried";
    EXPECT_EQ((std::vector<LogLine>{log_e(kWaveTag, "wave_playback_start: PCM device 0:0 is busy")}),
              log_lines_with_tag(kWaveTag));
    EXPECT_EQ(1u, simcard_stream_count()) << "a second stream was opened";
    speakerTest("false");
}

TEST_F(FrontEndThreads, UltrasoundReceiverStartEndsARunningPlaybackWorkerFirst) {
    speakerTest("speaker_test");
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 1, 5000));
    receiverTest("ultraReceiverplaybackTest=true");

    EXPECT_EQ(1, threads_joined()) << "the playback worker was not joined";
    EXPECT_FALSE(playback_running);
    EXPECT_EQ(19, current_id);
    ASSERT_EQ(0, simcard_wait_streams(2, 5000));
    EXPECT_TRUE(cmd::stream(0).closed);
    const simcard_stream played = cmd::stream(1);
    EXPECT_TRUE(played.ready) << "spk.wav's stream did not open";
    EXPECT_EQ(2048u, played.config.period_size);
    receiverTest("ultraReceiverplaybackTest=false");
    EXPECT_EQ(-1, current_id);
}

}  // namespace
