// The PCM streams the library holds open, by card, device and direction.
// The legacy tinyalsa's pcm_params_get opens the device node blocking: asked
// about a device the library itself holds, it would wait for a close that
// only its caller could order. The library opens its streams and asks for
// parameter ranges through here, so that it never asks about a device it
// holds, nor opens one while it asks about it. Calls for different devices
// never wait for each other.
#pragma once

#include <tinyalsa/asoundlib.h>

// pcm_open; a ready stream counts as held until close_held_pcm.
pcm *open_held_pcm(unsigned int card, unsigned int device, unsigned int flags,
                   pcm_config *config) noexcept;
// Forgets `stream`, then closes it (pcm_close's result).
int close_held_pcm(pcm *stream) noexcept;
// pcm_params_get, or null without asking when the library holds a stream on
// (card, device) in the direction of `flags`, as tinyalsa 2.0 answers for
// a busy device.
pcm_params *params_unless_held(unsigned int card, unsigned int device,
                               unsigned int flags) noexcept;
