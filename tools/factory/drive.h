// A row run by its station's driver for the row's kind. Each station (the
// simulated card's, a real card's) drives every kind: the switch has no
// default, so a new kind does not build (-Werror=switch) until each station
// handles it.
#pragma once

#include "factory/outcome.h"
#include "factory/row.h"

namespace factory {

template <class Station>
void drive(Station &station, const Row &row, Outcome *out) {
    switch (row.kind) {
        case Kind::echo: return station.echo(row, out);
        case Kind::mic_level: return station.mic_level(row, out);
        case Kind::tone: return station.tone(row, out);
        case Kind::wav_play: return station.wav_play(row, out);
        case Kind::recording: return station.recording(row, out);
        case Kind::sweep: return station.sweep(row, out);
    }
}

}  // namespace factory
