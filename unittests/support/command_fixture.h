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
#include "support/log_capture.h"
#include "support/sim_fixture.h"
#include "support/sim_records.h"
#include "support/thread_count.h"

namespace cmd {

inline constexpr char kTag[] = "audio_engineer_test";

using Pair = std::pair<std::string, std::string>;
using PairList = std::vector<Pair>;

inline PairList zip(const std::vector<std::string> &controls,
                    const std::vector<std::string> &values) {
    PairList out;
    for (size_t i = 0; i < controls.size() && i < values.size(); ++i) {
        out.emplace_back(controls[i], values[i]);
    }
    return out;
}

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
    static const char *const kNames[AET_TEST_COUNT] = {
        "main",     "sec",       "nsmic",   "hsmic",     "hsmic_spk",
        "main_hp",  "sec_hp",    "hs_hp",   "main_hpl",  "sec_hpr",
        "main_hpr", "sec_hplr",  "nsmic_hsr", "hs_hpl",  "hs_hpr",
        "main_spk", "main",      "sec",     "nsmic",     "ultra_receiver",
        "ultra_mic", "receiver_test_handset", "receiver_test_headset",
        "speaker_test", "three_mic", "dual_mic"};
    static const int kFeatures[AET_TEST_COUNT] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                  1, 1, 1, 2, 2, 2, 9, 8, 5, 5, 6, 7, 7};
    Row row{index, kNames[index], kFeatures[index], {}, {}};

    const std::vector<std::string> echo_mic = {
        "TX_CDC_DMA_TX_3 Channels", "TX_AIF1_CAP Mixer DEC0", "TX DMIC MUX0",
        "TX_DEC0 Volume",           "TFA_CHIP_SELECTOR",      "TERT_MI2S_RX_DL_HL Switch",
        "TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3"};
    const std::vector<std::string> echo_mic_end = {"One", "0", "ZERO", "102", "0", "0", "0"};
    const std::vector<std::string> headset_mic = {
        "TX DEC0 MUX",      "TX SMIC MUX0", "TX_CDC_DMA_TX_3 Channels", "TX_AIF1_CAP Mixer DEC0",
        "ADC2_MIXER Switch", "ADC2 MUX",    "ADC2 Volume"};
    const std::vector<std::string> headset_mic_start = {"SWR_MIC", "ADC1", "One", "1",
                                                        "1",       "INP2", "8"};
    const std::vector<std::string> headset_mic_end = {"MSM_DMIC", "ZERO", "One", "0",
                                                      "0",        "ZERO", "12"};
    const std::vector<std::string> single_mic = {
        "MultiMedia1 Mixer TX_CDC_DMA_TX_3", "TX_CDC_DMA_TX_3 Channels",
        "TX_AIF1_CAP Mixer DEC0", "TX DMIC MUX0", "Singlemic Test"};
    auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    switch (index) {
        case 0:
        case 1:
        case 2: {
            const char *dmic = index == 0 ? "DMIC1" : index == 1 ? "DMIC2" : "DMIC3";
            const char *chip = index == 0 ? "1" : "2";
            row.start = zip(echo_mic, {"One", "1", dmic, "62", chip, "1", "1"});
            row.end = zip(echo_mic, echo_mic_end);
            break;
        }
        case 3: {
            const auto controls =
                join(headset_mic, {"TFA_CHIP_SELECTOR", "TERT_MI2S_RX_DL_HL Switch",
                                   "TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3"});
            row.start = zip(controls, join(headset_mic_start, {"1", "1", "1"}));
            row.end = zip(controls, join(headset_mic_end, {"0", "0", "0"}));
            break;
        }
        case 7: {
            const auto controls = join(
                headset_mic,
                {"RX_MACRO RX0 MUX", "RX_MACRO RX1 MUX", "RX_CDC_DMA_RX_0 Channels",
                 "RX INT0_1 MIX1 INP0", "RX INT1_1 MIX1 INP0", "RX INT0 DEM MUX",
                 "RX INT1 DEM MUX", "RX_COMP1 Switch", "RX_COMP2 Switch", "HPHL_COMP Switch",
                 "HPHR_COMP Switch", "HPHL_RDAC Switch", "HPHR_RDAC Switch",
                 "RX_CDC_DMA_RX_0_DL_HL Switch", "RX_CDC_DMA_RX_0 Port Mixer TX_CDC_DMA_TX_3"});
            row.start = zip(controls, join(headset_mic_start,
                                           {"AIF1_PB", "AIF1_PB", "Two", "RX0", "RX1",
                                            "CLSH_DSM_OUT", "CLSH_DSM_OUT", "1", "1", "1", "1",
                                            "1", "1", "1", "1"}));
            row.end = zip(controls, join(headset_mic_end,
                                         {"ZERO", "ZERO", "Two", "ZERO", "ZERO",
                                          "NORMAL_DSM_OUT", "NORMAL_DSM_OUT", "0", "0", "0",
                                          "0", "0", "0", "0", "0"}));
            break;
        }
        case 16:
        case 17:
        case 18: {
            const char *dmic = index == 16 ? "DMIC1" : index == 17 ? "DMIC2" : "DMIC3";
            row.start = zip(single_mic, {"1", "One", "1", dmic, "1"});
            row.end = zip(single_mic, {"0", "One", "0", "ZERO", "0"});
            break;
        }
        case 23:
            row.start = {{"TFA_CHIP_SELECTOR", "0"}, {"TERT_MI2S_RX Audio Mixer MultiMedia1", "1"}};
            row.end = {{"TFA_CHIP_SELECTOR", "0"}, {"TERT_MI2S_RX Audio Mixer MultiMedia1", "0"}};
            break;
        case 24:
            row.start = {{"TX_CDC_DMA_TX_3 Channels", "Three"},
                         {"TX_AIF1_CAP Mixer DEC1", "1"},
                         {"TX DMIC MUX1", "DMIC1"},
                         {"TX_AIF1_CAP Mixer DEC2", "1"},
                         {"TX DMIC MUX2", "DMIC2"},
                         {"TX_AIF1_CAP Mixer DEC3", "1"},
                         {"TX DMIC MUX3", "DMIC3"},
                         {"Singlemic Test", "1"},
                         {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1"}};
            row.end = {{"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "0"},
                       {"Singlemic Test", "0"},
                       {"TX_CDC_DMA_TX_3 Channels", "One"},
                       {"TX_AIF1_CAP Mixer DEC1", "0"},
                       {"TX DMIC MUX1", "ZERO"},
                       {"TX_AIF1_CAP Mixer DEC2", "0"},
                       {"TX DMIC MUX2", "ZERO"},
                       {"TX_AIF1_CAP Mixer DEC3", "0"},
                       {"TX DMIC MUX3", "ZERO"}};
            break;
        case 25:
            row.start = {{"TX_CDC_DMA_TX_3 Channels", "Two"},
                         {"TX_AIF1_CAP Mixer DEC1", "1"},
                         {"TX DMIC MUX1", "DMIC1"},
                         {"TX_AIF1_CAP Mixer DEC2", "1"},
                         {"TX DMIC MUX2", "DMIC3"},
                         {"Singlemic Test", "1"},
                         {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1"}};
            row.end = {{"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "0"},
                       {"Singlemic Test", "0"},
                       {"TX_CDC_DMA_TX_3 Channels", "One"},
                       {"TX_AIF1_CAP Mixer DEC1", "0"},
                       {"TX DMIC MUX1", "ZERO"},
                       {"TX_AIF1_CAP Mixer DEC2", "0"},
                       {"TX DMIC MUX2", "ZERO"}};
            break;
        default:
            break;
    }
    return row;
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
