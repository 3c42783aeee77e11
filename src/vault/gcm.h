// In-place AES-256-GCM for the file format, which seals and opens chunks in
// one reused buffer instead of allocating per chunk.
#pragma once

#include <cstdint>
#include <span>

#include "vault/vault.h"

namespace korvel::vault {

// Encrypts `in` into `out` (which may be `in` itself) and writes the 16-byte
// tag to `tag`. The nonce must be 12 bytes.
void gcm_seal(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
              std::span<const uint8_t> associated, uint8_t* out, uint8_t* tag);
// Decrypts `in` into `out` (which may be `in` itself) and verifies `tag`;
// false on any failure, and `out` then holds nothing to be trusted.
bool gcm_open(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> in, const uint8_t* tag,
              std::span<const uint8_t> associated, uint8_t* out);

}  // namespace korvel::vault
