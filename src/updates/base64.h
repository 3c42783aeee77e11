// Strict Base64 (RFC 4648, standard alphabet, with padding) for the update
// signatures and keys, whose texts always come padded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::updates {

// The decoded bytes, or none when `text` is not canonical Base64: a length
// that is not a multiple of 4, a character outside the alphabet, padding
// anywhere but at the end, or non-zero bits left over before the padding.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace korvel::updates
