// WAV capture service: the start the library's own recordings use.
#pragma once

#include "audio_engineer_test.h"

// wave_capture_start for one of the library's fixed paths on shared storage:
// the file there is the library's own, so a symbolic link, a FIFO, a device
// or a second name at `path` is refused ("Unable to create file", -22).
int wave_capture_start_own_file(const char *path, int card, unsigned int device,
                                const wave_capture_config &config) noexcept;
