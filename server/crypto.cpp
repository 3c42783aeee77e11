/*
 * Implements the hashing, randomness, password and one-time-code helpers on OpenSSL. Every random
 * value, whether a hex token, a digit code or a password salt, comes through random_fill, which
 * throws rather than return when RAND_bytes fails. Password hashes are PBKDF2-HMAC-SHA256 over the
 * hex salt text, and secret comparisons go through equal_secret. totp_code takes the HMAC-SHA1 of
 * a 30-second step counter, totp_verify tries three neighbouring steps, and base32 converts
 * between the stored text form of a secret and its raw key bytes.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace korvel::server {
namespace {

// Each byte becomes two lowercase digits, high nibble first; 0x3a gives "3a".
std::string to_hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

void random_fill(unsigned char* data, size_t size) {
  // A server that cannot get randomness must not hand out guessable tokens.
  if (RAND_bytes(data, static_cast<int>(size)) != 1) throw std::runtime_error("RAND_bytes failed");
}

// The salt's hex characters themselves are the PBKDF2 salt bytes; they are not decoded. The
// 32-byte result always gives 64 hex digits.
std::string pbkdf2_hex(std::string_view password, std::string_view salt, int iterations) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), sizeof out, out) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return to_hex(out, sizeof out);
}

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

namespace {

// A hasher, or an exception: without SHA-256 no request can be served.
Sha256 started_sha256() {
  auto started = Sha256::start();
  if (!started) throw std::runtime_error("SHA-256 unavailable");
  return std::move(started).value();
}

}  // namespace

std::unique_ptr<Sha256> start_sha256() { return std::make_unique<Sha256>(started_sha256()); }

std::string sha256_hex(std::string_view data) {
  // On the stack: every request hashes its token.
  Sha256 sha = started_sha256();
  sha.update(data.data(), data.size());
  return sha.hex();
}

std::string random_bytes(size_t bytes) {
  std::string out(bytes, '\0');
  random_fill(reinterpret_cast<unsigned char*>(out.data()), out.size());
  return out;
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  random_fill(buffer.data(), buffer.size());
  return to_hex(buffer.data(), buffer.size());
}

// Rejection sampling: 256 is not a multiple of 10, so bytes 250 to 255 are dropped and each digit
// comes from exactly 25 of the 250 kept values.
std::string random_digits(int digits) {
  std::string out;
  while (static_cast<int>(out.size()) < digits) {
    unsigned char byte;
    random_fill(&byte, 1);
    if (byte < 250) out.push_back(static_cast<char>('0' + byte % 10));  // 250 keeps the digits uniform
  }
  return out;
}

PasswordHash hash_password(std::string_view password, int iterations) {
  PasswordHash out;
  out.salt = random_hex(16);
  out.iterations = iterations;
  out.hash = pbkdf2_hex(password, out.salt, iterations);
  return out;
}

bool verify_password(std::string_view password, const PasswordHash& stored) {
  // Zero or negative iterations reject the password instead of reaching PBKDF2.
  if (stored.iterations <= 0) return false;
  return equal_secret(pbkdf2_hex(password, stored.salt, stored.iterations), stored.hash);
}

bool equal_secret(std::string_view a, std::string_view b) {
  // The length check comes first; only equal-length texts reach the constant-time comparison.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Bits collect in buffer and leave five at a time. "f" (0x66) emits 01100, or M, and its three
// leftover bits 110, shifted to 11000 or Y, give "MY".
std::string base32_encode(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    // Padding ends the input; anything after the first '=' is ignored.
    if (c == '=') break;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    size_t value = kBase32.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    // Fewer than eight bits left over at the end are dropped; "MY" carries 10 bits and yields the
    // single byte "f".
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

std::string totp_code(std::string_view secret, int64_t unix_seconds) {
  // The step counter is floor(seconds / 30) written as 8 big-endian bytes; 59 gives step 1, which
  // is seven zero bytes then 0x01.
  uint64_t step = static_cast<uint64_t>(unix_seconds / 30);
  unsigned char message[8];
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message, sizeof message, mac, &mac_size);
  // The low four bits of the last MAC byte pick an offset from 0 to 15. Four bytes are read there
  // with the top bit cleared, and the value modulo 1000000 is zero-padded to six digits.
  int offset = mac[mac_size - 1] & 0x0f;
  uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                   (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::string code = std::to_string(value % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

bool totp_verify(std::string_view secret, std::string_view code, int64_t unix_seconds) {
  // Authenticator apps show the code as "123 456"; people type it that way.
  std::string digits;
  for (char c : code)
    if (c != ' ') digits.push_back(c);
  bool match = false;
  // All three steps are compared with no early exit. An empty or spaced-out code never matches
  // unless six digits remain.
  for (int drift = -1; drift <= 1; ++drift)
    match |= equal_secret(totp_code(secret, unix_seconds + drift * 30), digits);
  return match;
}

}  // namespace korvel::server
