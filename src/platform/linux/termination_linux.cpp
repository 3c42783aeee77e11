/*
 * Blocks SIGTERM and SIGINT in the calling thread, whose later threads inherit the mask, so that
 * one thread can take them with sigwait; request_termination sends SIGTERM to this process.
 */
#include "platform/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace korvel::platform {
namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void block_termination_signals() {
  sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_termination_signal() {
  sigset_t set = termination_signals();
  int signal_number = 0;
  // A nonzero return is an error, so the wait simply starts again.
  while (sigwait(&set, &signal_number) != 0) {
  }
  return signal_number;
}

void request_termination() { ::kill(::getpid(), SIGTERM); }

}  // namespace korvel::platform
