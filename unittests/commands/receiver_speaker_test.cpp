// Receiver and speaker test commands: the playback worker they start and
// stop, their route switches, and the ultrasound receiver playback.
#include <gtest/gtest.h>
#include <tinyalsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "support/command_fixture.h"
#include "support/spk_wav.h"
#include "commands/storage_paths.h"

namespace {

using cmd::kTag;
// Errors under this tag are counted on their own, because the lists compared with
// cmd::command_lines() in the same tests do not contain them.
constexpr char kWaveTag[] = "audio_hw_waveplayback";

// The playback worker's stream: device 0, 1 channel, 48000 Hz, 4 x 1024.
void expect_worker_stream(size_t i) {
    // Index i counts streams in the order they were opened, closed ones included, so a second
    // worker's stream is 1 even after stream 0 has closed.
    const simcard_stream s = cmd::stream(i);
    EXPECT_EQ(0, s.card);
    EXPECT_EQ(0u, s.device);
    EXPECT_EQ(static_cast<unsigned int>(PCM_OUT), s.flags);
    // One full stream buffer is 4 x 1024 frames of one 16-bit channel, 8192 bytes, which is the
    // amount the speaker test reads back.
    EXPECT_TRUE(sim::has_settings(s.config, {1, 48000, 1024, 4, PCM_FORMAT_S16_LE}));
}

// Logged only when a command joins a worker that is still marked as running. A worker that ended
// by itself is joined without these lines, so those tests leave them out and check
// threads_joined() instead.
const std::vector<LogLine> kJoin = {log_i(kTag, "join thread start"),
                                    log_i(kTag, "join thread end")};

// ---- receiver test -----------------------------------------------------------

struct Receiver {
    const char *value;
    // The row expected in current_id after the start, and the row that "false" has to end.
    int row;
};
// GoogleTest finds this overload by argument type and prints the name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const Receiver &r, std::ostream *os) { *os << r.value; }

class ReceiverTestValuesThreads : public CommandTest, public ::testing::WithParamInterface<Receiver> {};

// After a start the row is active and a worker writes on its own thread. "false" first joins that
// worker, then switches from the row to -1, and then switches once more from -1 to -1.
TEST_P(ReceiverTestValuesThreads, StartsTheWorkerThenFalseJoinsItAndEndsTheCaseTwice) {
    const Receiver &r = GetParam();
    receiverTest(r.value);

    std::vector<LogLine> expected = {log_d(kTag, "receiverTest")};
    // The first and last arguments are the active row before and after the switch, with -1 for
    // none, so this is the step from no row to r.row.
    cmd::append(expected, cmd::switch_lines(-1, r.value, 5, r.row));
    expected.push_back(log_i(kTag, "start playback thread"));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(r.row, current_id);
    EXPECT_TRUE(playback_running);
    EXPECT_EQ(1, threads_created());
    // The worker opens its stream on its own thread, so the test waits for a first write. Without
    // the wait the stream count could still be 0 here.
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 1, 5000));
    ASSERT_EQ(1u, simcard_stream_count());
    expect_worker_stream(0);

    log_clear();
    // The start has already opened the mixer, so the count is kept as a base and only the opens
    // made by "false" are compared below.
    const unsigned int mixer_opens = simcard_mixer_opens(0);
    receiverTest("false");

    expected = {log_d(kTag, "receiverTest")};
    cmd::append(expected, kJoin);
    cmd::append(expected, cmd::switch_lines(r.row, "false", 5, -1));
    cmd::append(expected, cmd::switch_lines(-1, "false", 5, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    // One mixer open for each of the two route switches; a single switch would give 1.
    EXPECT_EQ(2u, simcard_mixer_opens(0) - mixer_opens);
    EXPECT_EQ(0u, simcard_journal_size()) << "the receiver rows have no routes";
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(1, threads_joined());
    // A value-initialized handle stands for no worker, so a later command has nothing to join.
    EXPECT_EQ(pthread_t{}, threadPlayback);
    EXPECT_FALSE(playback_running);
    EXPECT_TRUE(cmd::stream(0).closed);
    EXPECT_EQ(1u, simcard_stream_count()) << "no worker after false";
}

// The generator turns the value into the test name suffix, so each value must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Outputs, ReceiverTestValuesThreads,
                         ::testing::Values(Receiver{"receiver_test_handset", 21},
                                           Receiver{"receiver_test_headset", 22}),
                         [](const auto &info) { return std::string(info.param.value); });

class ReceiverTest : public CommandTest {};

// A value that names another row takes the plain route path: "main" starts row 0, its start
// controls reach the journal, and neither a thread nor a stream appears.
TEST_F(ReceiverTest, OtherRowNameStartsItsRoutesThroughTheFallbackWithoutWorker) {
    receiverTest("main");

    std::vector<LogLine> expected = {log_d(kTag, "receiverTest")};
    cmd::append(expected, cmd::switch_lines(-1, "main", 5, 0));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(0, current_id);
    EXPECT_EQ(cmd::controls_of(cmd::documented_row(0).start), cmd::journal_controls());
    EXPECT_EQ(0, threads_created());
    EXPECT_EQ(0u, simcard_stream_count());
}

using ReceiverTestThreads = ReceiverTest;

// The first worker fails on its first write, logs the error and clears playback_running, but its
// thread is still unjoined. The next start has to release that thread before it stores a new
// handle.
TEST_F(ReceiverTestThreads, WorkerThatEndedByItselfIsJoinedSilentlyAtTheNextStart) {
    // The last argument is the number of writes that still succeed, so 0 makes the very first one
    // fail.
    simcard_fail_write_after(0, 0, 0);
    receiverTest("receiver_test_handset");
    ASSERT_TRUE(log_wait_for(log_e(kTag, "Error playing sample\n")));
    // The error line comes before the flag is cleared. Starting again between the two would find
    // the worker still marked as running and produce the join lines.
    ASSERT_TRUE(cmd::wait_until([] { return !playback_running; }))
        << "the worker clears its flag as its last action";
    // -1 turns the failure off; otherwise the second worker would end in the same way and the wait
    // for its write would fail.
    simcard_fail_write_after(0, 0, -1);

    log_clear();
    receiverTest("receiver_test_handset");
    std::vector<LogLine> expected = {log_d(kTag, "receiverTest")};
    // The end of the worker does not touch the routes, so row 21 is still active and the switch
    // goes from 21 to 21.
    cmd::append(expected, cmd::switch_lines(21, "receiver_test_handset", 5, 21));
    expected.push_back(log_i(kTag, "start playback thread"));
    EXPECT_EQ(expected, cmd::command_lines()) << "no join lines, no extra route switch";
    EXPECT_EQ(2, threads_created());
    EXPECT_EQ(1, threads_joined()) << "the finished worker was released";

    ASSERT_EQ(0, simcard_wait_writes(0, 0, 1, 5000));
    // The failed worker had opened a stream too, so the new worker's stream is the second one, at
    // index 1.
    ASSERT_EQ(2u, simcard_stream_count());
    expect_worker_stream(1);
    // Joins the second worker, so that no thread is left writing to the simulated card when the
    // test ends.
    receiverTest("false");
    EXPECT_EQ(2, threads_joined());
}

// The same early end as above, but followed by a stop: the thread is joined without log lines and
// there is one switch from 21 to -1, not the two that follow a running worker.
TEST_F(ReceiverTestThreads, WorkerThatEndedByItselfIsJoinedSilentlyAtTheStop) {
    simcard_fail_write_after(0, 0, 0);
    receiverTest("receiver_test_handset");
    ASSERT_TRUE(log_wait_for(log_e(kTag, "Error playing sample\n")));
    ASSERT_TRUE(cmd::wait_until([] { return !playback_running; }));
    simcard_fail_write_after(0, 0, -1);

    log_clear();
    receiverTest("false");
    std::vector<LogLine> expected = {log_d(kTag, "receiverTest")};
    cmd::append(expected, cmd::switch_lines(21, "false", 5, -1));
    EXPECT_EQ(expected, cmd::command_lines()) << "no join lines, no extra route switch";
    EXPECT_EQ(1, threads_joined()) << "no thread is left for a start that may never come";
    EXPECT_EQ(pthread_t{}, threadPlayback);
}

// ---- speaker test ------------------------------------------------------------

class SpeakerTest : public CommandTest {};

using SpeakerTestThreads = SpeakerTest;

// Starting while a worker runs joins the old worker first, then ends and starts row 23 again, and
// only then creates the new worker. The stop at the end makes one route switch, where the receiver
// test makes two.
TEST_F(SpeakerTestThreads, SecondStartJoinsTheFirstWorkerAndRestartsRowTwentyThree) {
    speakerTest("speaker_test");

    const cmd::Row row = cmd::documented_row(23);
    std::vector<LogLine> expected = {log_d(kTag, "speakerTest")};
    cmd::append(expected, cmd::switch_lines(-1, "speaker_test", 6, 23));
    expected.push_back(log_i(kTag, "start playback thread"));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(cmd::controls_of(row.start), cmd::journal_controls());
    EXPECT_EQ(1, cmd::int_value("TERT_MI2S_RX Audio Mixer MultiMedia1"));
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 1, 5000));

    log_clear();
    // The journal keeps the controls of the first start, so the mark limits the later comparison
    // to what the second call wrote.
    const size_t mark = simcard_journal_size();
    speakerTest("speaker_test");

    expected = {log_d(kTag, "speakerTest")};
    cmd::append(expected, kJoin);
    cmd::append(expected, cmd::switch_lines(23, "speaker_test", 6, 23));
    expected.push_back(log_i(kTag, "start playback thread"));
    EXPECT_EQ(expected, cmd::command_lines());
    // The same row is not skipped: its end controls are written first and its start controls after
    // them, in this order.
    std::vector<std::string> controls = cmd::controls_of(row.end);
    const std::vector<std::string> start = cmd::controls_of(row.start);
    controls.insert(controls.end(), start.begin(), start.end());
    EXPECT_EQ(controls, cmd::journal_controls(mark));
    EXPECT_EQ(2, threads_created());
    EXPECT_EQ(1, threads_joined());
    EXPECT_TRUE(cmd::stream(0).closed);

    // The new worker plays the tone on device 0.
    const unsigned int first_writes = cmd::stream(0).writes;
    // The expected count carries on from the first worker's writes, so waiting for just one write
    // would return at once. Stream 0 is closed by now, so its count is final and one more write
    // must come from the new worker.
    ASSERT_EQ(0, simcard_wait_writes(0, 0, first_writes + 1, 5000));
    ASSERT_EQ(2u, simcard_stream_count());
    expect_worker_stream(1);
    // 4 x 1024 frames x 1 channel x 2 bytes is 8192, so one write must deliver the whole stream
    // buffer.
    const std::vector<uint8_t> tone = sim::stream_bytes(1, 8192);
    ASSERT_EQ(8192u, tone.size()) << "whole stream buffers";
    bool sound = false;
    // One byte other than zero is enough to show that the worker plays more than silence.
    for (uint8_t byte : tone) sound = sound || byte != 0;
    EXPECT_TRUE(sound);

    log_clear();
    speakerTest("false");
    expected = {log_d(kTag, "speakerTest")};
    cmd::append(expected, kJoin);
    cmd::append(expected, cmd::switch_lines(23, "false", 6, -1));
    EXPECT_EQ(expected, cmd::command_lines()) << "one route switch only";
    // The same control read 1 after the start, so the stop really switched the route off and did
    // not just log it.
    EXPECT_EQ(0, cmd::int_value("TERT_MI2S_RX Audio Mixer MultiMedia1"));
    EXPECT_EQ(2, threads_joined());
}

TEST_F(SpeakerTest, OtherRowNameStartsItsRoutesThroughTheFallbackWithoutWorker) {
    speakerTest("main");

    std::vector<LogLine> expected = {log_d(kTag, "speakerTest")};
    cmd::append(expected, cmd::switch_lines(-1, "main", 6, 0));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(0, current_id);
    EXPECT_EQ(0, threads_created());
}

// ---- failed worker creation --------------------------------------------------

struct Command {
    const char *label;
    // Either receiverTest or speakerTest; both take the value as text, so one test body covers
    // both commands.
    void (*call)(const char *);
    // The text the command logs as its first line, which is the name of the function itself.
    const char *name;
    const char *value;
    // The number the command's switch lines carry: 5 for the receiver test and 6 for the speaker
    // test.
    int feature;
    int row;
};
void PrintTo(const Command &c, std::ostream *os) { *os << c.label; }

class WorkerCreationFailure : public CommandTest, public ::testing::WithParamInterface<Command> {};

// When the thread cannot be created, the command takes back the row it has just started. This
// leaves playback_running set with an empty handle, and the next "false" must clear the flag
// without trying to join.
TEST_P(WorkerCreationFailure, EndsTheRowAndTheNextCallJoinsNothing) {
    const Command &c = GetParam();
    // Only the next creation fails, and it does not count in threads_created(), which is still 0
    // at the end.
    fail_next_pthread_create(1);
    c.call(c.value);

    std::vector<LogLine> expected = {log_d(kTag, c.name)};
    cmd::append(expected, cmd::switch_lines(-1, c.value, c.feature, c.row));
    expected.push_back(log_i(kTag, "start playback thread"));
    expected.push_back(log_e(kTag, "pcm read thread create error!!!"));
    // The row is ended as if "false" had been given, so no route stays on without a worker to play
    // on it.
    cmd::append(expected, cmd::switch_lines(c.row, "false", c.feature, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(pthread_t{}, threadPlayback);
    EXPECT_TRUE(playback_running) << "left set for the next command";

    log_clear();
    c.call("false");
    expected = {log_d(kTag, c.name)};
    // No row is active any more, so this is a single switch from -1 to -1 with no join lines
    // before it.
    cmd::append(expected, cmd::switch_lines(-1, "false", c.feature, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_FALSE(playback_running);
    EXPECT_EQ(0, threads_created());
    EXPECT_EQ(0u, simcard_stream_count());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WorkerCreationFailure,
    ::testing::Values(Command{"Receiver", receiverTest, "receiverTest", "receiver_test_headset", 5, 22},
                      Command{"Speaker", speakerTest, "speakerTest", "speaker_test", 6, 23}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- ultrasound receiver test ------------------------------------------------

struct UltraCall {
    const char *label;
    // True sends the text command through receiverTest, false calls the start and stop functions
    // directly.
    bool through_receiver_test;
};
void PrintTo(const UltraCall &c, std::ostream *os) { *os << c.label; }

// start(), stop() and prefix() hide which entry is used, so each test body runs once through
// receiverTest and once through the functions and expects the same effect from both.
class UltraReceiverPlayback : public CommandTest, public ::testing::WithParamInterface<UltraCall> {
protected:
    void start() {
        if (GetParam().through_receiver_test) {
            receiverTest("ultraReceiverplaybackTest=true");
        } else {
            ultraReceiverTestStartPlayback();
        }
    }
    void stop() {
        if (GetParam().through_receiver_test) {
            receiverTest("ultraReceiverplaybackTest=false");
        } else {
            ultraReceiverTestStopPlayback();
        }
    }
    // The extra lines receiverTest logs before it hands over; the direct calls have none. The
    // value is the whole argument, for example "ultraReceiverplaybackTest=true", not just the part
    // after the equals sign.
    std::vector<LogLine> prefix(const char *value) const {
        if (!GetParam().through_receiver_test) return {};
        return {log_d(kTag, "receiverTest"),
                log_i(kTag, std::string("ultraReceiverplaybackTest value:") + value)};
    }
};
using UltraReceiverPlaybackThreads = UltraReceiverPlayback;

TEST_P(UltraReceiverPlaybackThreads, PlaysSpkWavOnCardZeroDeviceZeroUntilStopped) {
    // The stream buffer is 2 x 2048 mono frames, so 3 x 4096 samples fill it exactly three times.
    std::vector<int16_t> samples(3 * 4096);
    for (size_t i = 0; i < samples.size(); ++i) {
        // A repeating ramp from -15000 up to 199 * 150 - 15000 = 14850, which stays inside the
        // 16-bit range.
        samples[i] = static_cast<int16_t>(static_cast<int>(i % 200) * 150 - 15000);
    }
    write_spk_wav(samples);
    const std::vector<uint8_t> data = le16_samples(samples);

    start();
    std::vector<LogLine> expected = prefix("ultraReceiverplaybackTest=true");
    expected.push_back(
        log_d(kTag, "ultraReceiverTestStartPlayback: ultraReciverTestStartPlayback "));
    cmd::append(expected, cmd::switch_lines(-1, "ultra_receiver", 9, 19));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(19, current_id);

    // The whole file plays, and the pair stays registered until the stop.
    ASSERT_EQ(0, simcard_wait_streams(1, 5000));
    // The stream closes by itself at the end of the file, before any stop, but the thread is not
    // joined until stop().
    ASSERT_EQ(0, simcard_wait_closed(0, 5000));
    const simcard_stream s = cmd::stream(0);
    EXPECT_EQ(0, s.card);
    EXPECT_EQ(0u, s.device);
    EXPECT_EQ(static_cast<unsigned int>(PCM_OUT | PCM_MONOTONIC), s.flags);
    EXPECT_EQ(1u, s.config.channels);
    EXPECT_EQ(48000u, s.config.rate);
    EXPECT_EQ(2048u, s.config.period_size);
    EXPECT_EQ(2u, s.config.period_count);
    // Asks for one byte more than the 24576 of the file, so extra data after the last sample would
    // also fail the comparison.
    EXPECT_EQ(data, sim::stream_bytes(0, data.size() + 1));

    log_clear();
    stop();
    expected = prefix("ultraReceiverplaybackTest=false");
    expected.push_back(log_d(kTag, "ultraReceiverTestStopPlayback: enter"));
    cmd::append(expected, cmd::switch_lines(19, "false", 9, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    // An inactive pair would log an error under this tag. None appears although the file has
    // finished, so a finished playback still counts as active until it is stopped.
    EXPECT_TRUE(log_lines_with_tag(kWaveTag).empty()) << "the pair was active";
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(1, threads_joined());
}

// The stop ends whatever row is active, here row 0 started by "main", even though no ultrasound
// playback was started. The missing playback shows only as an error line.
TEST_P(UltraReceiverPlayback, StopWithNothingPlayingEndsTheActiveCase) {
    receiverTest("main");
    log_clear();
    stop();

    std::vector<LogLine> expected = prefix("ultraReceiverplaybackTest=false");
    expected.push_back(log_d(kTag, "ultraReceiverTestStopPlayback: enter"));
    cmd::append(expected, cmd::switch_lines(0, "false", 9, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(1u, log_count(log_e(kWaveTag, "wave_playback_stop: PCM device 0:0 is inactive")));
    EXPECT_EQ(-1, current_id);
}

// The pair is held until the stop, so the second start is refused even if the short file has
// already finished. Row 19 is still switched off and on again and stays active.
TEST_P(UltraReceiverPlaybackThreads, StartRefusedAsBusyLeavesTheRoutesOn) {
    write_spk_wav(std::vector<int16_t>(4096, 1000));
    start();
    ASSERT_EQ(0, simcard_wait_streams(1, 5000));

    log_clear();
    start();
    std::vector<LogLine> expected = prefix("ultraReceiverplaybackTest=true");
    expected.push_back(
        log_d(kTag, "ultraReceiverTestStartPlayback: ultraReciverTestStartPlayback "));
    cmd::append(expected, cmd::switch_lines(19, "ultra_receiver", 9, 19));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(1u, log_count(log_e(kWaveTag, "wave_playback_start: PCM device 0:0 is busy")));
    EXPECT_EQ(19, current_id);
    // The refused start creates no thread and opens no stream; both counts come from the first
    // start.
    EXPECT_EQ(1, threads_created());
    EXPECT_EQ(1u, simcard_stream_count());
    stop();
}

constexpr UltraCall kUltraCalls[] = {{"ReceiverTestValue", true}, {"Functions", false}};
std::string ultra_call_name(const ::testing::TestParamInfo<UltraCall> &info) { return info.param.label; }
INSTANTIATE_TEST_SUITE_P(Entries, UltraReceiverPlayback, ::testing::ValuesIn(kUltraCalls), ultra_call_name);
// TEST_P registers a test under the suite name as written, so the alias forms a suite of its own
// and needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Entries, UltraReceiverPlaybackThreads, ::testing::ValuesIn(kUltraCalls),
                         ultra_call_name);

class ReceiverTestKeywordThreads : public CommandTest {};

// The keyword is matched anywhere in the value, and without "=true" it means stop. That stop ends
// the speaker's row 23, yet the speaker worker goes on running and is not joined.
TEST_F(ReceiverTestKeywordThreads, ContainingTheKeywordStopsTheUltrasoundPlaybackOnly) {
    speakerTest("speaker_test");
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 1, 5000));
    log_clear();
    receiverTest("xultraReceiverplaybackTest");

    std::vector<LogLine> expected = {
        log_d(kTag, "receiverTest"),
        log_i(kTag, "ultraReceiverplaybackTest value:xultraReceiverplaybackTest"),
        log_d(kTag, "ultraReceiverTestStopPlayback: enter")};
    cmd::append(expected, cmd::switch_lines(23, "false", 9, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_TRUE(playback_running) << "the playback worker is left alone";
    EXPECT_EQ(0, threads_joined());
}

// ---- the two functions without a test --------------------------------------

class UnusedEntryPoints : public CommandTest {};

TEST_F(UnusedEntryPoints, GetResultIsZeroAndPlayToCaptureDoesNothing) {
    EXPECT_EQ(0, get_result());
    // The call gives no result to compare, so its lack of effect is shown by the empty log and the
    // zero counts of mixer opens, streams and threads.
    play_to_capture();
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(0u, simcard_mixer_opens(0));
    EXPECT_EQ(0u, simcard_stream_count());
    EXPECT_EQ(0, threads_created());
}

}  // namespace
