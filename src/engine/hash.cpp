/*
 * Computes the hex SHA-256 of a file by reading it in 1 MiB blocks; a failure to open, to start
 * the hash or to read comes back as a Local error with the system's message.
 */
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common/sha256.h"
#include "engine/engine.h"

namespace korvel::engine {

namespace {

constexpr size_t kBlock = 1 << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string system_message(int error) { return std::generic_category().message(error); }

}  // namespace

EngineResult<std::string> file_sha256(const std::filesystem::path& file) {
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
  if (!in) return EngineError::local(system_message(errno));
  auto sha = Sha256::start();
  if (!sha.ok()) return EngineError::local(sha.error().text);
  // Left uninitialised: a small file touches only the pages it fills.
  auto block = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
  while (true) {
    size_t got = std::fread(block.get(), 1, kBlock, in.get());
    if (got > 0) sha->update(block.get(), got);
    // A short read means end of file or an error, and ferror tells them apart; EIO is reported
    // when errno was left at zero.
    if (got < kBlock) {
      if (std::ferror(in.get())) return EngineError::local(system_message(errno ? errno : EIO));
      break;
    }
  }
  return sha->hex();
}

}  // namespace korvel::engine
