// One process-wide turn for the exported test commands. A front end may call
// them from more than one thread (a stop pressed on a UI thread while a
// start runs on another): each call waits until the one before it has
// returned, so the command state (flags, thread handles, loopback streams,
// the active test case) is only ever touched by one command at a time.
#pragma once

// Held for its scope. A command called by another on the same thread (echoTest
// releasing the loopback streams, micTest starting a recording) is already
// in its turn and takes none of its own. Workers never take a turn: a
// command in its turn joins them.
class CommandTurn {
public:
    CommandTurn() noexcept;
    ~CommandTurn();
    CommandTurn(const CommandTurn &) = delete;
    CommandTurn &operator=(const CommandTurn &) = delete;

private:
    bool outermost_;
};
