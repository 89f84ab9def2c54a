// Capture worker: run flag shared with the single microphone test, and the
// level meter's fold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Written only by the command thread; read once per buffer by
// capture_sample. The worker never clears it.
extern std::atomic<bool> capture_running;

// Folds `count` samples into mMaxAmplitude: raises it to the largest sample
// magnitude (-32768 counting as 32767) if that is greater. What
// trackMaxAmplitude and the capture worker do with each buffer. Declared
// here only for the level meter's benchmark.
void fold_max_amplitude(const int16_t *samples, size_t count) noexcept;
