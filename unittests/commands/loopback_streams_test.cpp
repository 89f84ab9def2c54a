// Loopback streams: claiming, opening and releasing the echo test's capture
// and playback streams. The library objects' pcm_close goes through the
// wrapper below, so a failing close can be injected.
#include <gtest/gtest.h>
#include <tinyalsa/asoundlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "support/command_fixture.h"

// Result the next pcm_close reports after closing, once; 0 for none.
std::atomic<int> g_close_result{0};

extern "C" int __real_pcm_close(struct pcm *p);
extern "C" int __wrap_pcm_close(struct pcm *p) {
    const int ret = __real_pcm_close(p);
    const int injected = g_close_result.exchange(0);
    return injected != 0 ? injected : ret;
}

namespace {

using cmd::kTag;

struct Direction {
    const char *label;
    int (*enable)(unsigned int);
    int (*disable)();
    const char *enable_name;
    const char *disable_name;
    unsigned int flags;
    int capture;
    unsigned int device;
    // What a successful enable logs; a repeated enable; a disable with
    // nothing claimed.
    std::vector<LogLine> started;
    std::vector<LogLine> repeated;
    std::vector<LogLine> idle_disable;
};
void PrintTo(const Direction &d, std::ostream *os) { *os << d.label; }

std::vector<Direction> directions() {
    return {
        {"playback", aplay_en, aplay_dis, "aplay_en", "aplay_dis", PCM_OUT, 0, 40, {}, {}, {}},
        {"capture",
         arec_en,
         arec_dis,
         "arec_en",
         "arec_dis",
         PCM_IN,
         1,
         31,
         {log_i(kTag, "arec_en start sucess")},
         {log_e(kTag, "arec_en arec_count:1 return")},
         {log_e(kTag, "arec_dis arec_count:0 return")}},
    };
}

const sim::StreamSettings kLoopback{1, 48000, 1024, 2, PCM_FORMAT_S16_LE};

std::string end_text(const Direction &d) { return std::string(d.disable_name) + "():end..."; }

class LoopbackStreams : public CommandTest, public ::testing::WithParamInterface<Direction> {};

TEST_P(LoopbackStreams, EnableOpensAndStartsTheLoopbackConfigurationWithoutMovingData) {
    const Direction &d = GetParam();
    ASSERT_EQ(0, d.enable(d.device));

    ASSERT_EQ(1u, simcard_stream_count());
    const simcard_stream s = cmd::stream(0);
    EXPECT_EQ(0, s.card);
    EXPECT_EQ(d.device, s.device);
    EXPECT_EQ(d.flags, s.flags);
    EXPECT_TRUE(sim::has_settings(s.config, kLoopback));
    EXPECT_TRUE(sim::has_default_thresholds(s));
    EXPECT_TRUE(s.ready);
    EXPECT_TRUE(s.started);
    EXPECT_FALSE(s.closed);
    EXPECT_EQ(0u, s.writes);
    EXPECT_EQ(0u, s.reads);
    EXPECT_EQ(d.started, cmd::command_lines());

    log_clear();
    EXPECT_EQ(0, d.disable());
    EXPECT_TRUE(cmd::stream(0).closed);
    EXPECT_EQ(0u, simcard_open_pcms());
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, end_text(d))}, cmd::command_lines());
}

TEST_P(LoopbackStreams, RepeatedEnableOpensNothing) {
    const Direction &d = GetParam();
    ASSERT_EQ(0, d.enable(d.device));
    log_clear();

    EXPECT_EQ(0, d.enable(d.device));
    EXPECT_EQ(1u, simcard_stream_count());
    EXPECT_EQ(d.repeated, cmd::command_lines());
    EXPECT_EQ(0, d.disable());
}

TEST_P(LoopbackStreams, DisableWithNothingClaimed) {
    const Direction &d = GetParam();
    EXPECT_EQ(0, d.disable());
    EXPECT_EQ(d.idle_disable, cmd::command_lines());
    EXPECT_EQ(0u, simcard_stream_count());
}

TEST_P(LoopbackStreams, EnableAfterDisableOpensAgain) {
    const Direction &d = GetParam();
    ASSERT_EQ(0, d.enable(d.device));
    ASSERT_EQ(0, d.disable());
    ASSERT_EQ(0, d.enable(d.device));
    ASSERT_EQ(2u, simcard_stream_count());
    EXPECT_TRUE(cmd::stream(0).closed);
    EXPECT_FALSE(cmd::stream(1).closed);
    EXPECT_EQ(0, d.disable());
}

TEST_P(LoopbackStreams, AbsentDeviceFailsWithIoErrorAndStaysClaimedUntilDisabled) {
    const Direction &d = GetParam();
    ASSERT_EQ(0, simcard_set_pcm_present(0, d.device, d.capture, 0));

    EXPECT_EQ(-5, d.enable(d.device));
    ASSERT_EQ(1u, simcard_stream_count());
    EXPECT_FALSE(cmd::stream(0).ready);
    EXPECT_TRUE(cmd::stream(0).closed) << "a not-ready handle must still be closed";
    // The same open, made here, gives the error text the enable reports.
    const std::string error = sim::open_error(d.device, d.flags, kLoopback);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, std::string(d.enable_name) + ": " + error)},
              cmd::command_lines());

    // Claimed without a handle: a further enable does nothing.
    log_clear();
    const size_t streams = simcard_stream_count();
    EXPECT_EQ(0, d.enable(d.device));
    EXPECT_EQ(streams, simcard_stream_count());
    EXPECT_EQ(d.repeated, cmd::command_lines());

    // The disable has no handle to close and returns the direction to idle.
    log_clear();
    EXPECT_EQ(0, d.disable());
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, end_text(d))}, cmd::command_lines());
    log_clear();
    EXPECT_EQ(0, d.disable());
    EXPECT_EQ(d.idle_disable, cmd::command_lines());
}

TEST_P(LoopbackStreams, FailedStartReturnsItsResultAndClosesTheStream) {
    const Direction &d = GetParam();
    simcard_fail_pcm_start(0, d.device, d.capture, 1);

    // The card's pcm_start fails with -1, as tinyalsa's does.
    EXPECT_EQ(-1, d.enable(d.device));
    ASSERT_EQ(1u, simcard_stream_count());
    EXPECT_TRUE(cmd::stream(0).ready);
    EXPECT_TRUE(cmd::stream(0).closed);
    EXPECT_EQ(0u, simcard_open_pcms());
    EXPECT_EQ(std::vector<LogLine>{log_e(
                  kTag, std::string(d.enable_name) + "::error pcm_start ret = -1...\n")},
              cmd::command_lines());

    log_clear();
    EXPECT_EQ(0, d.disable());
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, end_text(d))}, cmd::command_lines());
}

TEST_P(LoopbackStreams, NoCardFailsWithIoErrorAndStaysClaimedUntilDisabled) {
    const Direction &d = GetParam();
    ASSERT_EQ(0, simcard_set_card(0, nullptr));

    EXPECT_EQ(-5, d.enable(d.device));
    EXPECT_EQ(0u, simcard_stream_count());
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, "Unable to find sound card number")},
              cmd::command_lines());

    log_clear();
    EXPECT_EQ(0, d.enable(d.device));
    EXPECT_EQ(d.repeated, cmd::command_lines());

    log_clear();
    EXPECT_EQ(0, d.disable());
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, end_text(d))}, cmd::command_lines());
}

TEST_P(LoopbackStreams, NegativeCloseIsOnlyLoggedAndTheDirectionStillBecomesIdle) {
    const Direction &d = GetParam();
    ASSERT_EQ(0, d.enable(d.device));
    log_clear();

    g_close_result = -22;
    EXPECT_EQ(0, d.disable());
    EXPECT_EQ(0, g_close_result.load()) << "the held stream was closed";
    EXPECT_TRUE(cmd::stream(0).closed);
    const std::vector<LogLine> expected = {
        log_e(kTag, std::string(d.disable_name) + "():faild..."), log_e(kTag, end_text(d))};
    EXPECT_EQ(expected, cmd::command_lines());

    log_clear();
    EXPECT_EQ(0, d.disable());
    EXPECT_EQ(d.idle_disable, cmd::command_lines());
}

INSTANTIATE_TEST_SUITE_P(Directions, LoopbackStreams, ::testing::ValuesIn(directions()),
                         [](const auto &info) { return std::string(info.param.label); });

class LoopbackDirections : public CommandTest {};

TEST_F(LoopbackDirections, ReleasingOneLeavesTheOtherRunning) {
    ASSERT_EQ(0, arec_en(31));
    ASSERT_EQ(0, aplay_en(40));
    ASSERT_EQ(0, aplay_dis());
    EXPECT_TRUE(cmd::stream(1).closed);
    EXPECT_FALSE(cmd::stream(0).closed);
    EXPECT_EQ(1u, simcard_open_pcms());
    ASSERT_EQ(0, arec_dis());
    EXPECT_EQ(0u, simcard_open_pcms());
}

}  // namespace
