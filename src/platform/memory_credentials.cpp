/*
 * Keeps one optional secret in memory behind a mutex; fail_with sets an error that read, write and
 * remove return until it is cleared with none.
 */
#include <mutex>

#include "platform/credentials.h"

namespace korvel::platform {
namespace {

class MemoryStore final : public MemoryCredentialStore {
 public:
  Result<std::optional<std::string>, CredentialError> read() override {
    std::lock_guard lock(mu_);
    // A set failure wins and leaves the secret as it was, so the secret is read again once the
    // failure is cleared.
    if (failure_) return *failure_;
    return secret_;
  }

  Result<void, CredentialError> write(const std::string& secret) override {
    std::lock_guard lock(mu_);
    if (failure_) return *failure_;
    secret_ = secret;
    return {};
  }

  Result<void, CredentialError> remove() override {
    std::lock_guard lock(mu_);
    if (failure_) return *failure_;
    secret_.reset();
    return {};
  }

  void fail_with(std::optional<CredentialError> error) override {
    std::lock_guard lock(mu_);
    failure_ = std::move(error);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> secret_;          // guarded by mu_
  std::optional<CredentialError> failure_;     // guarded by mu_
};

}  // namespace

std::unique_ptr<MemoryCredentialStore> make_memory_store() { return std::make_unique<MemoryStore>(); }

}  // namespace korvel::platform
