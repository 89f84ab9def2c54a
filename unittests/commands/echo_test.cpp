// Echo test command: route switching, the loopback streams each path claims,
// and the remembered value.
#include <gtest/gtest.h>
#include <tinyalsa/asoundlib.h>

#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "support/command_fixture.h"

namespace {

using cmd::kTag;

LogLine echo_line(const std::string &value, const std::string &pre, bool same) {
    return log_d(kTag, "echoTest value=" + value + " pre_string=" + pre + " same " +
                           (same ? "1" : "0"));
}

// Both loopback directions claimed: what releasing them logs.
const std::vector<LogLine> kReleaseClaimed = {log_e(kTag, "aplay_dis():end..."),
                                              log_e(kTag, "arec_dis():end...")};
// Nothing claimed: only the capture release says so.
const std::vector<LogLine> kReleaseIdle = {log_e(kTag, "arec_dis arec_count:0 return")};

void expect_loopback_stream(size_t i, unsigned int device, unsigned int flags) {
    const simcard_stream s = cmd::stream(i);
    EXPECT_EQ(0, s.card);
    EXPECT_EQ(device, s.device);
    EXPECT_EQ(flags, s.flags);
    EXPECT_TRUE(sim::has_settings(s.config, {1, 48000, 1024, 2, PCM_FORMAT_S16_LE}));
    EXPECT_TRUE(s.ready);
    EXPECT_TRUE(s.started);
    EXPECT_FALSE(s.closed);
    EXPECT_EQ(0u, s.writes + s.reads) << "a loopback stream never carries data";
}

class EchoTest : public CommandTest {};

TEST_F(EchoTest, MainThenFalseStartsAndEndsRowZeroWithBothStreams) {
    echoTest("main");

    std::vector<LogLine> expected = {echo_line("main", "", false), log_d(kTag, "mic echo testing")};
    cmd::append(expected, kReleaseIdle);
    cmd::append(expected, cmd::switch_lines(-1, "main", 1, 0));
    expected.push_back(log_i(kTag, "arec_en start sucess"));
    EXPECT_EQ(expected, cmd::command_lines());

    const cmd::Row row = cmd::documented_row(0);
    EXPECT_EQ(cmd::controls_of(row.start), cmd::journal_controls());
    EXPECT_EQ("DMIC1", cmd::enum_value("TX DMIC MUX0"));
    EXPECT_EQ(62, cmd::int_value("TX_DEC0 Volume"));
    EXPECT_EQ(0, current_id);
    ASSERT_EQ(2u, simcard_stream_count());
    expect_loopback_stream(0, 31, PCM_IN);
    expect_loopback_stream(1, 40, PCM_OUT);

    log_clear();
    const size_t mark = simcard_journal_size();
    echoTest("false");

    expected = {echo_line("false", "main", false)};
    cmd::append(expected, kReleaseClaimed);
    expected.push_back(log_d(kTag, "exit sec mic echo test"));
    cmd::append(expected, cmd::switch_lines(0, "false", 1, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(cmd::controls_of(row.end), cmd::journal_controls(mark));
    EXPECT_EQ("ZERO", cmd::enum_value("TX DMIC MUX0"));
    EXPECT_EQ(102, cmd::int_value("TX_DEC0 Volume"));
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(2u, simcard_stream_count());
    EXPECT_TRUE(cmd::stream(0).closed);
    EXPECT_TRUE(cmd::stream(1).closed);
    EXPECT_EQ(0u, simcard_open_pcms());

    // "false" is now the remembered value.
    log_clear();
    echoTest("false");
    EXPECT_EQ(echo_line("false", "false", true), cmd::command_lines().front());
}

struct EchoPath {
    const char *value;
    int row;
    unsigned int playback_device;
    const char *path_line;
};
void PrintTo(const EchoPath &p, std::ostream *os) { *os << p.value; }

class EchoTestPaths : public CommandTest, public ::testing::WithParamInterface<EchoPath> {};

TEST_P(EchoTestPaths, StartsTheRowAndClaimsCaptureThenPlayback) {
    const EchoPath &p = GetParam();
    echoTest(p.value);

    std::vector<LogLine> expected = {echo_line(p.value, "", false), log_d(kTag, p.path_line)};
    cmd::append(expected, kReleaseIdle);
    cmd::append(expected, cmd::switch_lines(-1, p.value, 1, p.row));
    expected.push_back(log_i(kTag, "arec_en start sucess"));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(p.row, current_id);
    EXPECT_EQ(cmd::controls_of(cmd::documented_row(p.row).start), cmd::journal_controls());
    ASSERT_EQ(2u, simcard_stream_count());
    expect_loopback_stream(0, 31, PCM_IN);
    expect_loopback_stream(1, p.playback_device, PCM_OUT);

    echoTest("false");
    EXPECT_EQ(0u, simcard_open_pcms());
    EXPECT_EQ(-1, current_id);
}

INSTANTIATE_TEST_SUITE_P(
    Values, EchoTestPaths,
    ::testing::Values(EchoPath{"main", 0, 40, "mic echo testing"},
                      EchoPath{"sec", 1, 40, "mic echo testing"},
                      EchoPath{"nsmic", 2, 40, "mic echo testing"},
                      EchoPath{"hsmic", 3, 40, "mic echo testing"},
                      EchoPath{"hsmic_spk", 4, 40, "mic echo testing"},
                      EchoPath{"main_spk", 15, 40, "mic echo testing"},
                      EchoPath{"hs_hp", 7, 30, "headphone mic echo testing"}),
    [](const auto &info) { return std::string(info.param.value); });

TEST_F(EchoTest, SameValueTwiceStopsTheStreamsAndReappliesTheRow) {
    echoTest("main");
    log_clear();
    const size_t mark = simcard_journal_size();
    echoTest("main");

    std::vector<LogLine> expected = {echo_line("main", "main", true)};
    cmd::append(expected, kReleaseClaimed);
    expected.push_back(log_d(kTag, "exit sec mic echo test"));
    cmd::append(expected, cmd::switch_lines(0, "main", 1, 0));
    EXPECT_EQ(expected, cmd::command_lines());

    const cmd::Row row = cmd::documented_row(0);
    std::vector<std::string> controls = cmd::controls_of(row.end);
    const std::vector<std::string> start = cmd::controls_of(row.start);
    controls.insert(controls.end(), start.begin(), start.end());
    EXPECT_EQ(controls, cmd::journal_controls(mark));
    EXPECT_EQ(0, current_id);
    EXPECT_EQ(2u, simcard_stream_count()) << "the stop path opens no stream";
    EXPECT_EQ(0u, simcard_open_pcms());
}

TEST_F(EchoTest, NineCharacterValueNeverEqualsTheRememberedPrefix) {
    echoTest("hsmic_spk");
    log_clear();
    echoTest("hsmic_spk");

    std::vector<LogLine> expected = {echo_line("hsmic_spk", "hsmic_sp", false),
                                     log_d(kTag, "mic echo testing")};
    cmd::append(expected, kReleaseClaimed);
    cmd::append(expected, cmd::switch_lines(4, "hsmic_spk", 1, 4));
    expected.push_back(log_i(kTag, "arec_en start sucess"));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(4u, simcard_stream_count());
    EXPECT_EQ(2u, simcard_open_pcms());
    expect_loopback_stream(2, 31, PCM_IN);
    expect_loopback_stream(3, 40, PCM_OUT);
}

TEST_F(EchoTest, AncIsIgnoredAndNotRemembered) {
    echoTest("main");
    log_clear();
    const size_t journal = simcard_journal_size();
    const unsigned int mixer_opens = simcard_mixer_opens(0);

    echoTest("anc");
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(journal, simcard_journal_size());
    EXPECT_EQ(mixer_opens, simcard_mixer_opens(0));
    EXPECT_EQ(2u, simcard_stream_count());
    EXPECT_EQ(2u, simcard_open_pcms());

    // "main" is still remembered: the next "main" takes the stop path.
    echoTest("main");
    EXPECT_EQ(echo_line("main", "main", true), cmd::command_lines().front());
    EXPECT_EQ(0u, simcard_open_pcms());
}

TEST_F(EchoTest, FeatureOneRowWithoutRoutesTakesTheStopPathAndBecomesActive) {
    echoTest("sec_hp");

    std::vector<LogLine> expected = {echo_line("sec_hp", "", false)};
    cmd::append(expected, kReleaseIdle);
    expected.push_back(log_d(kTag, "exit sec mic echo test"));
    cmd::append(expected, cmd::switch_lines(-1, "sec_hp", 1, 6));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(6, current_id);
    EXPECT_EQ(0u, simcard_journal_size());
    EXPECT_EQ(0u, simcard_stream_count());
}

TEST_F(EchoTest, StopValueOfAnotherFeatureStartsThatRowThroughTheFallback) {
    echoTest("main");
    log_clear();
    echoTest("speaker_test");

    std::vector<LogLine> expected = {echo_line("speaker_test", "main", false)};
    cmd::append(expected, kReleaseClaimed);
    expected.push_back(log_d(kTag, "exit sec mic echo test"));
    cmd::append(expected, cmd::switch_lines(0, "speaker_test", 1, 23));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(23, current_id);
    EXPECT_EQ(0u, simcard_open_pcms());
}

TEST_F(EchoTest, UnknownValueEndsTheActiveCase) {
    echoTest("main");
    log_clear();
    echoTest("nothing");

    std::vector<LogLine> expected = {echo_line("nothing", "main", false)};
    cmd::append(expected, kReleaseClaimed);
    expected.push_back(log_d(kTag, "exit sec mic echo test"));
    cmd::append(expected, cmd::switch_lines(0, "nothing", 1, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(0u, simcard_open_pcms());
}

TEST_F(EchoTest, PlaybackDeviceMissingLeavesOnlyCaptureAndTheStopReleasesIt) {
    ASSERT_EQ(0, simcard_set_pcm_present(0, 40, 0, 0));
    echoTest("main");

    ASSERT_EQ(2u, simcard_stream_count());
    expect_loopback_stream(0, 31, PCM_IN);
    EXPECT_FALSE(cmd::stream(1).ready);
    EXPECT_TRUE(cmd::stream(1).closed);
    const std::vector<LogLine> lines = cmd::command_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(ANDROID_LOG_ERROR, lines.back().priority);
    EXPECT_EQ(0u, lines.back().text.rfind("aplay_en: ", 0)) << lines.back();
    EXPECT_EQ(log_i(kTag, "arec_en start sucess"), lines[lines.size() - 2]);

    log_clear();
    echoTest("false");
    std::vector<LogLine> expected = {echo_line("false", "main", false)};
    cmd::append(expected, kReleaseClaimed);
    expected.push_back(log_d(kTag, "exit sec mic echo test"));
    cmd::append(expected, cmd::switch_lines(0, "false", 1, -1));
    EXPECT_EQ(expected, cmd::command_lines());
    EXPECT_EQ(0u, simcard_open_pcms());
}

}  // namespace
