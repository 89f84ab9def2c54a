// WAV capture service: the lock of the one capture record (the exported
// functions are in the public header).
#pragma once

#include <pthread.h>

// Guards this_cap_ctx. wave_capture_start and wave_capture_stop hold it
// between their first and last log lines, the stop across the join of the
// capture thread. The capture thread never takes it.
extern pthread_mutex_t cap_ctx_lock;
