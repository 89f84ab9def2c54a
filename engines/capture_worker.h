// Capture worker: run flag shared with the single microphone test.
#pragma once

#include <atomic>

// Written only by the command thread; read once per buffer by
// capture_sample. The worker never clears it.
extern std::atomic<bool> capture_running;
