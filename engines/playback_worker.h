// Playback worker: run flag shared with the receiver and speaker commands.
#pragma once

#include <atomic>

// Set by the command that starts play_sample, cleared by the command that
// stops it, and by the worker as its very last action when it ends by
// itself after finding the card.
extern std::atomic<bool> playback_running;
