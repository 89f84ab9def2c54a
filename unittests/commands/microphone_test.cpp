// Microphone test commands: the single microphone test with its capture
// worker, and the ultrasound and seal recordings through the WAV capture
// service.
#include <gtest/gtest.h>
#include <tinyalsa/asoundlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "commands/storage_paths.h"
#include "support/command_fixture.h"
#include "support/wav_test_files.h"

namespace {

using cmd::kTag;
constexpr char kWaveTag[] = "wave_capture";

// Capture streams hold 4 periods of 1024 frames.
constexpr unsigned int kBufferFrames = 4 * 1024;

// The recording of one capture stream: the 44-byte header for `channels` x
// 16 bits at `rate`, then every byte the stream delivered.
void expect_recording(const char *path, uint32_t rate, uint32_t channels,
                      const simcard_stream &captured) {
    const std::vector<uint8_t> file = read_file(path);
    ASSERT_GE(file.size(), 44u) << path;
    const uint32_t block_align = 2 * channels;
    const uint32_t data_size = static_cast<uint32_t>(file.size() - 44);
    expect_wav_header(file, channels, rate, 16, data_size);
    EXPECT_GT(data_size, 0u);
    EXPECT_EQ(0u, data_size % (kBufferFrames * block_align)) << "whole buffers only";
    EXPECT_EQ(captured.bytes_read, data_size) << "every buffer read is recorded";
}

void make_seal_folder() {
    std::filesystem::create_directories(std::filesystem::path(kMicSealRecordPath).parent_path());
}

class SingleMicTest : public CommandTest {};

struct SingleMic {
    const char *value;
    int row;
    const char *dmic;
};
void PrintTo(const SingleMic &m, std::ostream *os) { *os << m.value; }

class SingleMicValuesThreads : public CommandTest, public ::testing::WithParamInterface<SingleMic> {};

TEST_P(SingleMicValuesThreads, StartsTheRowAndWorkerThenFalseJoinsItAndEndsTheRow) {
    const SingleMic &m = GetParam();
    micTest(m.value);

    std::vector<LogLine> expected = cmd::switch_lines(-1, m.value, 2, m.row);
    expected.push_back(log_i(kTag, std::string("micTest value:") + m.value));
    expected.push_back(log_i(kTag, "start capture thread"));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(cmd::controls_of(cmd::documented_row(m.row).start), cmd::journal_controls());
    EXPECT_EQ(m.dmic, cmd::enum_value("TX DMIC MUX0"));
    EXPECT_EQ(m.row, current_id);
    EXPECT_EQ(1, threads_created());
    EXPECT_TRUE(capture_running);

    ASSERT_EQ(0, simcard_wait_reads(0, 0, 1, 5000));
    const simcard_stream s = cmd::stream(0);
    EXPECT_EQ(0u, s.device);
    EXPECT_EQ(static_cast<unsigned int>(PCM_IN), s.flags);
    EXPECT_EQ(2u, s.config.channels);
    EXPECT_EQ(44100u, s.config.rate);
    EXPECT_EQ(1024u, s.config.period_size);
    EXPECT_EQ(4u, s.config.period_count);

    log_clear();
    const size_t mark = simcard_journal_size();
    micTest("false");

    expected = {log_i(kTag, "join thread start"), log_i(kTag, "join thread end")};
    cmd::append(expected, cmd::switch_lines(m.row, "false", 2, -1));
    expected.push_back(log_i(kTag, "micTest value:false"));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(1u, log_count(log_w(kTag, "capture end!!!")));
    EXPECT_EQ(cmd::controls_of(cmd::documented_row(m.row).end), cmd::journal_controls(mark));
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(1, threads_joined());
    EXPECT_EQ(pthread_t{}, threadCapture);
    EXPECT_FALSE(capture_running);
    EXPECT_TRUE(cmd::stream(0).closed);
}

INSTANTIATE_TEST_SUITE_P(Microphones, SingleMicValuesThreads,
                         ::testing::Values(SingleMic{"main", 16, "DMIC1"},
                                           SingleMic{"sec", 17, "DMIC2"},
                                           SingleMic{"nsmic", 18, "DMIC3"}),
                         [](const auto &info) { return std::string(info.param.value); });

using SingleMicTestThreads = SingleMicTest;

TEST_F(SingleMicTestThreads, PeakComesFromTheMicrophoneAndSurvivesTheNextMicrophone) {
    // Both channels are folded: the loudest sample is on the second one.
    const int16_t samples[] = {100, -200, 150, -1234, 7, 0};
    ASSERT_EQ(0, simcard_source_samples(0, 0, samples, 3, 2));
    micTest("main");
    // A second read starts only after the first buffer was folded.
    ASSERT_EQ(0, simcard_wait_reads(0, 0, 2, 5000));

    ASSERT_EQ(0, simcard_source_silence(0, 0));
    log_clear();
    micTest("sec");

    std::vector<LogLine> expected = {log_i(kTag, "join thread start"),
                                     log_i(kTag, "join thread end")};
    cmd::append(expected, cmd::switch_lines(16, "sec", 2, 17));
    expected.push_back(log_i(kTag, "micTest value:sec"));
    expected.push_back(log_i(kTag, "start capture thread"));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ("DMIC2", cmd::enum_value("TX DMIC MUX0"));
    EXPECT_EQ(2, threads_created());
    EXPECT_EQ(1, threads_joined());

    ASSERT_EQ(0, simcard_wait_streams(2, 5000));
    EXPECT_TRUE(cmd::stream(0).closed);
    auto device_reads = [] { return cmd::stream(0).reads + cmd::stream(1).reads; };
    ASSERT_EQ(0, simcard_wait_reads(0, 0, device_reads() + 2, 5000));
    EXPECT_EQ(1234, getMaxAmplitude()) << "a new worker does not reset the peak";
    ASSERT_EQ(0, simcard_wait_reads(0, 0, device_reads() + 2, 5000));
    EXPECT_EQ(0, getMaxAmplitude()) << "silence after the poll";
}

TEST_F(SingleMicTestThreads, WorkerThatEndedByItselfIsStillJoined) {
    simcard_fail_read_after(0, 0, 0);
    micTest("main");
    ASSERT_TRUE(log_wait_for(log_w(kTag, "capture end!!!")));
    ASSERT_EQ(0, simcard_wait_closed(0, 5000));
    EXPECT_TRUE(capture_running) << "the worker never clears its flag";

    log_clear();
    micTest("false");
    std::vector<LogLine> expected = {log_i(kTag, "join thread start"),
                                     log_i(kTag, "join thread end")};
    cmd::append(expected, cmd::switch_lines(16, "false", 2, -1));
    expected.push_back(log_i(kTag, "micTest value:false"));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(1, threads_joined());
}

TEST_F(SingleMicTest, FailedThreadCreationEndsTheRowAndTheNextCallJoinsNothing) {
    fail_next_pthread_create(1);
    micTest("nsmic");

    std::vector<LogLine> expected = cmd::switch_lines(-1, "nsmic", 2, 18);
    expected.push_back(log_i(kTag, "micTest value:nsmic"));
    expected.push_back(log_i(kTag, "start capture thread"));
    expected.push_back(log_e(kTag, "pcm read thread create error!!!"));
    cmd::append(expected, cmd::switch_lines(18, "false", 2, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(pthread_t{}, threadCapture);
    EXPECT_TRUE(capture_running);
    EXPECT_EQ(0u, simcard_stream_count());

    log_clear();
    micTest("false");
    expected = cmd::switch_lines(-1, "false", 2, -1);
    expected.push_back(log_i(kTag, "micTest value:false"));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_FALSE(capture_running);
    EXPECT_EQ(0, threads_joined());
}

TEST_F(SingleMicTest, OtherValuesSwitchRoutesWithoutWorker) {
    mixer_en("speaker_test", 6);
    log_clear();
    micTest("hs_hp");

    // Feature 2 has no fallback: the active row ends and nothing starts.
    std::vector<LogLine> expected = cmd::switch_lines(23, "hs_hp", 2, -1);
    expected.push_back(log_i(kTag, "micTest value:hs_hp"));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(0, threads_created());
}

// ---- ultrasound microphone test ---------------------------------------------

class UltraMicRecording : public CommandTest {};

using UltraMicRecordingThreads = UltraMicRecording;

TEST_F(UltraMicRecordingThreads, RecordsTheMicrophoneAtNinetySixKiloHertzMono) {
    std::vector<int16_t> ramp(1000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(static_cast<int>(i) * 31 - 15000);
    ASSERT_EQ(0, simcard_source_samples(0, 0, ramp.data(), ramp.size(), 1));
    std::remove(kUltrasoundRecordPath);

    micTest("ultraMicRecordTest=true");
    std::vector<LogLine> expected = {
        log_i(kTag, "ultraMicRecordTest value:ultraMicRecordTest=true"),
        log_d(kTag, "ultraMicTestStartRecord: ultraReciverTestStartRecord")};
    cmd::append(expected, cmd::switch_lines(-1, "ultra_mic", 8, 20));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(20, current_id);
    ASSERT_EQ(0, simcard_wait_reads(0, 0, 3, 5000));

    log_clear();
    micTest("ultraMicRecordTest=false");
    expected = {log_i(kTag, "ultraMicRecordTest value:ultraMicRecordTest=false"),
                log_d(kTag, "ultraMicTestStopRecord: enter")};
    cmd::append(expected, cmd::switch_lines(20, "false", 8, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(-1, current_id);

    ASSERT_EQ(1u, simcard_stream_count());
    const simcard_stream s = cmd::stream(0);
    EXPECT_EQ(0, s.card);
    EXPECT_EQ(0u, s.device);
    EXPECT_EQ(static_cast<unsigned int>(PCM_IN), s.flags);
    EXPECT_EQ(1u, s.config.channels);
    EXPECT_EQ(96000u, s.config.rate);
    EXPECT_EQ(PCM_FORMAT_S16_LE, s.config.format);
    EXPECT_TRUE(s.closed);
    expect_recording(kUltrasoundRecordPath, 96000, 1, s);

    const std::vector<uint8_t> file = read_file(kUltrasoundRecordPath);
    for (size_t k = 0; 44 + 2 * k + 1 < file.size(); k += 997) {
        EXPECT_EQ(ramp[k % ramp.size()], static_cast<int16_t>(le16_at(file, 44 + 2 * k)))
            << "sample " << k;
    }
}

TEST_F(UltraMicRecordingThreads, TheTwoFunctionsDoWhatTheValuesDo) {
    std::remove(kUltrasoundRecordPath);
    ultraMicTestStartRecord();
    std::vector<LogLine> expected = {
        log_d(kTag, "ultraMicTestStartRecord: ultraReciverTestStartRecord")};
    cmd::append(expected, cmd::switch_lines(-1, "ultra_mic", 8, 20));
    EXPECT_EQ(expected, cmd::command_lines());
    ASSERT_EQ(0, simcard_wait_reads(0, 0, 1, 5000));

    log_clear();
    ultraMicTestStopRecord();
    expected = {log_d(kTag, "ultraMicTestStopRecord: enter")};
    cmd::append(expected, cmd::switch_lines(20, "false", 8, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(1, threads_joined());
    expect_recording(kUltrasoundRecordPath, 96000, 1, cmd::stream(0));
}

TEST_F(UltraMicRecording, AnyOtherValueWithTheKeywordStopsAndEndsTheActiveCase) {
    mixer_en("main", 1);
    log_clear();
    micTest("ultraMicRecordTest");

    std::vector<LogLine> expected = {log_i(kTag, "ultraMicRecordTest value:ultraMicRecordTest"),
                                     log_d(kTag, "ultraMicTestStopRecord: enter")};
    cmd::append(expected, cmd::switch_lines(0, "false", 8, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(1u, log_count(log_w(kWaveTag, "wave_capture_stop: this_cap_ctx is null")));
    EXPECT_EQ(-1, current_id);
}

TEST_F(UltraMicRecordingThreads, SecondStartWhileRecordingIsRefusedAndLeavesItsRoutesOn) {
    std::remove(kUltrasoundRecordPath);
    ultraMicTestStartRecord();
    ASSERT_EQ(0, simcard_wait_reads(0, 0, 1, 5000));
    micSealTestStartRecord(3);

    EXPECT_EQ(1u, log_count(log_e(kWaveTag, "wave_capture_start: device is busy.")));
    EXPECT_EQ(24, current_id);
    EXPECT_EQ(1u, simcard_stream_count());
    EXPECT_EQ(1, threads_created());

    ultraMicTestStopRecord();
    EXPECT_EQ(-1, current_id);
    expect_recording(kUltrasoundRecordPath, 96000, 1, cmd::stream(0));
}

// ---- microphone seal test ----------------------------------------------------

struct Seal {
    const char *label;
    const char *value;  // through micTest, or nullptr for the function itself
    int num_mic;
    int row;
};
void PrintTo(const Seal &p, std::ostream *os) { *os << p.label; }

class SealRecordingThreads : public CommandTest, public ::testing::WithParamInterface<Seal> {};

TEST_P(SealRecordingThreads, RecordsOneChannelPerMicrophoneOnTheRowsRoutes) {
    const Seal &p = GetParam();
    make_seal_folder();
    std::remove(kMicSealRecordPath);
    const cmd::Row row = cmd::documented_row(p.row);

    std::vector<LogLine> expected;
    if (p.value) {
        micTest(p.value);
        expected.push_back(log_i(kTag, std::string("micTest value:") + p.value));
    } else {
        micSealTestStartRecord(p.num_mic);
    }
    expected.push_back(
        log_d(kTag, "micSealTestStartRecord: num_mic " + std::to_string(p.num_mic)));
    cmd::append(expected, cmd::switch_lines(-1, row.name, 7, p.row));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(cmd::controls_of(row.start), cmd::journal_controls());
    EXPECT_EQ(p.row, current_id);
    ASSERT_EQ(0, simcard_wait_reads(0, 0, 2, 5000));

    log_clear();
    const size_t mark = simcard_journal_size();
    expected.clear();
    if (p.value) {
        micTest("MicSealTest=Stop");
        expected.push_back(log_i(kTag, "micTest value:MicSealTest=Stop"));
    } else {
        micSealTestStopRecord();
    }
    expected.push_back(log_d(kTag, "micSealTestStopRecord: enter"));
    cmd::append(expected, cmd::switch_lines(p.row, "false", 7, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(cmd::controls_of(row.end), cmd::journal_controls(mark));
    EXPECT_EQ(-1, current_id);

    ASSERT_EQ(1u, simcard_stream_count());
    const simcard_stream s = cmd::stream(0);
    EXPECT_EQ(0u, s.device);
    EXPECT_EQ(static_cast<unsigned int>(PCM_IN), s.flags);
    EXPECT_EQ(static_cast<unsigned int>(p.num_mic), s.config.channels);
    EXPECT_EQ(48000u, s.config.rate);
    EXPECT_TRUE(s.closed);
    expect_recording(kMicSealRecordPath, 48000, static_cast<uint32_t>(p.num_mic), s);
}

INSTANTIATE_TEST_SUITE_P(
    Microphones, SealRecordingThreads,
    ::testing::Values(Seal{"ThreeMicValue", "MicSealTest=ThreeMic", 3, 24},
                      Seal{"DualMicValue", "MicSealTest=DualMic", 2, 25},
                      Seal{"ThreeMicFunction", nullptr, 3, 24},
                      Seal{"FourMicsUseDualMicRoutes", nullptr, 4, 25}),
    [](const auto &info) { return std::string(info.param.label); });

class SealRecordingFolder : public CommandTest {};

TEST_F(SealRecordingFolder, MissingFolderRefusesTheFileAndLeavesTheRoutesOn) {
    std::filesystem::remove_all(AET_STORAGE_ROOT "/qelo_log");
    micTest("MicSealTest=DualMic");

    EXPECT_EQ(1u, log_count(log_e(kWaveTag, std::string("wave_capture_start: Unable to create "
                                                        "file '") +
                                                kMicSealRecordPath + "'\n")));
    EXPECT_EQ(25, current_id);
    EXPECT_EQ(cmd::controls_of(cmd::documented_row(25).start), cmd::journal_controls());
    EXPECT_EQ(0u, simcard_stream_count());
    EXPECT_EQ(0, threads_created());
    EXPECT_FALSE(std::filesystem::exists(kMicSealRecordPath));

    log_clear();
    micSealTestStopRecord();
    EXPECT_EQ(1u, log_count(log_w(kWaveTag, "wave_capture_stop: this_cap_ctx is null")));
    EXPECT_EQ(-1, current_id);
}

// ---- no card ------------------------------------------------------------------

struct NoCardCall {
    const char *label;
    void (*call)();
    const char *first_line;
};
void PrintTo(const NoCardCall &p, std::ostream *os) { *os << p.label; }

class RecordingWithoutCard : public CommandTest, public ::testing::WithParamInterface<NoCardCall> {};

TEST_P(RecordingWithoutCard, LogsTheCardCheckAndDoesNothingElse) {
    const NoCardCall &p = GetParam();
    ASSERT_EQ(0, simcard_set_card(0, nullptr));
    p.call();

    const std::vector<LogLine> expected = {log_d(kTag, p.first_line),
                                           log_e(kTag, "Unable to find sound card number")};
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_TRUE(log_lines_with_tag(kWaveTag).empty());
    EXPECT_EQ(0, threads_created());
}

INSTANTIATE_TEST_SUITE_P(
    Functions, RecordingWithoutCard,
    ::testing::Values(
        NoCardCall{"UltraStart", ultraMicTestStartRecord,
                   "ultraMicTestStartRecord: ultraReciverTestStartRecord"},
        NoCardCall{"UltraStop", ultraMicTestStopRecord, "ultraMicTestStopRecord: enter"},
        NoCardCall{"SealStart", [] { micSealTestStartRecord(2); },
                   "micSealTestStartRecord: num_mic 2"},
        NoCardCall{"SealStop", micSealTestStopRecord, "micSealTestStopRecord: enter"}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
