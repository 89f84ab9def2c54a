// Stress: every test command started and stopped many times in a row, and
// all of them interleaved, with the streams paced fast. Afterwards no
// thread, descriptor, stream or mixer handle is left and every recording is
// a valid WAV file. AET_STRESS_CYCLES sets the cycles per command.
#include <gtest/gtest.h>
#include <tinyalsa/asoundlib.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "commands/storage_paths.h"
#include "routing/route_switch.h"
#include "support/command_fixture.h"
#include "support/files.h"
#include "support/reliability_support.h"
#include "support/spk_wav.h"

namespace {

constexpr int kDefaultCycles = 100;
// Hardware time runs this many times faster than real time. The card renders
// its loopback routes as its clock advances, so the factor must leave a
// sanitizer build on a loaded machine able to keep up with that clock. At
// the kernel interface a capture read late by a buffer overruns, and the
// legacy tinyalsa returns such a short read as a whole one: there the
// factor leaves a loaded machine a buffer's slack.
#ifdef AET_CARD_AT_KERNEL_INTERFACE
constexpr double kFastSpeed = 2.0;
#else
constexpr double kFastSpeed = 50.0;
#endif
// spk.wav holds one buffer of the ultrasound receiver (2 periods of 2048).
constexpr uint32_t kSpkFrames = 2 * 2048;

int cycles() {
    const char *text = std::getenv("AET_STRESS_CYCLES");
    const long n = text ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<int>(n) : kDefaultCycles;
}

struct Recording {
    const std::string path;
    uint32_t channels;
    uint32_t rate;
};

const Recording kUltraRecording{kUltrasoundRecordPath, 1, 96000};
const Recording kSealThree{kMicSealRecordPath, 3, 48000};
const Recording kSealDual{kMicSealRecordPath, 2, 48000};

// The last stream the capture service opened for `rec` (device 0 capture
// at the recording's rate and channels), or none.
bool last_service_stream(const Recording &rec, size_t first, simcard_stream *out) {
    for (size_t i = simcard_stream_count(); i-- > first;) {
        simcard_stream s{};
        simcard_stream_get(i, &s);
        if (s.device == 0 && (s.flags & PCM_IN) && s.config.rate == rec.rate &&
            s.config.channels == rec.channels) {
            *out = s;
            return true;
        }
    }
    return false;
}

// The file of a capture that has been stopped: complete, with every byte
// its stream read, or of zero bytes when its thread could not open the
// stream (the device was held by another test: such an open reaches the
// card without a configuration, so no stream of the recording's shows
// among those opened since stream `first`).
::testing::AssertionResult recording_complete(const Recording &rec, size_t first) {
    simcard_stream s{};
    if (!last_service_stream(rec, first, &s) || !s.ready) {
        const size_t size = read_file(rec.path).size();
        if (size == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << rec.path << " has " << size
                                             << " bytes though its stream never opened";
    }
    uint32_t data = 0;
    ::testing::AssertionResult valid = rel::valid_recording(rec.path, rec.channels, rec.rate, &data);
    if (!valid) return valid;
    if (s.bytes_read != data)
        return ::testing::AssertionFailure() << rec.path << " holds " << data << " bytes, "
                                             << s.bytes_read << " were read";
    return ::testing::AssertionSuccess();
}

// The card keeps a record of every stream since its reset, and some of its
// calls look at all of them: a long run starts the card afresh now and then,
// between cycles, when nothing is open on it.
constexpr int kCyclesPerCard = 500;

class StressTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        fds_before_ = open_fd_count();
        fresh_card();
        rel::make_seal_folder();
        write_spk_wav(kSpkFrames);
    }
    static void fresh_card() {
        simcard_reset();
        simcard_set_speed(kFastSpeed);
        // Nothing played is inspected here: keep no data.
        simcard_set_retain_limit(0);
    }
    int fds_before_ = 0;
};

// ---- one command many times in a row -----------------------------------------

struct Command {
    const char *name;
    void (*start)();
    void (*stop)();
    size_t streams_per_cycle;
    const Recording *recording;
    // Until the transfers of device 0 number `n` (null: the command moves no
    // data through the host).
    int (*moved)(unsigned n);
};

void PrintTo(const Command &c, std::ostream *os) { *os << c.name; }

int writes(unsigned n) { return simcard_wait_writes(0, 0, n, 5000); }
int reads(unsigned n) { return simcard_wait_reads(0, 0, n, 5000); }

class RepeatedCommand : public StressTest, public ::testing::WithParamInterface<Command> {};

TEST_P(RepeatedCommand, StartedAndStoppedManyTimesLeavesNothingBehind) {
    const Command &c = GetParam();
    const int n = cycles();
    // Transfers on device 0 by the streams of the cycles done on this card.
    unsigned moved = 0;
    size_t cycles_on_card = 0;
    for (int i = 0; i < n; ++i) {
        const size_t first_stream = simcard_stream_count();
        c.start();
        // Every other stop waits until a buffer has moved; the others race
        // the worker's start.
        if (c.moved && i % 2) {
            ASSERT_EQ(0, c.moved(moved + 1)) << "cycle " << i;
        }
        c.stop();
        for (size_t k = first_stream; k < simcard_stream_count(); ++k) {
            const simcard_stream s = cmd::stream(k);
            // Each stream of the cycle ran and was closed by the stop.
            ASSERT_TRUE(s.ready) << "cycle " << i;
            ASSERT_TRUE(s.closed) << "cycle " << i;
            if (s.device == 0) moved += s.writes + s.reads;
        }
        ++cycles_on_card;
        ASSERT_EQ(cycles_on_card * c.streams_per_cycle, simcard_stream_count()) << "cycle " << i;
        ASSERT_EQ(0u, simcard_open_pcms()) << "cycle " << i;
        ASSERT_EQ(0u, simcard_open_mixers()) << "cycle " << i;
        ASSERT_EQ(-1, current_id) << "cycle " << i;
        ASSERT_EQ(threads_created(), threads_joined()) << "cycle " << i;
        if (c.recording) {
            ASSERT_TRUE(recording_complete(*c.recording, first_stream)) << "cycle " << i;
        }
        log_clear();
        simcard_journal_clear();
        if (cycles_on_card == kCyclesPerCard) {
            fresh_card();
            moved = 0;
            cycles_on_card = 0;
        }
    }
    cmd::stop_all_tests();
    rel::expect_nothing_left(fds_before_);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RepeatedCommand,
    ::testing::Values(
        Command{"echo", [] { echoTest("main"); }, [] { echoTest("false"); }, 2, nullptr,
                nullptr},
        Command{"single_mic", [] { micTest("main"); }, [] { micTest("false"); }, 1, nullptr,
                reads},
        Command{"receiver", [] { receiverTest("receiver_test_handset"); },
                [] { receiverTest("false"); }, 1, nullptr, writes},
        Command{"speaker", [] { speakerTest("speaker_test"); }, [] { speakerTest("false"); }, 1,
                nullptr, writes},
        Command{"ultrasound_receiver", [] { receiverTest("ultraReceiverplaybackTest=true"); },
                [] { receiverTest("ultraReceiverplaybackTest=false"); }, 1, nullptr, writes},
        Command{"ultrasound_mic", [] { micTest("ultraMicRecordTest=true"); },
                [] { micTest("ultraMicRecordTest=false"); }, 1, &kUltraRecording, reads},
        Command{"seal", [] { micTest("MicSealTest=ThreeMic"); },
                [] { micTest("MicSealTest=false"); }, 1, &kSealThree, reads}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- all commands interleaved ------------------------------------------------

enum class Step {
    echo_start, echo_stop, mic_start, mic_stop, receiver_start, receiver_stop, speaker_start,
    speaker_stop, ultra_rx_start, ultra_rx_stop, ultra_mic_start, ultra_mic_stop, seal_start,
    seal_stop, count
};

TEST_F(StressTest, InterleavedCommandsLeaveNothingBehindAndEveryRecordingIsComplete) {
    static const char *const kEchoValues[] = {"main", "sec", "nsmic", "hsmic",
                                              "hsmic_spk", "main_spk", "hs_hp"};
    static const char *const kMicValues[] = {"main", "sec", "nsmic"};
    // A fixed seed; the engine's sequence (unlike a distribution's) is the
    // same with every standard library.
    std::mt19937 rng(20240611);
    // The capture service records for one command at a time; either stop
    // ends it.
    const Recording *capturing = nullptr;
    size_t capturing_from = 0;  // the streams opened since its start
    int recordings_checked = 0;

    const int steps = cycles() * 4;
    for (int i = 0; i < steps; ++i) {
        const unsigned r = static_cast<unsigned>(rng());
        const size_t first_of_step = simcard_stream_count();
        switch (static_cast<Step>(rng() % static_cast<unsigned>(Step::count))) {
            case Step::echo_start: echoTest(kEchoValues[r % 7]); break;
            case Step::echo_stop: echoTest("false"); break;
            case Step::mic_start: micTest(kMicValues[r % 3]); break;
            case Step::mic_stop: micTest("false"); break;
            case Step::receiver_start:
                receiverTest(r % 2 ? "receiver_test_handset" : "receiver_test_headset");
                break;
            case Step::receiver_stop: receiverTest("false"); break;
            case Step::speaker_start: speakerTest("speaker_test"); break;
            case Step::speaker_stop: speakerTest("false"); break;
            case Step::ultra_rx_start: receiverTest("ultraReceiverplaybackTest=true"); break;
            case Step::ultra_rx_stop: receiverTest("ultraReceiverplaybackTest=false"); break;
            case Step::ultra_mic_start:
                micTest("ultraMicRecordTest=true");
                if (!capturing) {
                    capturing = &kUltraRecording;
                    capturing_from = first_of_step;
                }
                break;
            case Step::seal_start:
                micTest(r % 2 ? "MicSealTest=ThreeMic" : "MicSealTest=DualMic");
                if (!capturing) {
                    capturing = r % 2 ? &kSealThree : &kSealDual;
                    capturing_from = first_of_step;
                }
                break;
            case Step::ultra_mic_stop:
            case Step::seal_stop:
                // Either stop ends whichever recording runs.
                micTest(r % 2 ? "ultraMicRecordTest=false" : "MicSealTest=false");
                if (capturing) {
                    ASSERT_TRUE(recording_complete(*capturing, capturing_from)) << "step " << i;
                    ++recordings_checked;
                }
                capturing = nullptr;
                break;
            case Step::count: break;
        }
        ASSERT_EQ(0u, simcard_open_mixers()) << "step " << i;
        log_clear();
        simcard_journal_clear();
        if ((i + 1) % kCyclesPerCard == 0 || i + 1 == steps) {
            // Everything stopped, as at the end of a station run.
            cmd::stop_all_tests();
            if (capturing) {
                ASSERT_TRUE(recording_complete(*capturing, capturing_from)) << "step " << i;
                ++recordings_checked;
            }
            capturing = nullptr;
            ASSERT_EQ(-1, current_id) << "step " << i;
            ASSERT_EQ(0, simcard_wait_idle(5000)) << "step " << i;
            ASSERT_EQ(threads_created(), threads_joined()) << "step " << i;
            ASSERT_EQ(fds_before_, open_fd_count()) << "step " << i;
            fresh_card();
        }
    }
    EXPECT_GT(recordings_checked, 0);
    rel::expect_nothing_left(fds_before_);
}

// ---- a stop while the worker is blocked in its buffer ----------------------------

struct BlockedStop {
    const char *name;
    void (*start)();
    // Until the worker has moved one buffer: the next one blocks in real time.
    int (*first_buffer)();
    void (*stop)();
    const Recording *recording;
};

void PrintTo(const BlockedStop &b, std::ostream *os) { *os << b.name; }

class StopWhileBlocked : public CommandTest, public ::testing::WithParamInterface<BlockedStop> {};

TEST_P(StopWhileBlocked, StopReturnsAndReleasesTheWorker) {
    const BlockedStop &b = GetParam();
    const int fds_before = open_fd_count();
    rel::make_seal_folder();
    // Several seconds of file: the playback thread is still writing.
    write_spk_wav(48000 * 4);
    // Real time: a buffer takes 43 to 93 ms to be played or captured.
    simcard_set_speed(1.0);

    b.start();
    ASSERT_EQ(0, b.first_buffer());
    b.stop();

    EXPECT_EQ(0u, simcard_open_pcms());
    EXPECT_EQ(1, threads_created());
    EXPECT_EQ(1, threads_joined());
    EXPECT_EQ(-1, current_id);
    if (b.recording) {
        uint32_t data = 0;
        EXPECT_TRUE(rel::valid_recording(b.recording->path, b.recording->channels,
                                         b.recording->rate, &data));
        EXPECT_GT(data, 0u);
    }
    cmd::stop_all_tests();
    rel::expect_nothing_left(fds_before);
}

INSTANTIATE_TEST_SUITE_P(
    Workers, StopWhileBlocked,
    ::testing::Values(
        BlockedStop{"single_mic", [] { micTest("main"); },
                    [] { return simcard_wait_reads(0, 0, 1, 5000); }, [] { micTest("false"); },
                    nullptr},
        BlockedStop{"speaker", [] { speakerTest("speaker_test"); },
                    [] { return simcard_wait_writes(0, 0, 1, 5000); },
                    [] { speakerTest("false"); }, nullptr},
        BlockedStop{"receiver", [] { receiverTest("receiver_test_headset"); },
                    [] { return simcard_wait_writes(0, 0, 1, 5000); },
                    [] { receiverTest("false"); }, nullptr},
        BlockedStop{"ultrasound_receiver", [] { ultraReceiverTestStartPlayback(); },
                    [] { return simcard_wait_writes(0, 0, 1, 5000); },
                    [] { ultraReceiverTestStopPlayback(); }, nullptr},
        BlockedStop{"ultrasound_mic", [] { ultraMicTestStartRecord(); },
                    [] { return simcard_wait_reads(0, 0, 1, 5000); },
                    [] { ultraMicTestStopRecord(); }, &kUltraRecording},
        BlockedStop{"seal", [] { micSealTestStartRecord(2); },
                    [] { return simcard_wait_reads(0, 0, 1, 5000); },
                    [] { micSealTestStopRecord(); }, &kSealDual}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
