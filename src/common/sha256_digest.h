// Sha256Digest: a SHA-256 digest held as its 32 bytes. The records of every
// synced file carry one; as 64 hex characters on the heap it cost three
// times the room. The database and the server keep the lowercase hex text,
// so the conversion happens only where a digest is read or written there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class Sha256Digest {
 public:
  static constexpr size_t kHexLength = 64;

  // The digest written as exactly 64 hex digits (either case); none for
  // anything else.
  static std::optional<Sha256Digest> from_hex(std::string_view hex) {
    if (hex.size() != kHexLength) return std::nullopt;
    Sha256Digest digest;
    for (size_t i = 0; i < digest.bytes_.size(); ++i) {
      const int high = nibble(hex[2 * i]);
      const int low = nibble(hex[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      digest.bytes_[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return digest;
  }

  // 64 lowercase hex digits.
  std::string hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(kHexLength, '0');
    for (size_t i = 0; i < bytes_.size(); ++i) {
      text[2 * i] = kDigits[bytes_[i] >> 4];
      text[2 * i + 1] = kDigits[bytes_[i] & 0xf];
    }
    return text;
  }

  bool operator==(const Sha256Digest&) const = default;
  // Whether `hex` writes this digest; text that is no digest matches none.
  bool operator==(std::string_view hex) const {
    const auto other = from_hex(hex);
    return other && *other == *this;
  }

 private:
  static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::array<uint8_t, 32> bytes_{};
};

// The digest of a text that may be absent or no digest; none then.
inline std::optional<Sha256Digest> digest_of_hex(const std::optional<std::string>& hex) {
  return hex ? Sha256Digest::from_hex(*hex) : std::nullopt;
}

// The hex text of a digest that may be absent; none then.
inline std::optional<std::string> hex_of(const std::optional<Sha256Digest>& digest) {
  return digest ? std::optional<std::string>(digest->hex()) : std::nullopt;
}

}  // namespace korvel
