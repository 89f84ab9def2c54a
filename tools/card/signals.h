// What the factory station plays into the simulated card's microphones, and
// what a recorded signal says about which of them was heard.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kit/measure.h"

// One microphone's test signal: the simulated card's default tone for it, of
// its own frequency and of its own level, so that a peak alone (all
// getMaxAmplitude reports) tells the microphones apart as well as a
// frequency does.
struct MicSignal {
    const char *role;  // what the test cases call it ("main mic"); null if none
    double frequency_hz;
    double level_dbfs;  // the tone's peak
};

// The station's signal of microphone `mic` (card::Mic), or null.
const MicSignal *mic_signal(int mic);
// Sets every microphone of the card back to its signal; false with `error` set.
bool play_mic_signals(std::string *error);
// "DMIC0 400 Hz -29 dBFS, DMIC1 (main mic) 700 Hz -20 dBFS, ..."
std::vector<std::string> mic_signal_list();
// "main mic (700 Hz)", "DMIC0 (400 Hz)".
std::string mic_label(int mic);
// The microphone whose tone is at `hz` (within `tolerance`, a fraction), or -1.
int mic_by_frequency(double hz, double tolerance);

// A mono recording as heard: its level, its frequency and the microphone
// that frequency names (-1: none, or silence).
struct Heard {
    size_t frames = 0;
    Level level;
    double frequency_hz = 0;
    int mic = -1;
    double silence_dbfs = -HUGE_VAL;  // a peak below this is silence
    double tone_dbfs = -HUGE_VAL;     // the fundamental's level (peak), when measured
    bool silent() const { return level.peak == 0 || level.peak_dbfs < silence_dbfs; }
};
// A peak below `silence_dbfs` is silence (by default only digital silence).
Heard listen(const std::vector<int16_t> &samples, unsigned rate, double tolerance,
             double silence_dbfs = -HUGE_VAL);
// "main mic (700 Hz)" for a microphone's tone, "853.1 Hz" for another,
// "nothing" for digital silence, "below the silence limit" for a peak under it.
std::string heard_label(const Heard &heard);

// The values of the card's capture gain controls ("TX_DEC0 Volume" ...
// "TX_DEC7 Volume", "ADC2 Volume") as they are now; a control the card
// lacks is left out.
using GainValues = std::map<std::string, int>;
GainValues read_gains();
// The gain the card puts on microphone `mic` captured through decimator
// `dec`, with the simulated card's plain dB laws: "TX_DECk Volume" v gives
// v - 84 dB and, on the headset microphone's analog path, "ADC2 Volume" v
// gives v - 12 dB (a missing control: 0 dB). `how` names the values
// ("TX_DEC0 Volume 62").
double capture_gain_db(int mic, unsigned dec, const GainValues &values, std::string *how);
// A level in dB to one decimal with its sign: "+18.0 dB", "-22.0 dB".
std::string gain_text(double db);
