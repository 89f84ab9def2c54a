// The PCM nodes, /dev/snd/pcmC<card>D<device><p|c>.
#pragma once

#include <sound/asound.h>

#include "model/card_model.h"

namespace simcard {
namespace kernel {

// Opens a PCM node: a descriptor, or -errno.
int open_pcm(unsigned card, unsigned device, bool capture, int flags);
// INFO of a PCM endpoint (also answered through the control node).
void fill_pcm_info(int card, const Card &c, const Endpoint &ep, bool busy, struct snd_pcm_info &info);

}  // namespace kernel
}  // namespace simcard
