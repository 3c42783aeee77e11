// `korvel --headless`: the whole backend without a window, reachable only
// through the local socket (korvelctl, scripts, the end-to-end tests).
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "platform/termination.h"

namespace korvel::app {

int run_headless() {
  // Before any thread starts, so that every thread inherits the blocked mask
  // and SIGTERM/SIGINT wait for the one place below.
  platform::block_termination_signals();
  auto backend = start_backend(StartOptions{.headless = true, .quit_requests = QuitRequests::EndProcess});
  if (!backend.ok()) {
    if (backend.error().kind == StartError::AlreadyRunning) {
      std::fprintf(stderr, "%s\n", backend.error().text.c_str());
      return 0;
    }
    std::fprintf(stderr, "запуск Korvel: %s\n", backend.error().text.c_str());
    return 1;
  }
  platform::wait_for_termination_signal();
  // Like the windowed program, nothing is torn down in order: the process
  // simply ends, and the next start replaces the socket file it leaves.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace korvel::app
