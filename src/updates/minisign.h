// Minisign keys and signatures, verified with OpenSSL's Ed25519.
//
// A public-key file is two lines: "untrusted comment: …" and the Base64 of
// "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature file is
// four lines: "untrusted comment: …"; the Base64 of the algorithm ("Ed": the
// file itself is signed; "ED": its BLAKE2b-512 digest is), the signer's key
// id and the 64-byte signature; "trusted comment: …"; and the Base64 of the
// global signature over the signature bytes followed by the trusted
// comment's text. A file verifies only when the key ids agree and both
// signatures hold. Lines may end in "\n" or "\r\n".
//
// Failures are Russian reasons that follow a caller's lead text
// ("Не удалось скачать обновление: " + reason).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvel::updates {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Reads the text of a public-key file.
Result<PublicKey> parse_public_key(std::string_view file_text);
// Reads the Base64 of a whole public-key file, the form the program keeps
// its update key in; white space around it is ignored.
Result<PublicKey> parse_public_key_setting(std::string_view base64_text);

// Reads the text of a signature file.
Result<Signature> parse_signature(std::string_view file_text);

// Checks `data` against `signature` made by `key`.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace korvel::updates
