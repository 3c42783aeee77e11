// Helpers of the vault tests: hex, bytes of text, a file's stored bytes, and
// a vault's key material made with this module's own primitives for a phrase
// and a recovery key.
#pragma once

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "vault/vault.h"

namespace korvel::vault::testing {

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// RFC 4648 Base32 of 32 bytes: 52 characters without padding.
inline std::string base32(std::span<const uint8_t> bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

// The stored bytes of a file with the content `plain`.
inline Bytes encrypt_bytes(const Key& key, const Bytes& plain) {
  Bytes out;
  std::size_t offset = 0;
  auto read = [&](std::span<uint8_t> into) -> Result<void> {
    std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    offset += into.size();
    return {};
  };
  auto write = [&](std::span<const uint8_t> bytes) -> Result<void> {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  };
  EXPECT_TRUE(encrypt_file(key, plain.size(), read, write).ok());
  return out;
}

struct MadeVault {
  api::VaultKeys keys;
  Key master;
  std::string recovery;  // Base32, upper case
};

inline MadeVault make_vault(std::string_view phrase, uint32_t iterations = 1000, int64_t root_id = 7) {
  MadeVault made;
  made.master = Key::random();
  Bytes salt = random_bytes(16);
  Key phrase_key = pbkdf2_sha256(text_bytes(nfc(phrase)), salt, iterations);
  Bytes iv = random_bytes(12);
  Key recovery_key = Key::random();
  Bytes recovery_iv = random_bytes(12);
  made.keys.iterations = iterations;
  made.keys.salt = encode_base64(salt);
  made.keys.iv = encode_base64(iv);
  made.keys.wrapped = encode_base64(seal(phrase_key, iv, made.master.bytes()));
  made.keys.recovery_iv = encode_base64(recovery_iv);
  made.keys.recovery_wrapped = encode_base64(seal(recovery_key, recovery_iv, made.master.bytes()));
  made.keys.root_id = root_id;
  made.recovery = base32(recovery_key.bytes());
  return made;
}

}  // namespace korvel::vault::testing
