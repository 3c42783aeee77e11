// The key type, wiping and the system's random generator.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vault/vault.h"

namespace korvel::vault {

namespace {

[[noreturn]] void fatal(const char* label) {
  std::fprintf(stderr, "%s: сбой\n", label);
  std::abort();
}

}  // namespace

void wipe(std::span<uint8_t> bytes) {
  // OPENSSL_cleanse is used so the zeroing is not optimised away as a dead store.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// A default key is all zeros.
Key::Key() { bytes_.fill(0); }

Key::Key(std::span<const uint8_t> bytes) {
  // Any length other than kKeyBytes aborts.
  if (bytes.size() != kKeyBytes) fatal("ключ 32 байта");
  std::memcpy(bytes_.data(), bytes.data(), kKeyBytes);
}

Key::Key(const Key& other) : bytes_(other.bytes_) {}

Key& Key::operator=(const Key& other) {
  if (this != &other) {
    // The old key bytes are wiped before they are overwritten. The self-check keeps a = a from
    // wiping its own key.
    wipe(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}

Key::~Key() { wipe(bytes_); }

Key Key::random() {
  Bytes fresh = random_bytes(kKeyBytes);
  Key key(fresh);
  wipe(fresh);
  return key;
}

bool Key::operator==(const Key& other) const {
  // This is a constant-time comparison, so the time taken does not depend on where the keys
  // differ.
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kKeyBytes) == 0;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // A random-generator failure aborts. n = 0 returns an empty buffer without calling it.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) fatal("случайные байты");
  return out;
}

}  // namespace korvel::vault
