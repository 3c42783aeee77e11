// `korvel --headless`: the whole backend without a window, reachable only
// through the local socket (korvelctl, scripts, the end-to-end tests).
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/app.h"
#include "platform/program.h"
#include "platform/termination.h"

namespace korvel::app {

const char kHeadlessProgram[] = KORVEL_HEADLESS_PROGRAM;

int run_headless() {
  auto self = platform::executable_path();
  auto arguments = platform::program_arguments();
  if (self.ok() && arguments.ok()) {
    const std::filesystem::path lean = self->parent_path() / kHeadlessProgram;
    std::error_code ec;
    // Returns only when it cannot be started.
    if (lean != *self && std::filesystem::is_regular_file(lean, ec)) (void)platform::restart_as(lean, *arguments);
  }
  return run_headless_here(std::nullopt);
}

int run_headless_here(std::optional<std::filesystem::path> program) {
  // Before any thread starts, so that every thread inherits the blocked mask
  // and SIGTERM/SIGINT wait for the one place below.
  platform::block_termination_signals();
  auto backend = start_backend(
      StartOptions{.headless = true, .quit_requests = QuitRequests::EndProcess, .program = std::move(program)});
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
