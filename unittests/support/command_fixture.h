// Fixture and helpers of the factory test command suites: the documented
// routes of the test cases, the log lines route switching writes for them,
// and a teardown that stops every worker and service through the library's
// own stop commands and checks that every thread created was joined.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_engineer_test.h"
#include "engines/capture_worker.h"
#include "engines/playback_worker.h"
#include "routing/route_switch.h"
#include "simcard.h"
#include "support/documented_routes.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"
#include "support/sim_records.h"
#include "support/thread_count.h"

namespace cmd {

inline constexpr char kTag[] = "audio_engineer_test";

using Pair = documented::Pair;
using PairList = documented::PairList;

// One row of the route table as documented: index, name, feature, and the
// start and end lists (empty for rows without routes).
struct Row {
    int index;
    const char *name;
    int feature;
    PairList start;
    PairList end;
};

inline Row documented_row(int index) {
    const documented::Route &r = documented::routes().at(static_cast<size_t>(index));
    return Row{index, r.name, static_cast<int>(r.feature), r.start, r.end};
}

// ---- expected log lines --------------------------------------------------

// The line route switching writes on entry.
inline LogLine switch_enter(int current, int feature, const std::string &name) {
    return log_d(kTag, "mixer_en feature: 0x1-FEATURE_ECHO_TEST 0x2-FEATURE_SINGLE_MIC_TEST "
                       "0x4-FEATURE_ECHO_TEST_I2S\nmixer_en current_id:" +
                           std::to_string(current) + " id:-1 feature:" + std::to_string(feature) +
                           " name:" + name + " enter");
}

inline void add_widget_lines(std::vector<LogLine> &lines, const PairList &pairs) {
    for (const auto &pair : pairs) {
        lines.push_back(log_d(kTag, "echo test set_widgets() parms1 = " + pair.first +
                                        ",parms2 = " + pair.second + "\n"));
    }
}

// Every line of one mixer_en(name, feature) call, given the active row
// (-1 for none) and the row it finds (-1 for none; `name` "false" finds
// nothing and logs nothing more).
inline std::vector<LogLine> switch_lines(int current, const std::string &name, int feature,
                                         int found) {
    std::vector<LogLine> lines{switch_enter(current, feature, name)};
    if (current >= 0) add_widget_lines(lines, documented_row(current).end);
    if (name == "false") return lines;
    if (found >= 0) {
        const Row row = documented_row(found);
        lines.push_back(log_d(kTag, "mixer_en index:" + std::to_string(found) + " feature:" +
                                        std::to_string(row.feature) + " name:" + row.name +
                                        " avail"));
        add_widget_lines(lines, row.start);
    } else {
        lines.push_back(log_e(kTag, "mixer_en name:" + name + " can not found test example!!"));
    }
    return lines;
}

inline void append(std::vector<LogLine> &to, const std::vector<LogLine> &lines) {
    to.insert(to.end(), lines.begin(), lines.end());
}

inline bool starts_with(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Lines of the command thread: the "audio_engineer_test" lines without the
// card lookup's own and without those of the two workers, which run
// concurrently and are checked on their own where they matter.
inline std::vector<LogLine> command_lines() {
    static const char *const kOtherPrefixes[] = {
        "get_snd_card_num:", "failed to allocate memory for snd_card_name",
        "Playing sample:",   "Capturing sample:",
        "Unable to open PCM device", "Unable to allocate",
        "read error",        "fseek num_read",
        "read end again",    "Error playing sample",
        "pcm close!",        "capture end!!!"};
    std::vector<LogLine> out;
    for (const auto &line : log_lines_with_tag(kTag)) {
        bool other = line.text == "playing";
        for (const char *prefix : kOtherPrefixes) other = other || starts_with(line.text, prefix);
        if (!other) out.push_back(line);
    }
    return out;
}

// ---- card observation ----------------------------------------------------

// Control names written since journal entry `from`, one per setting: the
// writes of one multi-value control are folded into one name.
inline std::vector<std::string> journal_controls(size_t from = 0) {
    std::vector<std::string> names;
    for (size_t i = from; i < simcard_journal_size(); ++i) {
        simcard_ctl_write write{};
        if (simcard_journal_get(i, &write) != 0) break;
        if (names.empty() || names.back() != write.control) names.emplace_back(write.control);
    }
    return names;
}

inline std::vector<std::string> controls_of(const PairList &pairs) {
    std::vector<std::string> names;
    for (const auto &pair : pairs) names.push_back(pair.first);
    return names;
}

using sim::stream;

inline std::string enum_value(const char *control) {
    char buf[64] = {};
    EXPECT_EQ(0, simcard_ctl_enum_value(0, control, buf, sizeof buf)) << control;
    return buf;
}

inline int int_value(const char *control) {
    int value = -1;
    EXPECT_EQ(0, simcard_ctl_value(0, control, 0, &value)) << control;
    return value;
}

// Bounded wait for a state that no simulator event marks (a worker's last
// action after its stream is closed).
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Every test stopped through the library's own stop commands, as the front
// end would. A playback worker that ended by itself is released only when
// the next worker starts; none will, so it is joined here.
inline void stop_all_tests() {
    micTest("false");
    speakerTest("false");
    echoTest("false");
    ultraReceiverTestStopPlayback();
    ultraMicTestStopRecord();
    if (!playback_running && threadPlayback != pthread_t{}) {
        pthread_join(threadPlayback, nullptr);
        threadPlayback = pthread_t{};
    }
}

}  // namespace cmd

class CommandTest : public SimTest {
protected:
    void TearDown() override {
        cmd::stop_all_tests();
        EXPECT_EQ(threads_created(), threads_joined()) << "a thread was left unjoined";
        SimTest::TearDown();
    }
};
