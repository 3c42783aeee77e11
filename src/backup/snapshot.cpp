#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "backup/run_parts.h"
#include "common/sha256.h"

namespace korvel::backup {
namespace {

constexpr std::size_t kBlock = 1 << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

SnapshotError failure(std::string text) { return SnapshotError{false, std::move(text)}; }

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
  auto digest = Sha256::start();
  if (!digest.ok()) return failure(digest.error().text);

  // Most files are small: a buffer of their size (plus one byte, to see the
  // end at once) saves clearing a whole block for each of them.
  std::vector<char> block(static_cast<std::size_t>(std::min<int64_t>(kBlock, std::max<int64_t>(before.size, 0) + 1)));
  while (true) {
    auto got = source->read(block.data(), block.size());
    if (!got.ok()) return failure(got.error().text);
    if (*got == 0) break;
    digest->update(block.data(), *got);
    if (std::fwrite(block.data(), 1, *got, out.get()) != *got) return failure(std::generic_category().message(errno));
  }
  if (std::fflush(out.get()) != 0) return failure(std::generic_category().message(errno));

  // A program that wrote to the file meanwhile may have left us a torn copy.
  std::optional<platform::FileInfo> after = source->current();
  if (!after || after->size != before.size || after->mtime != before.mtime) return SnapshotError{true, {}};

  return Snapshot{before.size, before.mtime, digest->hex()};
}

}  // namespace korvel::backup
