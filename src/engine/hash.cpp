#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "engine/engine.h"

namespace korvel::engine {

namespace {

constexpr size_t kBlock = 1 << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string system_message(int error) { return std::generic_category().message(error); }

}  // namespace

EngineResult<std::string> file_sha256(const std::filesystem::path& file) {
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
  if (!in) return EngineError::local(system_message(errno));
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return EngineError::local("SHA-256 недоступен");
  }
  // Left uninitialised: a small file touches only the pages it fills.
  auto block = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
  while (true) {
    size_t got = std::fread(block.get(), 1, kBlock, in.get());
    if (got > 0) EVP_DigestUpdate(ctx.get(), block.get(), got);
    if (got < kBlock) {
      if (std::ferror(in.get())) return EngineError::local(system_message(errno ? errno : EIO));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace korvel::engine
