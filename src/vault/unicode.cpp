// NFC, full case mapping and White_Space through ICU's C interface. The
// UTF-16 scratch buffers may hold a phrase or a recovery key, so each is
// wiped before it is freed.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>

#include "vault/vault.h"

namespace korvel::vault {

namespace {

// A UTF-16 buffer that wipes itself.
class U16 {
 public:
  U16() = default;
  explicit U16(std::size_t n) : v_(n) {}
  ~U16() { clear(); }
  U16(const U16&) = delete;
  U16& operator=(const U16&) = delete;
  U16(U16&& other) noexcept : v_(std::move(other.v_)) {}

  UChar* data() { return v_.data(); }
  const UChar* data() const { return v_.data(); }
  int32_t size() const { return static_cast<int32_t>(v_.size()); }
  void resize(std::size_t n) {
    if (n < v_.size()) wipe_from(n);
    v_.resize(n);
  }
  void clear() { wipe_from(0); v_.clear(); }

 private:
  void wipe_from(std::size_t n) {
    if (v_.size() > n) wipe({reinterpret_cast<uint8_t*>(v_.data() + n), (v_.size() - n) * sizeof(UChar)});
  }
  std::vector<UChar> v_;
};

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "ICU: %s\n", what);
  std::abort();
}

U16 to_utf16(std::string_view text) {
  U16 out(text.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), out.size(), &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) fatal("UTF-8");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_utf8(const U16& text) {
  std::string out(static_cast<std::size_t>(text.size()) * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(), text.size(), 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) fatal("UTF-16");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseMap map) {
  U16 source = to_utf16(text);
  // Full mappings grow a text by at most three times (e.g. "ΐ" upper-cased).
  U16 mapped(static_cast<std::size_t>(source.size()) * 3 + 1);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = map(mapped.data(), mapped.size(), source.data(), source.size(), "", &status);
  if (U_FAILURE(status)) fatal("регистр");
  mapped.resize(static_cast<std::size_t>(length));
  return to_utf8(mapped);
}

}  // namespace

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) fatal("NFC");
  U16 source = to_utf16(text);
  // Composition never lengthens a text by more than three times.
  U16 normal(static_cast<std::size_t>(source.size()) * 3 + 1);
  int32_t length = unorm2_normalize(normalizer, source.data(), source.size(), normal.data(), normal.size(), &status);
  if (U_FAILURE(status)) fatal("NFC");
  normal.resize(static_cast<std::size_t>(length));
  return to_utf8(normal);
}

std::string upper_case(std::string_view text) { return map_case(text, u_strToUpper); }

std::string lower_case(std::string_view text) { return map_case(text, u_strToLower); }

}  // namespace korvel::vault
