// korvel-fault-device DATA-DIR TOKEN-FILE: the whole headless backend (engine
// thread, watcher, command table, local socket) on DATA-DIR, signed in with
// the device token read from TOKEN-FILE and kept in memory instead of the
// desktop keyring, so that several of them can run at once and each can be
// killed and started again. Ends on SIGTERM or SIGINT, like `korvel
// --headless`, without tearing anything down.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/startup.h"
#include "platform/credentials.h"
#include "platform/termination.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvel-fault-device DATA-DIR TOKEN-FILE\n");
    return 2;
  }
  std::string token;
  std::ifstream(argv[2]) >> token;
  if (token.empty()) {
    std::fprintf(stderr, "korvel-fault-device: no token in %s\n", argv[2]);
    return 2;
  }
  korvel::platform::block_termination_signals();
  std::shared_ptr<korvel::platform::MemoryCredentialStore> credentials = korvel::platform::make_memory_store();
  if (!credentials->write(token)) return 1;
  korvel::app::StartContext context;
  context.data_dir = argv[1];
  context.credentials = credentials;
  auto backend = korvel::app::start_backend_with(korvel::app::StartOptions{.headless = true}, context);
  if (!backend.ok()) {
    std::fprintf(stderr, "запуск Korvel: %s\n", backend.error().text.c_str());
    return 1;
  }
  korvel::platform::wait_for_termination_signal();
  std::fflush(nullptr);
  std::_Exit(0);
}
