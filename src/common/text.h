// Small text rules on UTF-8 strings, shared by the command handlers and the
// backup (names typed or read from files, host names, paths).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::text {

// `bytes` decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// `text` without Unicode white space (the White_Space property) at either end.
std::string trim_white_space(std::string_view text);

// The first `count` characters (code points, not bytes) of valid UTF-8 `text`.
std::string first_chars(std::string_view text, std::size_t count);

// The form under which two paths name one item on a file system that
// ignores letter case and Unicode normalisation: NFC, then full case
// folding. Invalid UTF-8 is read as by utf8_lossy.
std::string same_name_key(std::string_view path);

}  // namespace korvel::text
