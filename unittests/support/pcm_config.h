// A stream configuration with the five settings a test chooses; every
// other field (thresholds, silence, avail_min) is 0.
#pragma once

#include <tinyalsa/asoundlib.h>

inline pcm_config make_pcm_config(unsigned channels, unsigned rate, unsigned period_size,
                                  unsigned period_count, pcm_format format = PCM_FORMAT_S16_LE) {
    pcm_config c{};
    c.channels = channels;
    c.rate = rate;
    c.period_size = period_size;
    c.period_count = period_count;
    c.format = format;
    return c;
}
