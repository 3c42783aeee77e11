#include "platform/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvel::platform {
namespace {

// A child that blocks the signals, starts a thread and waits: a SIGTERM sent
// to the process reaches the waiter, not the default action, whichever thread
// the kernel picks.
TEST(Termination, TheWaiterReceivesTheSignalInsteadOfTheProcessDying) {
  for (int sent : {SIGTERM, SIGINT}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      block_termination_signals();
      std::thread other([] { pause(); });
      other.detach();
      char one = 1;
      (void)!write(ready[1], &one, 1);
      _exit(wait_for_termination_signal() == sent ? 42 : 1);
    }
    char one = 0;
    ASSERT_EQ(read(ready[0], &one, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(kill(child, sent), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal instead of receiving it";
    EXPECT_EQ(WEXITSTATUS(status), 42);
  }
}

}  // namespace
}  // namespace korvel::platform
