// Thread accounting for the test executables. They are linked with
// -Wl,--wrap=pthread_create,--wrap=pthread_join, so every thread the
// library's objects create or join passes through here. An exited thread
// that was never joined does not show among the process's tasks; counting
// creations against joins finds it.
#pragma once

// Successful pthread_create / pthread_join calls since the last reset.
int threads_created();
int threads_joined();
void thread_count_reset();
// The next `n` pthread_create calls fail with EAGAIN and create nothing.
void fail_next_pthread_create(int n);
// The next `n` pthread_create calls run the thread's function to its end in
// the caller and create nothing; pthread_join of what they gave returns its
// result at once. For threads that end by themselves: the test's order of
// events is fixed, and it runs where threads cannot (the cross builds'
// emulator).
void run_next_pthread_inline(int n);
