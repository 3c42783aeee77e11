#include "common/sha256.h"

#include <openssl/evp.h>

namespace korvel {

void Sha256::Free::operator()(evp_md_ctx_st* md) const { EVP_MD_CTX_free(md); }

namespace {

// SHA-256 fetched from the provider once for the process: through
// EVP_sha256() every start looks it up again under the library's lock, and
// the drive server starts one for every request's token.
const EVP_MD* sha256_method() {
  static const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Result<Sha256> Sha256::start() {
  std::unique_ptr<evp_md_ctx_st, Free> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), sha256_method(), nullptr) != 1) return TextError{"SHA-256 недоступен"};
  return Sha256(std::move(md));
}

void Sha256::update(const void* bytes, std::size_t length) { EVP_DigestUpdate(md_.get(), bytes, length); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md_.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace korvel
