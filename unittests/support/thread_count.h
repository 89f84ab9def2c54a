// Thread accounting for the test executables. They are linked with
// -Wl,--wrap=pthread_create,--wrap=pthread_join, so every thread the
// library's objects create or join passes through here. An exited thread
// that was never joined does not show among the process's tasks; counting
// creations against joins finds it.
#pragma once

// Successful pthread_create / pthread_join calls since the last reset.
int threads_created();
int threads_joined();
// Joins of a thread that was being joined or already joined (and not
// created again since): refused with ESRCH, counted here.
int threads_joined_twice();
void thread_count_reset();
// The next `n` pthread_create calls fail with EAGAIN and create nothing.
void fail_next_pthread_create(int n);
// The next `n` pthread_create calls run the thread's function to its end in
// the caller and create nothing; pthread_join of what they gave returns its
// result at once. For threads that end by themselves: the test's order of
// events is fixed, and it runs where threads cannot (the cross builds'
// emulator).
void run_next_pthread_inline(int n);

// The next pthread_create call waits, before it creates anything, until
// release_pthread_create(); wait_pthread_create_held() until it waits
// (bounded; false on a timeout).
void hold_next_pthread_create();
bool wait_pthread_create_held(int timeout_ms = 5000);
void release_pthread_create();
// Until `n` joins are in progress (bounded; false on a timeout).
bool wait_joins_in_progress(int n, int timeout_ms = 5000);
