/*
 * Implements the UTF-8 rules with ICU: lossy decoding and normalisation go through
 * icu::UnicodeString, while checking, trimming and counting walk raw bytes with the U8_ macros.
 */
#include "common/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace korvel::text {

std::string utf8_lossy(std::string_view bytes) {
  // ICU's conversion replaces each maximal invalid subsequence with U+FFFD.
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(text);
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  auto length = static_cast<int32_t>(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  for (int32_t offset = 0; offset < length;) {
    UChar32 c;
    // U8_NEXT moves offset past one code point or the bad bytes and sets c negative when
    // ill-formed, so the first bad sequence ends the check.
    U8_NEXT(s, offset, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string trim_white_space(std::string_view text) {
  auto length = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // Ill-formed bytes stop the trim as non-white-space would, so they are kept.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // U8_PREV never steps below begin, so the two scans cannot cross; all white space leaves an
    // empty result.
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string first_chars(std::string_view text, std::size_t count) {
  auto length = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t offset = 0;
  // Stopping at length keeps a count beyond the text from reading past it.
  for (std::size_t taken = 0; taken < count && offset < length; ++taken) U8_FWD_1(s, offset, length);
  return std::string(text.substr(0, static_cast<std::size_t>(offset)));
}

std::string same_name_key(std::string_view path) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<int32_t>(path.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // When NFC cannot be had or fails, the text is case folded unnormalised rather than refused.
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = composed;
  }
  text.foldCase();
  std::string key;
  text.toUTF8String(key);
  return key;
}

}  // namespace korvel::text
