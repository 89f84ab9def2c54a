// Test route switching: ends the active test case, starts the requested one.
#include "routing/route_switch.h"

#include <android/log.h>
#include <tinyalsa/asoundlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "audio_engineer_test.h"
#include "common/card_lookup.h"
#include "common/handles.h"

namespace {

constexpr char kLogTag[] = "audio_engineer_test";
// Feature bits that allow a lookup by name alone.
constexpr uint32_t kByNameFeatures = FEATURE_ECHO_TEST | FEATURE_ECHO_TEST_I2S;
// Code of the mixer-open failure line, kept as the log readers know it.
constexpr int kMixerOpenFailureCode = 1142;

int find_row(const char *name, uint32_t feature) noexcept {
    for (int i = 0; i < AET_TEST_COUNT; ++i)
        if (all_test[i].feature == feature && std::strcmp(all_test[i].name, name) == 0) return i;
    if ((feature & kByNameFeatures) == 0) return -1;
    for (int i = 0; i < AET_TEST_COUNT; ++i)
        if (std::strcmp(all_test[i].name, name) == 0) return i;
    return -1;
}

}  // namespace

int current_id = -1;

void mixer_en(const char *name, int feature) noexcept {
    // A missing name is no row's name, spelled as the C library prints it.
    if (name == nullptr) name = "(null)";
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag,
                        "%s feature: 0x1-FEATURE_ECHO_TEST 0x2-FEATURE_SINGLE_MIC_TEST "
                        "0x4-FEATURE_ECHO_TEST_I2S\n%s current_id:%d id:%d feature:%d "
                        "name:%s enter",
                        "mixer_en", "mixer_en", current_id, -1, feature, name);

    const int card = find_card();
    if (card < 0) return;
    MixerHandle mixer(mixer_open(static_cast<unsigned int>(card)));
    if (!mixer) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "oops: %s: %d\n", std::strerror(errno),
                            kMixerOpenFailureCode);
        return;
    }

    if (current_id != -1) {
        const test_example &active = all_test[current_id];
        set_widgets(mixer.get(), active.disable_widgets, static_cast<int>(active.disable_count));
        current_id = -1;
    }
    if (std::strcmp(name, "false") == 0) return;

    const int row = find_row(name, static_cast<uint32_t>(feature));
    if (row < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s name:%s can not found test example!!",
                            "mixer_en", name);
        return;
    }
    const test_example &found = all_test[row];
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s index:%d feature:%d name:%s avail",
                        "mixer_en", row, static_cast<int>(found.feature), found.name);
    set_widgets(mixer.get(), found.enable_widgets, static_cast<int>(found.enable_count));
    current_id = row;
}
