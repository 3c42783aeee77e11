// Hashing, random secrets, password hashing and one-time codes for the drive
// server, on top of OpenSSL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.h"

namespace korvel::server {

// SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);

// A fresh incremental SHA-256 for file contents that never sit in memory
// whole; throws when the crypto library cannot give one.
std::unique_ptr<Sha256> start_sha256();

// `bytes` random bytes from the operating system's generator, raw and as hex.
std::string random_bytes(size_t bytes);
std::string random_hex(size_t bytes);

// A random number of `digits` decimal digits (leading zeros kept).
std::string random_digits(int digits);

// Password hashes: PBKDF2-HMAC-SHA256 with a 16-byte random salt; salt and
// hash are kept as hex.
struct PasswordHash {
  std::string salt;
  std::string hash;
  int iterations = 0;
};
PasswordHash hash_password(std::string_view password, int iterations);
bool verify_password(std::string_view password, const PasswordHash& stored);

// Compares two texts in time that does not depend on where they differ.
bool equal_secret(std::string_view a, std::string_view b);

// RFC 4648 base32 without padding, and its inverse (padding and lower case
// accepted); nullopt for a character outside the alphabet.
std::string base32_encode(std::string_view bytes);
std::optional<std::string> base32_decode(std::string_view text);

// RFC 6238 one-time code (HMAC-SHA1, 30-second steps, 6 digits) of the raw
// `secret` for the step containing `unix_seconds`.
std::string totp_code(std::string_view secret, int64_t unix_seconds);
// True when `code` (spaces ignored) is the code of the current step or of one
// step before or after it.
bool totp_verify(std::string_view secret, std::string_view code, int64_t unix_seconds);

}  // namespace korvel::server
