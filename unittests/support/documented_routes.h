// The route table as the documentation gives it: every row's name, feature
// and start and end lists, in lookup order. Transcribed by hand, so that the
// tests compare the library's table with the documented one rather than
// with itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace documented {

using Pair = std::pair<std::string, std::string>;  // control, value
using PairList = std::vector<Pair>;

// One row of the table. The name alone doesn't identify a row: "main" stands at index 0 with
// feature 1 and again at index 16 with feature 2, so a lookup has to match both fields.
struct Route {
    // Held as a bare pointer and never copied, so it must point to storage that lives as long as
    // the table; the string literals used below do.
    const char *name;
    // Repeats across rows and isn't sorted (the rows run 1, 2, 9, 8, 5, 6, 7), so it can't serve
    // as an index. The fixture casts it to int before printing it in expected log lines.
    uint32_t feature;
    // The order matters: the fixture's add_widget_lines() turns each pair into one expected log
    // line in this sequence, so swapping two pairs changes what the tests demand. An empty list
    // yields no widget lines.
    PairList start;
    // Applied when the route is left, also in list order. It isn't always an undo of the start
    // list: "TX_CDC_DMA_TX_3 Channels" is "One" in both lists of the "main" rows, and such a pair
    // must stay because its log line is still expected.
    PairList end;
};

// One control of a row whose end list names the start list's controls in
// the same order, as the documentation's three-column tables give it.
struct Step {
    // Values are text even where they look numeric, such as "62" and "102", because they are
    // compared and logged as strings. The pointers need to last only until same_order() has copied
    // them.
    const char *control, *start, *end;
};

// Splits each three-column step into one start pair and one end pair, so both lists get the same
// length and the same control order. {"TX_DEC0 Volume", "62", "102"} becomes ("TX_DEC0 Volume",
// "62") in start and ("TX_DEC0 Volume", "102") in end. Rows that end in another order can't use
// it: "three_mic" starts with the channel count but ends by switching the MultiMedia1 mixer off
// first, so its two lists are written out in full.
inline Route same_order(const char *name, uint32_t feature, std::initializer_list<Step> steps) {
    // Both lists start empty, so a call without steps would give the same row as the literal form
    // with two empty lists.
    Route row{name, feature, {}, {}};
    for (const Step &s : steps) {
        // Builds the pair's std::string members in place, which copies the text; the initializer
        // list may therefore go away once the call returns.
        row.start.emplace_back(s.control, s.start);
        row.end.emplace_back(s.control, s.end);
    }
    return row;
}

// A row's position is its index: documented_row() passes it to at(), and the expected "mixer_en
// index:" line prints it. Inserting or moving a row therefore renumbers every row after it, for
// example "three_mic" at 24 and "dual_mic" at 25. Rows without controls have to stay for the same
// reason.
inline const std::vector<Route> &routes() {
    // Built on the first call and kept until the program exits, with initialization that is
    // thread-safe by the language rules. As the function is inline, every source file that
    // includes this header shares this one table.
    static const std::vector<Route> kRoutes = {
        same_order("main", 1, {{"TX_CDC_DMA_TX_3 Channels", "One", "One"},
                               {"TX_AIF1_CAP Mixer DEC0", "1", "0"},
                               {"TX DMIC MUX0", "DMIC1", "ZERO"},
                               {"TX_DEC0 Volume", "62", "102"},
                               {"TFA_CHIP_SELECTOR", "1", "0"},
                               {"TERT_MI2S_RX_DL_HL Switch", "1", "0"},
                               {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "1", "0"}}),
        same_order("sec", 1, {{"TX_CDC_DMA_TX_3 Channels", "One", "One"},
                              {"TX_AIF1_CAP Mixer DEC0", "1", "0"},
                              {"TX DMIC MUX0", "DMIC2", "ZERO"},
                              {"TX_DEC0 Volume", "62", "102"},
                              {"TFA_CHIP_SELECTOR", "2", "0"},
                              {"TERT_MI2S_RX_DL_HL Switch", "1", "0"},
                              {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "1", "0"}}),
        same_order("nsmic", 1, {{"TX_CDC_DMA_TX_3 Channels", "One", "One"},
                                {"TX_AIF1_CAP Mixer DEC0", "1", "0"},
                                {"TX DMIC MUX0", "DMIC3", "ZERO"},
                                {"TX_DEC0 Volume", "62", "102"},
                                {"TFA_CHIP_SELECTOR", "2", "0"},
                                {"TERT_MI2S_RX_DL_HL Switch", "1", "0"},
                                {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "1", "0"}}),
        same_order("hsmic", 1, {{"TX DEC0 MUX", "SWR_MIC", "MSM_DMIC"},
                                {"TX SMIC MUX0", "ADC1", "ZERO"},
                                {"TX_CDC_DMA_TX_3 Channels", "One", "One"},
                                {"TX_AIF1_CAP Mixer DEC0", "1", "0"},
                                {"ADC2_MIXER Switch", "1", "0"},
                                {"ADC2 MUX", "INP2", "ZERO"},
                                {"ADC2 Volume", "8", "12"},
                                {"TFA_CHIP_SELECTOR", "1", "0"},
                                {"TERT_MI2S_RX_DL_HL Switch", "1", "0"},
                                {"TERT_MI2S_RX Port Mixer TX_CDC_DMA_TX_3", "1", "0"}}),
        {"hsmic_spk", 1, {}, {}},
        {"main_hp", 1, {}, {}},
        {"sec_hp", 1, {}, {}},
        same_order("hs_hp", 1, {{"TX DEC0 MUX", "SWR_MIC", "MSM_DMIC"},
                                {"TX SMIC MUX0", "ADC1", "ZERO"},
                                {"TX_CDC_DMA_TX_3 Channels", "One", "One"},
                                {"TX_AIF1_CAP Mixer DEC0", "1", "0"},
                                {"ADC2_MIXER Switch", "1", "0"},
                                {"ADC2 MUX", "INP2", "ZERO"},
                                {"ADC2 Volume", "8", "12"},
                                {"RX_MACRO RX0 MUX", "AIF1_PB", "ZERO"},
                                {"RX_MACRO RX1 MUX", "AIF1_PB", "ZERO"},
                                {"RX_CDC_DMA_RX_0 Channels", "Two", "Two"},
                                {"RX INT0_1 MIX1 INP0", "RX0", "ZERO"},
                                {"RX INT1_1 MIX1 INP0", "RX1", "ZERO"},
                                {"RX INT0 DEM MUX", "CLSH_DSM_OUT", "NORMAL_DSM_OUT"},
                                {"RX INT1 DEM MUX", "CLSH_DSM_OUT", "NORMAL_DSM_OUT"},
                                {"RX_COMP1 Switch", "1", "0"},
                                {"RX_COMP2 Switch", "1", "0"},
                                {"HPHL_COMP Switch", "1", "0"},
                                {"HPHR_COMP Switch", "1", "0"},
                                {"HPHL_RDAC Switch", "1", "0"},
                                {"HPHR_RDAC Switch", "1", "0"},
                                {"RX_CDC_DMA_RX_0_DL_HL Switch", "1", "0"},
                                {"RX_CDC_DMA_RX_0 Port Mixer TX_CDC_DMA_TX_3", "1", "0"}}),
        {"main_hpl", 1, {}, {}},
        {"sec_hpr", 1, {}, {}},
        {"main_hpr", 1, {}, {}},
        {"sec_hplr", 1, {}, {}},
        {"nsmic_hsr", 1, {}, {}},
        {"hs_hpl", 1, {}, {}},
        {"hs_hpr", 1, {}, {}},
        {"main_spk", 1, {}, {}},
        same_order("main", 2, {{"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1", "0"},
                               {"TX_CDC_DMA_TX_3 Channels", "One", "One"},
                               {"TX_AIF1_CAP Mixer DEC0", "1", "0"},
                               {"TX DMIC MUX0", "DMIC1", "ZERO"},
                               {"Singlemic Test", "1", "0"}}),
        same_order("sec", 2, {{"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1", "0"},
                              {"TX_CDC_DMA_TX_3 Channels", "One", "One"},
                              {"TX_AIF1_CAP Mixer DEC0", "1", "0"},
                              {"TX DMIC MUX0", "DMIC2", "ZERO"},
                              {"Singlemic Test", "1", "0"}}),
        same_order("nsmic", 2, {{"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1", "0"},
                                {"TX_CDC_DMA_TX_3 Channels", "One", "One"},
                                {"TX_AIF1_CAP Mixer DEC0", "1", "0"},
                                {"TX DMIC MUX0", "DMIC3", "ZERO"},
                                {"Singlemic Test", "1", "0"}}),
        {"ultra_receiver", 9, {}, {}},
        {"ultra_mic", 8, {}, {}},
        {"receiver_test_handset", 5, {}, {}},
        {"receiver_test_headset", 5, {}, {}},
        same_order("speaker_test", 6, {{"TFA_CHIP_SELECTOR", "0", "0"},
                                       {"TERT_MI2S_RX Audio Mixer MultiMedia1", "1", "0"}}),
        {"three_mic", 7,
         {{"TX_CDC_DMA_TX_3 Channels", "Three"},
          {"TX_AIF1_CAP Mixer DEC1", "1"},
          {"TX DMIC MUX1", "DMIC1"},
          {"TX_AIF1_CAP Mixer DEC2", "1"},
          {"TX DMIC MUX2", "DMIC2"},
          {"TX_AIF1_CAP Mixer DEC3", "1"},
          {"TX DMIC MUX3", "DMIC3"},
          {"Singlemic Test", "1"},
          {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1"}},
         {{"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "0"},
          {"Singlemic Test", "0"},
          {"TX_CDC_DMA_TX_3 Channels", "One"},
          {"TX_AIF1_CAP Mixer DEC1", "0"},
          {"TX DMIC MUX1", "ZERO"},
          {"TX_AIF1_CAP Mixer DEC2", "0"},
          {"TX DMIC MUX2", "ZERO"},
          {"TX_AIF1_CAP Mixer DEC3", "0"},
          {"TX DMIC MUX3", "ZERO"}}},
        {"dual_mic", 7,
         {{"TX_CDC_DMA_TX_3 Channels", "Two"},
          {"TX_AIF1_CAP Mixer DEC1", "1"},
          {"TX DMIC MUX1", "DMIC1"},
          {"TX_AIF1_CAP Mixer DEC2", "1"},
          {"TX DMIC MUX2", "DMIC3"},
          {"Singlemic Test", "1"},
          {"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "1"}},
         {{"MultiMedia1 Mixer TX_CDC_DMA_TX_3", "0"},
          {"Singlemic Test", "0"},
          {"TX_CDC_DMA_TX_3 Channels", "One"},
          {"TX_AIF1_CAP Mixer DEC1", "0"},
          {"TX DMIC MUX1", "ZERO"},
          {"TX_AIF1_CAP Mixer DEC2", "0"},
          {"TX DMIC MUX2", "ZERO"}}},
    };
    // Returned by reference, so callers may keep references to rows; the table is const and never
    // reallocates.
    return kRoutes;
}

// Cast to int because the fixture's row indexes are int, with -1 meaning no row. With the 26 rows
// above, valid indexes run from 0 to 25.
inline int route_count() { return static_cast<int>(routes().size()); }

}  // namespace documented
