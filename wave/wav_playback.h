// WAV playback service: the registry lock, declared here only for the tests
// to look inside (the exported functions are in the public header).
#pragma once

#include <pthread.h>

// Guards pcm_usage_list. Held across a whole wave_playback_start (file
// parsing included), across the join in wave_playback_stop, and in
// wave_playback_wait_end from the search for its record to its return, so a
// long wait-end blocks every other call of the service. Playback threads
// never take it.
extern pthread_mutex_t pcm_usage_lock;
