// The desktop's credential store, holding one secret per (service, account).
//
// The real store is the Secret Service (the desktop keyring) reached through
// libsecret; the memory store stands in for it in tests of callers. Every
// call blocks until the store answers and may come from any thread; calls on
// one store object are serialised. Secrets are never logged.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace korvel::platform {

struct CredentialError {
  enum class Kind {
    Unavailable,  // no credential store answers (no session bus, no keyring)
    Failed,       // the store answered with an error; `text` is its message
  };
  Kind kind = Kind::Failed;
  std::string text;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored secret, or none when there is no entry.
  virtual Result<std::optional<std::string>, CredentialError> read() = 0;
  // Stores `secret`, replacing any previous one.
  virtual Result<void, CredentialError> write(const std::string& secret) = 0;
  // Deletes the entry; removing an absent entry succeeds.
  virtual Result<void, CredentialError> remove() = 0;
};

// The entry identified by the attributes "service" and "account" in the
// Secret Service's default collection, labelled with `service`. When no
// Secret Service answers on the session bus (no bus, or nobody owns or can
// start org.freedesktop.secrets) each call fails with Unavailable after at
// most a few seconds instead of waiting for D-Bus's long default time-out.
std::unique_ptr<CredentialStore> make_secret_service_store(std::string service, std::string account);

// A store kept in memory, for tests. `fail_with` makes every later call fail
// with that error (Unavailable or Failed) until it is given none again.
class MemoryCredentialStore : public CredentialStore {
 public:
  virtual void fail_with(std::optional<CredentialError> error) = 0;
};
std::unique_ptr<MemoryCredentialStore> make_memory_store();

}  // namespace korvel::platform
