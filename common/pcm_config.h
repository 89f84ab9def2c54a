// The stream configuration every pcm_open of the library passes.
#pragma once

#include <tinyalsa/asoundlib.h>

// Thresholds stay zero: tinyalsa then chooses its defaults. The result is
// kept in a writable variable by callers, since the legacy pcm_open writes
// the granted periods back.
inline pcm_config make_pcm_config(unsigned int channels, unsigned int rate,
                                  unsigned int period_size, unsigned int period_count,
                                  pcm_format format = PCM_FORMAT_S16_LE) noexcept {
    pcm_config config{};
    config.channels = channels;
    config.rate = rate;
    config.period_size = period_size;
    config.period_count = period_count;
    config.format = format;
    return config;
}
