// Ending a windowless process on request (SIGTERM, SIGINT) without a polling
// loop: the signals are blocked in every thread and one thread sleeps in the
// kernel until one arrives.
#pragma once

namespace korvel::platform {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts afterwards. Call it before any other thread is started, so that no
// thread is killed by these signals before the waiter sees them.
void block_termination_signals();

// Sleeps until SIGTERM or SIGINT is pending and returns its number.
int wait_for_termination_signal();

// Sends SIGTERM to this process: it ends the way the desktop ends it at
// logout (a process that waits for the signal, or handles it, ends cleanly).
void request_termination();

}  // namespace korvel::platform
