// The tinyalsa era the card's tinyalsa functions behave as.
//
// Where the two real eras differ in what a caller can see, over the same
// kernel (read from their pcm.c and mixer.c):
//   pcm_open, failed:   legacy returns a handle of its own, holding the
//                       caller's configuration ("cannot open device
//                       '/dev/snd/pcmC0D5p': ..."); 2.0 returns its one
//                       static bad handle, zeroed, whose error text the
//                       next failure overwrites ("cannot open device (5)
//                       for card (0): ...").
//   pcm_open, no config: legacy: a handle that is not ready, no error
//                       text; 2.0 opens 2 ch, 48000 Hz, 4 x 1024, S16_LE.
//   granted period size: legacy writes it (and the period count) back into
//                       the caller's pcm_config; 2.0 takes the config const
//                       and its pcm_get_buffer_size is the size asked for.
//   hw and sw params:   2.0 leaves the subformat, sample bits and frame bits
//                       to the kernel; its default avail_min is a period
//                       (legacy: one frame) and its default thresholds come
//                       from the periods asked (legacy: those granted).
//   pcm_write, pcm_read: legacy fails with -1, "cannot write initial
//                       data: ..." on the first write after an open or an
//                       error, "cannot write stream data: ..." or "cannot
//                       read stream data: ..." otherwise, and -EPIPE for an
//                       underrun under PCM_NORESTART; 2.0 fails with -1,
//                       "cannot read/write stream data: ...", also for the
//                       underrun (its text unchanged), and -EIO for a short
//                       transfer.
//   pcm_read's start:   legacy calls pcm_start itself and on failure prints
//                       "start error" on stderr and returns -errno; 2.0
//                       leaves the start to the kernel (start threshold),
//                       so a failing start fails the read.
//   pcm_start, running: legacy asks the kernel again (-1, EBADFD); 2.0
//                       checks the state and returns 0.
//   handle not ready:   legacy's pcm_start, pcm_write, pcm_read fail with
//                       "cannot prepare channel: Bad file descriptor"; 2.0
//                       crashes (its bad handle has no channels and no
//                       status page); pcm_is_ready(NULL) crashes legacy and
//                       is 0 on 2.0.
//   pcm_params_get:     legacy opens the node blocking and waits while the
//                       device is busy; 2.0 opens it non-blocking and fails
//                       (NULL). Each prints its own line on stderr.
//   pcm_format_to_bits: S8 is 16 bits on legacy, 8 on 2.0.
//   enumeration items: legacy reads every item name at mixer_open; 2.0 at
//                       the first mixer_ctl_get_enum_string or
//                       mixer_ctl_set_enum_by_string on the handle (NULL
//                       and -EINVAL there when the control is gone by then).
//   NULL arguments:     mixer_get_name(NULL), mixer_get_ctl_by_name(m, NULL)
//                       and mixer_ctl_set_enum_by_string(ctl, NULL) crash
//                       legacy; 2.0 returns NULL, NULL and -EINVAL.
#pragma once

#include "simcard.h"

namespace simcard {

enum simcard_era era();
inline bool legacy_era() { return era() == SIMCARD_ERA_LEGACY; }
// The era SIMCARD_ERA names, for a reset.
void reset_era();

}  // namespace simcard
