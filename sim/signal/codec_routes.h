// The codec's routing rules, read from the control values (the only code
// that routes by a control's name; the rules are documented in
// codec_routes.cpp).
#pragma once

#include "signal/signal_model.h"

namespace simcard {

// The capture side and the loopback of card `index`, and
// what reaches each output from `channels` channels of host playback; read
// from the controls again once the route epoch has moved.
const RouteCache &routes(State &st, Card &card, int index);
const Feeds &host_routes(State &st, Card &card, unsigned channels);

}  // namespace simcard
