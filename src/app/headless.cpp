// `korvel --headless`: the whole backend without a window, reachable only
// through the local socket (korvelctl, scripts, the end-to-end tests).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.h"

namespace korvel::app {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

}  // namespace

int run_headless() {
  auto backend = start_backend(StartOptions{.headless = true});
  if (!backend.ok()) {
    if (backend.error().kind == StartError::AlreadyRunning) {
      std::fprintf(stderr, "%s\n", backend.error().text.c_str());
      return 0;
    }
    std::fprintf(stderr, "запуск Korvel: %s\n", backend.error().text.c_str());
    return 1;
  }
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Like the windowed program, nothing is torn down in order: the process
  // simply ends, and the next start replaces the socket file it leaves.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace korvel::app
