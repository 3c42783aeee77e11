// The open-Safe slot and unlocking.
#include "safe/safe.h"

namespace korvel::safe {

// The clock is injected so that tests can step time instead of waiting.
SafeState::SafeState(Clock clock) : clock_(std::move(clock)) {}

void SafeState::expire() {
  // A strict comparison: exactly 900 s idle still counts as in use. Callers hold mu_.
  if (record_ && clock_() - record_->last_used > kIdleLimit) record_.reset();
}

SafeState::Epoch SafeState::epoch() {
  std::lock_guard lock(mu_);
  return epoch_;
}

Result<void> SafeState::open(const OpenSafe& unlocked, Epoch started) {
  // Called before mu_ is taken, so a test hook may call lock() without deadlocking on the
  // non-recursive mutex.
  if (before_install) before_install();
  std::lock_guard lock(mu_);
  // Any lock since `started` has moved the epoch, so a late unlock installs nothing.
  if (epoch_ != started) return TextError{kClosed};
  record_.emplace(Record{unlocked, clock_()});
  return {};
}

Result<OpenSafe> SafeState::unlocked() {
  std::lock_guard lock(mu_);
  expire();
  if (!record_) return TextError{kClosed};
  record_->last_used = clock_();
  return record_->safe;
}

void SafeState::touch() {
  std::lock_guard lock(mu_);
  if (record_) record_->last_used = clock_();
}

// The epoch moves even when already locked, so an unlock that is running is still overtaken.
void SafeState::lock() {
  std::lock_guard lock(mu_);
  record_.reset();
  ++epoch_;
}

bool SafeState::is_open() {
  std::lock_guard lock(mu_);
  expire();
  return record_.has_value();
}

Result<OpenSafe> unlock(const api::ApiClient& client, std::string_view secret, Secret kind) {
  auto keys = client.get_vault();
  if (!keys) return TextError{keys.error().command_text()};
  // The outer result is the request; an empty inner value means the Safe is not switched on.
  if (!*keys) return TextError{"«Сейф» не включён: включите его в браузере"};
  const api::VaultKeys& material = **keys;
  auto master = kind == Secret::RecoveryKey ? vault::open_with_recovery(material, secret)
                                            : vault::open_with_phrase(material, secret);
  if (!master) return fail(std::move(master).error());
  return OpenSafe{*master, material.root_id};
}

Result<bool> enabled(const api::ApiClient& client) {
  auto keys = client.get_vault();
  if (!keys) return TextError{keys.error().command_text()};
  return keys->has_value();
}

}  // namespace korvel::safe
