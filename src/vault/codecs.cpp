// Base64 (standard and URL alphabets) and the recovery key's loose Base32.
// The decoders accept only the one canonical encoding of each byte string, so
// two different texts never stand for the same key material.
#include <array>

#include "vault/vault.h"

namespace korvel::vault {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

using Table = std::array<int8_t, 256>;

// Every byte outside the alphabet maps to -1, which the decoders treat as a refused character;
// each alphabet character maps to its index.
constexpr Table make_table(const char* alphabet, int size) {
  Table table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < size; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr Table kStandardTable = make_table(kStandard, 64);
constexpr Table kUrlTable = make_table(kUrl, 64);
constexpr Table kBase32Table = make_table(kBase32, 32);

// Turns each 3 bytes into 4 characters; the reserve is the padded length, for example 8 characters
// for 4 bytes.
std::string encode(std::span<const uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives 2 characters and two give 3, each followed by '=' padding only when
  // `pad` is set: one byte encodes to 4 padded characters or 2 unpadded.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded `text` whose length is not 1 modulo 4; the bits of the
// last character beyond the data must be zero.
std::optional<Bytes> decode_unpadded(std::string_view text, const Table& table) {
  // A single character carries only 6 bits, never a whole byte, so such lengths cannot be
  // canonical.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Emits a byte once 8 bits are held and masks those bits off, so `acc` keeps at most 4
    // leftover bits between characters.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero: "AA" decodes to one zero byte, while "AB" leaves the low bit of
  // 'B' set and is refused.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encode_base64(std::span<const uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string encode_base64url(std::span<const uint8_t> bytes) { return encode(bytes, kUrl, false); }

std::optional<Bytes> decode_base64(std::string_view text) {
  // Padded Base64 always comes in groups of 4; an empty text decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two '=' are stripped; a third stays in the body, where the table refuses it.
  std::string_view body = text.substr(0, text.size() - padding);
  // A padded group keeps 2 or 3 data characters; "====" or "x===" never occur.
  if (padding > 0 && body.size() % 4 != 4 - padding) return std::nullopt;
  return decode_unpadded(body, kStandardTable);
}

std::optional<Bytes> decode_base64url(std::string_view text) { return decode_unpadded(text, kUrlTable); }

// Case is ignored, and any character outside the Base32 alphabet, such as a space or dash, is
// skipped; bits that do not fill a last byte are dropped.
Bytes decode_recovery_base32(std::string_view text) {
  std::string upper = upper_case(text);
  Bytes out;
  uint32_t acc = 0;
  int pending = 0;
  for (char c : upper) {
    int v = kBase32Table[static_cast<uint8_t>(c)];
    if (v < 0) continue;
    // Only the low bits matter: fewer than 8 are pending before each character adds 5, so 16 bits
    // hold all that are still needed.
    acc = ((acc << 5) | static_cast<uint32_t>(v)) & 0xFFFF;
    pending += 5;
    if (pending >= 8) {
      out.push_back(static_cast<uint8_t>(acc >> (pending - 8)));
      pending -= 8;
    }
  }
  // Clears the accumulator and the upper-case copy of the key text before returning.
  acc = 0;
  wipe(upper);
  return out;
}

}  // namespace korvel::vault
