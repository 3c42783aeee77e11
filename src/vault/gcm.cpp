// AES-256-GCM through OpenSSL's EVP interface, and PBKDF2-HMAC-SHA256.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "vault/gcm.h"
#include "vault/vault.h"

namespace korvel::vault {

namespace {

// Used where failure has no sensible recovery: the process stops rather than continuing with
// unsealed or unset data.
[[noreturn]] void fatal(const char* label) {
  std::fprintf(stderr, "%s: сбой\n", label);
  std::abort();
}

// Frees the context on every return path of the two GCM functions.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP lengths are ints; chunks and names are far below that, and longer
// input is refused rather than split.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

void gcm_seal(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
              std::span<const uint8_t> associated, uint8_t* out, uint8_t* tag) {
  // A bad nonce length or an OpenSSL failure while sealing aborts. Unlike opening, sealing never
  // returns a failure.
  if (nonce.size() != kNonceBytes) fatal("nonce 12 байт");
  if (!fits_int(in.size()) || !fits_int(associated.size())) fatal("шифрование");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The IV length is set between choosing the cipher and giving the key and nonce, which is the
  // order EVP requires for GCM.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) == 1;
  // Associated data goes in with a null output pointer and must come before the plaintext.
  if (ok && !associated.empty())
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated.data(), static_cast<int>(associated.size())) == 1;
  if (ok && !in.empty()) ok = EVP_EncryptUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) == 1;
  // For GCM the final call emits no bytes. The tag can only be read after it.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + in.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  if (!ok) fatal("шифрование");
}

bool gcm_open(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> in, const uint8_t* tag,
              std::span<const uint8_t> associated, uint8_t* out) {
  // Opening handles outside input, so every failure returns false instead of aborting.
  if (nonce.size() != kNonceBytes || !fits_int(in.size()) || !fits_int(associated.size())) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) != 1)
    return false;
  if (!associated.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated.data(), static_cast<int>(associated.size())) != 1)
    return false;
  // Decrypted bytes are written to out before the tag is checked, so on false the caller must
  // discard them.
  if (!in.empty() && EVP_DecryptUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1)
    return false;
  uint8_t expected[kTagBytes];
  // The setter takes a non-const pointer, so the tag is copied rather than having const cast away.
  std::copy(tag, tag + kTagBytes, expected);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, expected) != 1) return false;
  // The final call returns 1 only when the computed tag matches the one set above.
  return EVP_DecryptFinal_ex(ctx.get(), out + in.size(), &len) == 1;
}

Bytes seal(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
           std::span<const uint8_t> associated) {
  // The output is the ciphertext followed directly by the 16-byte tag.
  Bytes out(plaintext.size() + kTagBytes);
  gcm_seal(key, nonce, plaintext, associated, out.data(), out.data() + plaintext.size());
  return out;
}

std::optional<Bytes> unseal(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                            std::span<const uint8_t> associated) {
  if (nonce.size() != kNonceBytes || sealed.size() < kTagBytes) return std::nullopt;
  const std::size_t length = sealed.size() - kTagBytes;
  Bytes out(length);
  if (!gcm_open(key, nonce, sealed.first(length), sealed.data() + length, associated, out.data())) {
    // Unverified plaintext is wiped before it is dropped.
    wipe(out);
    return std::nullopt;
  }
  return out;
}

// Both texts must be standard base64, and the sealed content must be exactly a key's length. Any
// other outcome gives nullopt.
std::optional<Key> unwrap_key(const Key& key, std::string_view nonce_text, std::string_view wrapped_text) {
  auto nonce = decode_base64(nonce_text);
  auto wrapped = decode_base64(wrapped_text);
  if (!nonce || !wrapped) return std::nullopt;
  auto plain = unseal(key, *nonce, *wrapped);
  if (!plain) return std::nullopt;
  std::optional<Key> result;
  if (plain->size() == kKeyBytes) result.emplace(*plain);
  // The temporary plaintext is wiped whether or not it became a key.
  wipe(*plain);
  return result;
}

Key pbkdf2_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations) {
  struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  };
  struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
  };
  // Fetched from the default library context.
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
  if (!kdf) fatal("PBKDF2");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fatal("PBKDF2");
  // The server chooses salt length and cost, so the SP 800-132 lower bounds
  // (pkcs5 = 1 turns them off) must not refuse a vault the browser made.
  uint64_t iter = iterations;
  int pkcs5 = 1;
  // A size of 0 passed below makes the parameter take the string's own length.
  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers; the KDF only reads them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<uint8_t*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  std::array<uint8_t, kKeyBytes> out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fatal("PBKDF2");
  Key key(out);
  // The derived bytes are wiped once they have been copied into the Key.
  wipe(out);
  return key;
}

}  // namespace korvel::vault
