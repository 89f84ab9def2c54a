// The speaker path's response: the filter host playback passes on its way
// to the speakers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace simcard {

struct SignalState;

// The speaker path's response: filter taps, empty
// when flat, and each speaker's last inputs.
struct SpeakerPath {
    std::vector<double> taps;
    std::array<std::vector<int32_t>, 2> history;  // top, bottom speaker
};

// Whether host playback to `output` passes the speaker path's filter, and
// that filter over `frames` of what reaches it (`single`, or `mono` when
// `single` is null), into `mono`; `fresh`: a new stream, no history.
bool speaker_shaped(const SignalState &signal, size_t output);
void shape_speaker(SignalState &signal, size_t output, bool fresh, const int16_t *single, int32_t *mono,
                   size_t frames);

}  // namespace simcard
