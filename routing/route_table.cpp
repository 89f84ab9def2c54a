// The test route table: the 26 test cases and the card's mixer settings
// that start and end each of them. Control names and values are the
// codec's own strings and are written to the card as they stand.
#include <cstddef>
#include <cstdint>

#include "audio_engineer_test.h"

namespace {

// Row 0, "main", echo test.
constexpr widget kMainEchoStart[] = {
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "1"},
    {"TX DMIC MUX0", "DMIC1"},
    {"TX_DEC0 Volume", "62"},
    {"TFA_CHIP_SELECTOR", "1"},
    {"TERT_MI2S_RX_DL_HL Switch", "1"},
    {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "1"},
};
// These are fixed values, not a copy of what the controls held before the test: mixer_en reads
// nothing back. TX_DEC0 Volume, for example, goes from 62 in the start list to 102 here, whatever
// it was earlier. The channel count is "One" in both lists, so that pair changes nothing at the
// end.
constexpr widget kMainEchoEnd[] = {
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "0"},
    {"TX DMIC MUX0", "ZERO"},
    {"TX_DEC0 Volume", "102"},
    {"TFA_CHIP_SELECTOR", "0"},
    {"TERT_MI2S_RX_DL_HL Switch", "0"},
    {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "0"},
};

// Row 1, "sec", echo test.
constexpr widget kSecEchoStart[] = {
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "1"},
    {"TX DMIC MUX0", "DMIC2"},
    {"TX_DEC0 Volume", "62"},
    {"TFA_CHIP_SELECTOR", "2"},
    {"TERT_MI2S_RX_DL_HL Switch", "1"},
    {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "1"},
};
// Pair for pair the same as kMainEchoEnd. The start lists differ only in the microphone (DMIC2)
// and the selector (2), and both are cleared by the same "ZERO" and "0".
constexpr widget kSecEchoEnd[] = {
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "0"},
    {"TX DMIC MUX0", "ZERO"},
    {"TX_DEC0 Volume", "102"},
    {"TFA_CHIP_SELECTOR", "0"},
    {"TERT_MI2S_RX_DL_HL Switch", "0"},
    {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "0"},
};

// Row 2, "nsmic", echo test.
constexpr widget kNsmicEchoStart[] = {
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "1"},
    {"TX DMIC MUX0", "DMIC3"},
    {"TX_DEC0 Volume", "62"},
    {"TFA_CHIP_SELECTOR", "2"},
    {"TERT_MI2S_RX_DL_HL Switch", "1"},
    {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "1"},
};
// Each control written by the start list has its pair here. Keep it so when adding one: mixer_en
// writes just this list and then sets current_id to -1, so a control left out would stay as the
// test set it.
constexpr widget kNsmicEchoEnd[] = {
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "0"},
    {"TX DMIC MUX0", "ZERO"},
    {"TX_DEC0 Volume", "102"},
    {"TFA_CHIP_SELECTOR", "0"},
    {"TERT_MI2S_RX_DL_HL Switch", "0"},
    {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "0"},
};

// Row 3, "hsmic", echo test: the headset microphone.
constexpr widget kHsmicEchoStart[] = {
    {"TX DEC0 MUX", "SWR_MIC"},
    {"TX SMIC MUX0", "ADC1"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "1"},
    {"ADC2_MIXER Switch", "1"},
    {"ADC2 MUX", "INP2"},
    {"ADC2 Volume", "8"},
    {"TFA_CHIP_SELECTOR", "1"},
    {"TERT_MI2S_RX_DL_HL Switch", "1"},
    {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "1"},
};
// TX DEC0 MUX goes back to "MSM_DMIC" and not to "ZERO" because the rows that use a DMIC on DEC0
// never write this control. Without the pair, a "main" test started after this one would still
// have SWR_MIC selected. TX_DEC0 Volume is absent since the start list leaves it alone.
constexpr widget kHsmicEchoEnd[] = {
    {"TX DEC0 MUX", "MSM_DMIC"},
    {"TX SMIC MUX0", "ZERO"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "0"},
    {"ADC2_MIXER Switch", "0"},
    {"ADC2 MUX", "ZERO"},
    {"ADC2 Volume", "12"},
    {"TFA_CHIP_SELECTOR", "0"},
    {"TERT_MI2S_RX_DL_HL Switch", "0"},
    {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "0"},
};

// Row 7, "hs_hp", echo test: the headset microphone to the headphones.
constexpr widget kHsHpEchoStart[] = {
    {"TX DEC0 MUX", "SWR_MIC"},
    {"TX SMIC MUX0", "ADC1"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "1"},
    {"ADC2_MIXER Switch", "1"},
    {"ADC2 MUX", "INP2"},
    {"ADC2 Volume", "8"},
    {"RX_MACRO RX0 MUX", "AIF1_PB"},
    {"RX_MACRO RX1 MUX", "AIF1_PB"},
    {"RX_CDC_DMA_RX_0 Channels", "Two"},
    {"RX INT0_1 MIX1 INP0", "RX0"},
    {"RX INT1_1 MIX1 INP0", "RX1"},
    {"RX INT0 DEM MUX", "CLSH_DSM_OUT"},
    {"RX INT1 DEM MUX", "CLSH_DSM_OUT"},
    {"RX_COMP1 Switch", "1"},
    {"RX_COMP2 Switch", "1"},
    {"HPHL_COMP Switch", "1"},
    {"HPHR_COMP Switch", "1"},
    {"HPHL_RDAC Switch", "1"},
    {"HPHR_RDAC Switch", "1"},
    {"RX_CDC_DMA_RX_0_DL_HL Switch", "1"},
    {"RX_CDC_DMA_RX_0 Port Mixer TX_CDC_DMA_TX_3", "1"},
};
// The first seven pairs equal those of kHsmicEchoEnd, as both rows set up the headset microphone
// alike; a change to that part belongs in both. Not everything returns to zero: the two DEM muxes
// go to "NORMAL_DSM_OUT", and RX_CDC_DMA_RX_0 Channels keeps "Two" from the start list. The port
// mixer that joins capture to playback is cut last, after both ends of the path.
constexpr widget kHsHpEchoEnd[] = {
    {"TX DEC0 MUX", "MSM_DMIC"},
    {"TX SMIC MUX0", "ZERO"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "0"},
    {"ADC2_MIXER Switch", "0"},
    {"ADC2 MUX", "ZERO"},
    {"ADC2 Volume", "12"},
    {"RX_MACRO RX0 MUX", "ZERO"},
    {"RX_MACRO RX1 MUX", "ZERO"},
    {"RX_CDC_DMA_RX_0 Channels", "Two"},
    {"RX INT0_1 MIX1 INP0", "ZERO"},
    {"RX INT1_1 MIX1 INP0", "ZERO"},
    {"RX INT0 DEM MUX", "NORMAL_DSM_OUT"},
    {"RX INT1 DEM MUX", "NORMAL_DSM_OUT"},
    {"RX_COMP1 Switch", "0"},
    {"RX_COMP2 Switch", "0"},
    {"HPHL_COMP Switch", "0"},
    {"HPHR_COMP Switch", "0"},
    {"HPHL_RDAC Switch", "0"},
    {"HPHR_RDAC Switch", "0"},
    {"RX_CDC_DMA_RX_0_DL_HL Switch", "0"},
    {"RX_CDC_DMA_RX_0 Port Mixer TX_CDC_DMA_TX_3", "0"},
};

// Row 16, "main", single microphone test.
constexpr widget kMainMicStart[] = {
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "1"},
    {"TX DMIC MUX0", "DMIC1"},
    {"Singlemic Test", "1"},
};
// This row is found only with feature 0x2: that feature has no lookup by name alone, and a bare
// "main" stops at row 0. Unlike the echo row, neither list writes TX_DEC0 Volume, so the level is
// the one already on the card, which is 102 after an echo "main" has ended.
constexpr widget kMainMicEnd[] = {
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "0"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "0"},
    {"TX DMIC MUX0", "ZERO"},
    {"Singlemic Test", "0"},
};

// Row 17, "sec", single microphone test.
constexpr widget kSecMicStart[] = {
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "1"},
    {"TX DMIC MUX0", "DMIC2"},
    {"Singlemic Test", "1"},
};
// The three single microphone rows share DEC0 and TX DMIC MUX0, so an end list has to be written
// before the next start list. Going from "main" to "sec", the mux takes DMIC1, ZERO, DMIC2; in the
// other order the late ZERO would cut off the new microphone.
constexpr widget kSecMicEnd[] = {
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "0"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "0"},
    {"TX DMIC MUX0", "ZERO"},
    {"Singlemic Test", "0"},
};

// Row 18, "nsmic", single microphone test.
constexpr widget kNsmicMicStart[] = {
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "1"},
    {"TX DMIC MUX0", "DMIC3"},
    {"Singlemic Test", "1"},
};
// The first character decides how set_widgets writes a value: "0" is sent as an integer to every
// value of the control, while "ZERO" and "One" are looked up as enumeration items.
constexpr widget kNsmicMicEnd[] = {
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "0"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC0", "0"},
    {"TX DMIC MUX0", "ZERO"},
    {"Singlemic Test", "0"},
};

// Row 23, "speaker_test".
constexpr widget kSpeakerStart[] = {
    {"TFA_CHIP_SELECTOR", "0"},
    {"TERT_MI2S_RX Audio Mixer MultiMedia1", "1"},
};
// The selector is 0 in both lists, so the start puts it in a known state and only the MultiMedia1
// pair really switches at the end.
constexpr widget kSpeakerEnd[] = {
    {"TFA_CHIP_SELECTOR", "0"},
    {"TERT_MI2S_RX Audio Mixer MultiMedia1", "0"},
};

// Row 24, "three_mic", microphone seal test: DMIC1-3 on three capture
// channels. The end list is not the start list's order: the capture path
// is cut first.
constexpr widget kThreeMicStart[] = {
    {"TX_CDC_DMA_TX_3 Channels", "Three"},
    {"TX_AIF1_CAP Mixer DEC1", "1"},
    {"TX DMIC MUX1", "DMIC1"},
    {"TX_AIF1_CAP Mixer DEC2", "1"},
    {"TX DMIC MUX2", "DMIC2"},
    {"TX_AIF1_CAP Mixer DEC3", "1"},
    {"TX DMIC MUX3", "DMIC3"},
    {"Singlemic Test", "1"},
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1"},
};
// Clearing DEC1 to DEC3 matters because the echo and single microphone rows use DEC0 and would not
// undo them. The channel count must also come down from "Three" to "One".
constexpr widget kThreeMicEnd[] = {
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "0"},
    {"Singlemic Test", "0"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC1", "0"},
    {"TX DMIC MUX1", "ZERO"},
    {"TX_AIF1_CAP Mixer DEC2", "0"},
    {"TX DMIC MUX2", "ZERO"},
    {"TX_AIF1_CAP Mixer DEC3", "0"},
    {"TX DMIC MUX3", "ZERO"},
};

// Row 25, "dual_mic", microphone seal test: DMIC1 and DMIC3 (not DMIC2).
constexpr widget kDualMicStart[] = {
    {"TX_CDC_DMA_TX_3 Channels", "Two"},
    {"TX_AIF1_CAP Mixer DEC1", "1"},
    {"TX DMIC MUX1", "DMIC1"},
    {"TX_AIF1_CAP Mixer DEC2", "1"},
    {"TX DMIC MUX2", "DMIC3"},
    {"Singlemic Test", "1"},
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1"},
};
// DEC3 and TX DMIC MUX3 are missing because this row never sets them; if "three_mic" ran before,
// its own end list has cleared them.
constexpr widget kDualMicEnd[] = {
    {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "0"},
    {"Singlemic Test", "0"},
    {"TX_CDC_DMA_TX_3 Channels", "One"},
    {"TX_AIF1_CAP Mixer DEC1", "0"},
    {"TX DMIC MUX1", "ZERO"},
    {"TX_AIF1_CAP Mixer DEC2", "0"},
    {"TX DMIC MUX2", "ZERO"},
};

// Taking the arrays by reference lets the compiler deduce both lengths, so a pair added to a list
// is counted without further edits. The two lengths may differ.
template <std::size_t StartN, std::size_t EndN>
constexpr test_example routed(uint32_t feature, const widget (&start)[StartN],
                              const widget (&end)[EndN], const char *name) {
    // The order must follow the fields of test_example. Start and end have the same type, so
    // swapping them would still compile. The row keeps pointers to the lists, which therefore need
    // static storage. Row 23 gets counts 2 and 2.
    return {feature, start, end, static_cast<uint32_t>(StartN),
            static_cast<uint32_t>(EndN), name};
}

// No routes: selecting it writes no control, it only becomes the active
// case.
constexpr test_example unrouted(uint32_t feature, const char *name) {
    // set_widgets returns at once for a count of 0, so the null lists are never read. The previous
    // case's end list is still written before this one becomes active: "main" followed by
    // "hsmic_spk" clears the routes of row 0 and leaves current_id at 4.
    return {feature, nullptr, nullptr, 0, 0, name};
}

}  // namespace

// Lookup order matters: the first match wins, so "main", "sec" and "nsmic"
// resolve to their echo rows when only the name is searched.
const test_example all_test[AET_TEST_COUNT] = {
    routed(AET_FEATURE_ECHO, kMainEchoStart, kMainEchoEnd, "main"),
    routed(AET_FEATURE_ECHO, kSecEchoStart, kSecEchoEnd, "sec"),
    routed(AET_FEATURE_ECHO, kNsmicEchoStart, kNsmicEchoEnd, "nsmic"),
    routed(AET_FEATURE_ECHO, kHsmicEchoStart, kHsmicEchoEnd, "hsmic"),
    unrouted(AET_FEATURE_ECHO, "hsmic_spk"),
    unrouted(AET_FEATURE_ECHO, "main_hp"),
    unrouted(AET_FEATURE_ECHO, "sec_hp"),
    routed(AET_FEATURE_ECHO, kHsHpEchoStart, kHsHpEchoEnd, "hs_hp"),
    unrouted(AET_FEATURE_ECHO, "main_hpl"),
    unrouted(AET_FEATURE_ECHO, "sec_hpr"),
    unrouted(AET_FEATURE_ECHO, "main_hpr"),
    unrouted(AET_FEATURE_ECHO, "sec_hplr"),
    unrouted(AET_FEATURE_ECHO, "nsmic_hsr"),
    unrouted(AET_FEATURE_ECHO, "hs_hpl"),
    unrouted(AET_FEATURE_ECHO, "hs_hpr"),
    unrouted(AET_FEATURE_ECHO, "main_spk"),
    routed(AET_FEATURE_SINGLE_MIC, kMainMicStart, kMainMicEnd, "main"),
    routed(AET_FEATURE_SINGLE_MIC, kSecMicStart, kSecMicEnd, "sec"),
    routed(AET_FEATURE_SINGLE_MIC, kNsmicMicStart, kNsmicMicEnd, "nsmic"),
    unrouted(AET_FEATURE_ULTRA_RECEIVER, "ultra_receiver"),
    unrouted(AET_FEATURE_ULTRA_MIC, "ultra_mic"),
    unrouted(AET_FEATURE_RECEIVER, "receiver_test_handset"),
    unrouted(AET_FEATURE_RECEIVER, "receiver_test_headset"),
    routed(AET_FEATURE_SPEAKER, kSpeakerStart, kSpeakerEnd, "speaker_test"),
    routed(AET_FEATURE_MIC_SEAL, kThreeMicStart, kThreeMicEnd, "three_mic"),
    routed(AET_FEATURE_MIC_SEAL, kDualMicStart, kDualMicEnd, "dual_mic"),
};
