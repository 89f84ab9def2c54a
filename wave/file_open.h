// Opening the WAV services' files without ever waiting: a FIFO without a
// peer at a path would otherwise block the open, with the service's lock
// held, for good.
#pragma once

#include <cstdio>

// For reading: a regular file (links followed), opened without waiting.
// Null for anything else, with errno set.
FILE *open_regular_for_reading(const char *path) noexcept;

enum class CreateAt {
    // The caller's path, with ordinary semantics (links followed, a device
    // such as /dev/null written to), except that a FIFO without a reader is
    // refused instead of waited for.
    caller_path,
    // One of the library's own paths on shared storage, where other apps may
    // plant entries: only a regular file with no other name, or none (then
    // created), and never through a final symbolic link. Folders above the
    // path may be links.
    library_path,
};

// Created or truncated, for writing. Null, with errno set, when refused.
FILE *create_for_writing(const char *path, CreateAt where) noexcept;
