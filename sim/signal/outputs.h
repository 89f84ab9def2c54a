// The card's outputs: what reaches each of them, mixed into a ring of its
// most recent frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "signal/signal_model.h"

namespace simcard {

// Mixes `frames` (at most one period) of a planar source into
// every output it reaches; marks the others as no longer reached by `who`.
void mix_into_outputs(const State &st, Card &card, Contributor who, bool restart,
                      const Feeds &feeds, const int16_t *planar, unsigned channels, size_t frames);
// Re-lays every output ring after a change of the window or
// retain limit.
void resize_output_rings(State &st);
// Bytes of the output rings allocated on every card.
size_t output_ring_bytes(State &st);

}  // namespace simcard
