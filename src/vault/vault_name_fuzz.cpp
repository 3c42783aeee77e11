// Stored names: any text either opens to valid UTF-8 or to nothing, and a
// name sealed from the input opens to exactly the input.
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "vault/vault.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::vault;
  using korvel::text::is_valid_utf8;
  static const Key key(Bytes(kKeyBytes, 0x42));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto name = decrypt_name(key, text); name && !is_valid_utf8(*name)) std::abort();
  if (is_valid_utf8(text) && decrypt_name(key, encrypt_name(key, text)) != std::string(text)) std::abort();
  return 0;
}
