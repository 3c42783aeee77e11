// Stored names: the name rules, and each name sealed under the master key
// with its own nonce.
#include "common/text.h"
#include "vault/vault.h"

namespace korvel::vault {

namespace {

// The shortest sealed name, an empty one: 12 + 16 = 28 bytes.
constexpr std::size_t kSealedNameMin = kNonceBytes + kTagBytes;

}  // namespace

Result<void> check_name(std::string_view name) {
  // A name that is all white space, including Unicode spaces such as U+3000, is refused before the
  // other rules.
  if (text::trim_white_space(name).empty()) return TextError{"Недопустимое имя"};
  if (name.find_first_of("/\\") != std::string_view::npos) return TextError{"Недопустимое имя"};
  // The length is measured in bytes, not characters.
  if (name.size() > kNameLimitBytes) return TextError{"Имя «" + std::string(name) + "» слишком длинное для «Сейфа»"};
  return {};
}

std::string encrypt_name(const Key& master, std::string_view name) {
  Bytes out = random_bytes(kNonceBytes);
  const auto* plain = reinterpret_cast<const uint8_t*>(name.data());
  Bytes sealed = seal(master, out, {plain, name.size()});
  out.insert(out.end(), sealed.begin(), sealed.end());
  // The layout is nonce, ciphertext, tag, encoded in unpadded base64url.
  return encode_base64url(out);
}

std::optional<std::string> decrypt_name(const Key& master, std::string_view stored) {
  while (!stored.empty() && stored.back() == '=') stored.remove_suffix(1);
  auto bytes = decode_base64url(stored);
  if (!bytes || bytes->size() < kSealedNameMin) return std::nullopt;
  std::span<const uint8_t> all(*bytes);
  auto plain = unseal(master, all.first(kNonceBytes), all.subspan(kNonceBytes));
  if (!plain) return std::nullopt;
  std::string name(plain->begin(), plain->end());
  // A verified name is still refused if its bytes are not valid UTF-8.
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace korvel::vault
