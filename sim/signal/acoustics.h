// What the microphones pick up in the test fixture (fixture.h): their own
// test signals, the outputs through the acoustic paths, the box's noise,
// through each microphone's part and capture path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "signal/signal_model.h"

namespace simcard {

// A consumer of microphone lines (a capture stream, the loopback): where
// it hears each output's timeline from, and its filters' state per line.
struct Listener;

// Where each of the card's outputs ends now.
OutputEnds output_ends(const Card &card);
// A listener that hears the outputs from `from` on (`acoustic`) or not at
// all.
std::shared_ptr<Listener> make_listener(bool acoustic, const OutputEnds &from = {});

// Line `line` of `listener` carries `tap`: frames first..first+n-1 at
// `rate` into `out`. The fixture at its nominal and an output that plays
// nothing into the frames leave today's exact samples: the microphone's
// signal, its noise floor, the tap's gain.
void render_line(const Card &card, Listener &listener, unsigned line, const Tap &tap, unsigned rate,
                 uint64_t first, size_t n, int16_t *out);

// Whether frame `frame` of a capture stream with periods of `period` frames
// is in a period the fixture loses.
bool dropped_frame(const Card &card, unsigned period, uint64_t frame);

}  // namespace simcard
