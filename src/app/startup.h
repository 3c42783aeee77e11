// The start-up routine with what it takes from its surroundings made
// explicit, so tests can start a backend on their own data folder, with a
// credential store in memory and without the background threads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/app.h"
#include "app/local_backend.h"
#include "platform/credentials.h"

namespace korvel::app {

struct StartContext {
  // None: the desktop's data folder joined with the application id.
  std::optional<std::filesystem::path> data_dir;
  // None: the Secret Service entry "Korvel" / "device-token".
  std::shared_ptr<platform::CredentialStore> credentials;
  // None: the Secret Service entry "Korvel" / "proxy-password".
  std::shared_ptr<platform::CredentialStore> proxy_credentials;
  // The engine (and later the backup and update threads).
  bool start_threads = true;
};

// Start-up in the order the program needs: the data folder, the
// single-instance socket (before any database is opened), both databases,
// the signed-in state, `Shared` with its first status, the background
// threads, the backup scratch folder cleared, and the command table.
Result<std::shared_ptr<LocalBackend>, StartFailure> start_backend_with(const StartOptions& options,
                                                                      StartContext context);

}  // namespace korvel::app
