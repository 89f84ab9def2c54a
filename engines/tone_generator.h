// Tone generator set-up for the playback worker, which runs outside the
// command turn that setWaveParameter takes.
#pragma once

#include <cstdint>

void set_wave_parameter(uint16_t sample_rate, uint16_t frequency, float volume) noexcept;
