// SHA-256 over bytes given piece by piece, as lowercase hex: the digest the
// drive server keeps for every file version.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace korvel {

class Sha256 {
 public:
  // Fails only when the crypto library cannot give SHA-256.
  static Result<Sha256> start();

  void update(const void* bytes, std::size_t length);
  // The digest of everything given, as 64 lowercase hex digits; the object
  // is spent after it.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* md) const;
  };
  explicit Sha256(std::unique_ptr<evp_md_ctx_st, Free> md) : md_(std::move(md)) {}
  std::unique_ptr<evp_md_ctx_st, Free> md_;
};

}  // namespace korvel
