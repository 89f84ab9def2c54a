// What the simulated card recorded, read back for the checks: the streams
// opened with their configurations and the bytes they received, the journal
// of control writes, and the error text of an open that fails.
#pragma once

#include <gtest/gtest.h>
#include <tinyalsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "simcard.h"

namespace sim {

// The record of the `i`-th stream opened since the reset; a missing one
// fails the test.
simcard_stream stream(size_t i);

// The bytes playback stream `i` received: all of them, or at most `max`.
std::vector<uint8_t> stream_bytes(size_t i);
std::vector<uint8_t> stream_bytes(size_t i, size_t max);

// Every control write since the last clear, in order.
std::vector<simcard_ctl_write> journal();

// The five settings a stream is opened with; every other field is 0.
struct StreamSettings {
    unsigned int channels;
    unsigned int rate;
    unsigned int period_size;
    unsigned int period_count;
    pcm_format format;
};

// The error text pcm_get_error gives for opening card 0, `device` with
// `flags` and `settings` now; the stream is closed again.
std::string open_error(unsigned int device, unsigned int flags, const StreamSettings &settings);

// The error text of a pcm_open whose device node cannot be opened (errno
// `error`), in the form of the tinyalsa era the card behaves as: legacy
// names the node, 2.0 the device and card numbers.
std::string open_node_error(unsigned int card, unsigned int device, bool capture, int error);

// Whether `got` holds `want`, naming every field that differs.
::testing::AssertionResult has_settings(const simcard_pcm_config &got, const StreamSettings &want);
// Whether stream `s` runs with the thresholds and avail_min tinyalsa sets
// when the caller leaves them 0 (the era's defaults), and no silence.
::testing::AssertionResult has_default_thresholds(const simcard_stream &s);

}  // namespace sim
