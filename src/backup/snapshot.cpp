#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "backup/run_parts.h"

namespace korvel::backup {
namespace {

constexpr std::size_t kBlock = 1 << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

SnapshotError failure(std::string text) { return SnapshotError{false, std::move(text)}; }

std::string hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace

Result<Snapshot, SnapshotError> copy_to_snapshot(const std::filesystem::path& file,
                                                 const std::filesystem::path& snapshot,
                                                 const platform::OpenWriters& writers) {
  auto source = platform::SourceFile::open(file, writers);
  if (!source.ok()) {
    const platform::SourceFileError& error = source.error();
    return SnapshotError{error.kind == platform::SourceFileError::Kind::Busy, error.text};
  }
  const platform::FileInfo before = source->info();

  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(snapshot.c_str(), "wb"));
  if (!out) return failure(std::generic_category().message(errno));
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return failure("SHA-256 недоступен");

  // Most files are small: a buffer of their size (plus one byte, to see the
  // end at once) saves clearing a whole block for each of them.
  std::vector<char> block(static_cast<std::size_t>(std::min<int64_t>(kBlock, std::max<int64_t>(before.size, 0) + 1)));
  while (true) {
    auto got = source->read(block.data(), block.size());
    if (!got.ok()) return failure(got.error().text);
    if (*got == 0) break;
    EVP_DigestUpdate(digest.get(), block.data(), *got);
    if (std::fwrite(block.data(), 1, *got, out.get()) != *got) return failure(std::generic_category().message(errno));
  }
  if (std::fflush(out.get()) != 0) return failure(std::generic_category().message(errno));

  // A program that wrote to the file meanwhile may have left us a torn copy.
  std::optional<platform::FileInfo> after = source->current();
  if (!after || after->size != before.size || after->mtime != before.mtime) return SnapshotError{true, {}};

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &length);
  return Snapshot{before.size, before.mtime, hex(sum, length)};
}

}  // namespace korvel::backup
