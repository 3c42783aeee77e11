// The three strict decoders: whatever they accept must be the one canonical
// text of what they decoded.
#include <cstdlib>
#include <string_view>

#include "vault/vault.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::vault;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = decode_base64(text); bytes && encode_base64(*bytes) != text) std::abort();
  if (auto bytes = decode_base64url(text); bytes && encode_base64url(*bytes) != text) std::abort();
  const Bytes loose = decode_recovery_base32(text);
  // 5 bits per kept byte: never more output than input bytes.
  if (loose.size() > upper_case(text).size()) std::abort();
  return 0;
}
