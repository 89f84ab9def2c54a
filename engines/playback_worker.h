// Playback worker: run flag shared with the receiver and speaker commands.
#pragma once

#include <atomic>

// Set by the command that starts play_sample, cleared by the command that
// stops it, and by the worker as its very last action when it ends by
// itself after finding the card.
extern std::atomic<bool> playback_running;

// Called by the command that starts a worker, before it creates the thread:
// the run plays setFd's region or the tone as they are now, and a later
// setFd applies to the next run. playback_cancel_run() when the thread
// could not be created.
void playback_prepare_run() noexcept;
void playback_cancel_run() noexcept;

// Whether the playback worker has (card, device) open or is opening it. Any
// thread.
bool playback_worker_holds(int card, unsigned int device) noexcept;
