/*
 * Decodes standard-alphabet Base64 strictly, with padding required. A byte-to-value table is built
 * once at compile time. The decoder walks the text in groups of four characters, packs each group
 * into 24 bits and emits three bytes per group. The last group emits fewer bytes when it ends in
 * `=`. It rejects any text that a canonical encoder could not have produced.
 */
#include "updates/base64.h"

#include <array>
#include <cstdint>

namespace korvel::updates {
namespace {

// Maps each of the 256 byte values to its 6-bit Base64 value, or to -1 for bytes outside the
// alphabet. An alphabet character at index i maps to i.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

// Being constexpr, the table is computed once at compile time, and decoding only indexes into it.
constexpr std::array<int8_t, 256> kValues = make_table();

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // The length check has passed, so a non-empty text has at least four characters and `text.size()
  // - 2` is in range. A trailing "==" gives padding 2 and a single "=" gives 1.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int8_t value = 0;
      if (c == '=') {
        // `=` is accepted only in the last group and only in its final `padding` slots. So "T==="
        // (padding 2, `=` at slot 1) and "TW=u" (no trailing `=`, so padding 0) both fail here.
        if (!last || j < 4 - padding) return std::nullopt;
      } else {
        value = kValues[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
      }
      // A padding character adds six zero bits, so every group fills 24 bits whatever its padding.
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    // A full group yields 3 bytes. A last group with one `=` yields 2 and with two yields 1.
    const size_t bytes = last ? 3 - padding : 3;
    // The bits that padding leaves over must be zero, so each text has one
    // decoding and each decoding one text.
    if (last && padding > 0 && (group & ((1u << (8 * padding)) - 1)) != 0) return std::nullopt;
    // Byte k is taken from bits 23-16, 15-8 and 7-0 in turn. For "TQ==", T=19 and Q=16 pack to
    // 010011 010000 plus twelve zero bits, and the top byte 01001101 is 'M'.
    for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xff));
  }
  return out;
}

}  // namespace korvel::updates
