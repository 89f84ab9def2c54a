/*
 * A mutex and a per-thread flag make turns exclusive between threads yet nestable within one.
 */
#include "common/command_turn.h"

#include <pthread.h>

namespace {

pthread_mutex_t command_lock = PTHREAD_MUTEX_INITIALIZER;
// Whether this thread holds command_lock.
thread_local bool t_in_turn = false;

}  // namespace

CommandTurn::CommandTurn() noexcept : outermost_(!t_in_turn) {
    // Locking this non-recursive mutex again on its own thread could deadlock.
    if (!outermost_) return;
    pthread_mutex_lock(&command_lock);
    t_in_turn = true;
}

CommandTurn::~CommandTurn() {
    if (!outermost_) return;
    t_in_turn = false;
    pthread_mutex_unlock(&command_lock);
}
