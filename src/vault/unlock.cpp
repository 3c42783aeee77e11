// Opening the master key with the phrase or with the recovery key.
#include "vault/vault.h"

namespace korvel::vault {

namespace {

constexpr char kWrongPhrase[] = "Фраза не подходит";
constexpr char kWrongRecovery[] = "Ключ восстановления не подходит";

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<Key> open_with_phrase(const api::VaultKeys& keys, std::string_view phrase) {
  // Zero iterations and an undecodable salt fail with the same text as a wrong phrase, so every
  // refusal of the phrase looks alike to the caller.
  if (keys.iterations == 0) return TextError{kWrongPhrase};
  auto salt = decode_base64(keys.salt);
  if (!salt) return TextError{kWrongPhrase};
  std::string normal = nfc(phrase);
  Key phrase_key = pbkdf2_sha256(as_bytes(normal), *salt, keys.iterations);
  // The NFC copy holds the phrase itself, so it is wiped as soon as PBKDF2 has consumed it and
  // before the unwrap is tried.
  wipe(normal);
  auto master = unwrap_key(phrase_key, keys.iv, keys.wrapped);
  if (!master) return TextError{kWrongPhrase};
  return *master;
}

Result<Key> open_with_recovery(const api::VaultKeys& keys, std::string_view recovery) {
  Bytes decoded = decode_recovery_base32(recovery);
  // Any decoded length but 32 refuses without touching the wrapped key, and the decoded bytes are
  // wiped on this path as well as after building the key.
  if (decoded.size() != kKeyBytes) {
    wipe(decoded);
    return TextError{kWrongRecovery};
  }
  Key recovery_key(decoded);
  wipe(decoded);
  auto master = unwrap_key(recovery_key, keys.recovery_iv, keys.recovery_wrapped);
  if (!master) return TextError{kWrongRecovery};
  return *master;
}

}  // namespace korvel::vault
