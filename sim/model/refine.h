// Hardware-parameter refinement as the kernel's PCM core does it: masks and
// intervals narrowed by the device's constraints, then by the dependency
// rules between them until nothing changes; HW_PARAMS then chooses one value
// per parameter. An empty parameter makes the result -EINVAL.
#pragma once

#include <sound/asound.h>

#include <array>
#include <cstdint>

#include "model/card_model.h"

namespace simcard {

// What one device accepts: access, format and subformat bits, and one
// interval per interval parameter (indexed from SNDRV_PCM_HW_PARAM_FIRST_INTERVAL).
struct Constraints {
    uint32_t access = 0;
    uint64_t formats = 0;
    uint32_t subformats = 0;
    std::array<snd_interval, SNDRV_PCM_HW_PARAM_LAST_INTERVAL -
                                 SNDRV_PCM_HW_PARAM_FIRST_INTERVAL + 1>
        intervals{};
};

// Physical bits of a sample of `format` (0 for a format the card lacks).
unsigned physical_bits(snd_pcm_format_t format);
// Significant bits (24 for S24_LE).
unsigned significant_bits(snd_pcm_format_t format);

// The endpoint's ranges as the kernel's constraints: read/write interleaved
// access, the card's four formats, every count an integer. Both fronts
// refine with these: the kernel interface for HW_REFINE and HW_PARAMS (with
// mmap access beside, which only it serves), the tinyalsa functions for
// pcm_params_get and pcm_open, as the real tinyalsa asks the kernel.
Constraints constraints_of(const Endpoint &ep);
// Every mask full and every interval [0, UINT_MAX]: what tinyalsa asks
// before it sets its own values.
void init_any(snd_pcm_hw_params &p);

// HW_REFINE: 0, or -EINVAL when a parameter became empty. Sets cmask.
int refine(const Constraints &c, snd_pcm_hw_params &p);
// HW_PARAMS: refines, then chooses every parameter still a range, in the
// kernel's order (buffer size the largest, everything else the smallest).
int choose(const Constraints &c, snd_pcm_hw_params &p);

snd_interval &interval(snd_pcm_hw_params &p, int param);
const snd_interval &interval(const snd_pcm_hw_params &p, int param);
// A single-valued interval's value.
unsigned value_of(const snd_interval &i);
bool single(const snd_interval &i);

}  // namespace simcard
