/*
 * Reads minisign public-key and signature files and verifies release data against them with
 * OpenSSL's Ed25519, prehashing with BLAKE2b-512 when the signature says so. A key arrives either
 * as file text or as a setting holding the Base64 of that file text, which is decoded before the
 * same parse. A parsed signature is checked in three steps: its key id against the key's, then its
 * signature over the data, then the global signature over the signature bytes plus the trusted
 * comment.
 */
#include "updates/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "updates/base64.h"

namespace korvel::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// The decoded layouts are 2 algorithm bytes and 8 key-id bytes, followed by a 32-byte key or a
// 64-byte signature. That is 42 and 74 bytes.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;

TextError bad_key() { return {"неверный открытый ключ обновлений"}; }
TextError bad_signature() { return {"подпись обновления повреждена"}; }

// The text's lines without their "\n" or "\r\n", and without empty lines at
// the end.
std::vector<std::string_view> lines_of(std::string_view text) {
  // For "a\r\nb\n\n", the loop yields "a", "b" and "". The trailing empty line is then dropped,
  // leaving two lines. Empty lines in the middle are kept, so they still count against the exact
  // line counts below.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a newline ends the loop here instead of searching an exhausted view.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// `substr` clamps to the text's length, so a text shorter than the prefix just compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Copies N bytes starting at `offset` with no bounds check. Every caller has already checked the
// decoded size, so offset + N stays within `from`.
template <size_t N>
std::array<uint8_t, N> bytes_at(const std::string& from, size_t offset) {
  std::array<uint8_t, N> out{};
  std::copy_n(reinterpret_cast<const uint8_t*>(from.data()) + offset, N, out.begin());
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Any OpenSSL failure, such as a key that cannot be built or a context that cannot be allocated,
// is reported as a signature that does not hold. Ed25519 in OpenSSL is verified one-shot with
// EVP_DigestVerify and no digest, so the whole message is passed at once.
bool ed25519_holds(const PublicKey& key, const std::array<uint8_t, 64>& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b_512(std::string_view data) {
  // The buffer is sized to the largest digest OpenSSL can produce and then cut to the size it
  // reports, which for BLAKE2b-512 is 64 bytes.
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_blake2b512(),
                 nullptr) != 1)
    return std::nullopt;
  digest.resize(size);
  return digest;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  std::vector<std::string_view> lines = lines_of(file_text);
  // A key file must be exactly an untrusted comment line followed by the Base64 line.
  if (lines.size() != 2 || !starts_with(lines[0], kUntrusted)) return bad_key();
  std::optional<std::string> raw = decode_base64(lines[1]);
  // The key must decode to exactly 42 bytes and start with "Ed". The 8-byte id then sits at offset
  // 2 and the 32-byte key at offset 10.
  if (!raw || raw->size() != kPublicKeyBytes || raw->compare(0, 2, "Ed") != 0) return bad_key();
  return PublicKey{bytes_at<8>(*raw, 2), bytes_at<32>(*raw, 10)};
}

Result<PublicKey> parse_public_key_setting(std::string_view base64_text) {
  const size_t first = base64_text.find_first_not_of(" \t\r\n");
  // An empty or all-whitespace setting has nothing to decode.
  if (first == std::string_view::npos) return bad_key();
  // This keeps the span from the first to the last non-whitespace character. For "  AB\n", first
  // is 2 and last is 3, so the length is 2.
  base64_text = base64_text.substr(first, base64_text.find_last_not_of(" \t\r\n") - first + 1);
  // The setting is Base64 of the whole key file, whose own key line is Base64 in turn, so decoding
  // happens twice.
  std::optional<std::string> file_text = decode_base64(base64_text);
  if (!file_text) return bad_key();
  return parse_public_key(*file_text);
}

Result<Signature> parse_signature(std::string_view file_text) {
  std::vector<std::string_view> lines = lines_of(file_text);
  // A signature file must have exactly four lines: the untrusted comment, the signature, the
  // trusted comment and the global signature.
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return bad_signature();
  std::optional<std::string> raw = decode_base64(lines[1]);
  std::optional<std::string> global = decode_base64(lines[3]);
  if (!raw || raw->size() != kSignatureBytes || !global || global->size() != 64) return bad_signature();
  Signature signature;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // "ED" marks a signature over the BLAKE2b-512 digest of the file and "Ed" one over the file
  // itself. Any other tag gets its own reason instead of the generic damage error.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return TextError{"неизвестный алгоритм подписи обновления"};
  }
  signature.key_id = bytes_at<8>(*raw, 2);
  signature.signature = bytes_at<64>(*raw, 10);
  // Only the text after the "trusted comment: " prefix is kept, and that text is what the global
  // signature covers.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  signature.global_signature = bytes_at<64>(*global, 0);
  return signature;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  // A key-id mismatch is reported before any cryptography, with its own reason.
  if (signature.key_id != key.key_id) return TextError{"обновление подписано чужим ключом"};
  std::optional<std::string> digest;
  if (signature.prehashed) {
    digest = blake2b_512(data);
    if (!digest) return TextError{"не удалось вычислить BLAKE2b-512"};
  }
  // For a prehashed signature, the 64-byte digest is verified instead of the file bytes.
  if (!ed25519_holds(key, signature.signature, digest ? std::string_view(*digest) : data))
    return TextError{"подпись не подходит к файлу обновления"};
  // The global message is the 64 raw signature bytes followed by the trusted comment. Changing
  // either the comment or the file signature makes this second check fail.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_holds(key, signature.global_signature, global_message))
    return TextError{"подпись доверенного комментария не сходится"};
  return {};
}

}  // namespace korvel::updates
