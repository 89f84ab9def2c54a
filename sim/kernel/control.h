// The control node, /dev/snd/controlC<card>.
#pragma once

#include "model/card_model.h"

namespace simcard {
namespace kernel {

// Opens the control node of `card`: a descriptor, or -errno.
int open_control(unsigned card, int flags);
// The card's value-change events for control `id` of `card`.
void notify_value(State &st, int card, unsigned id);

}  // namespace kernel
}  // namespace simcard
