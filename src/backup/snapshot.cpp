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

Result<Snapshot, SnapshotError> copy_to_snapshot(const platform::SourceFolder& folder, const std::string& relative,
                                                 const std::filesystem::path& snapshot,
                                                 const platform::OpenWriters& writers) {
  auto source = platform::SourceFile::open(folder, relative, writers);
  if (!source.ok()) {
    const platform::SourceFileError& error = source.error();
    return SnapshotError{error.kind == platform::SourceFileError::Kind::Busy, error.text};
  }
  const platform::FileInfo before = source->info();
  auto digest = Sha256::start();
  if (!digest.ok()) return failure(digest.error().text);
  Snapshot copy{before.size, before.mtime, {}, {}};

  // A file smaller than one block is its own buffer: it is read whole (one
  // byte more is asked for, to see the end at once) and sent from memory,
  // with no snapshot file to write and read back.
  if (before.size >= 0 && static_cast<std::size_t>(before.size) < kBlock) {
    std::string held(static_cast<std::size_t>(before.size) + 1, '\0');
    std::size_t filled = 0;
    while (filled < held.size()) {
      auto got = source->read(held.data() + filled, held.size() - filled);
      if (!got.ok()) return failure(got.error().text);
      if (*got == 0) break;
      filled += *got;
    }
    // More or fewer bytes than the size seen at opening: the file is being
    // written, and the time check below may not see it within its tick.
    if (filled != static_cast<std::size_t>(before.size)) return SnapshotError{true, {}};
    held.resize(filled);
    digest->update(held.data(), held.size());
    copy.held = std::move(held);
  } else {
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(snapshot.c_str(), "wb"));
    if (!out) return failure(std::generic_category().message(errno));
    std::vector<char> block(kBlock);
    while (true) {
      auto got = source->read(block.data(), block.size());
      if (!got.ok()) return failure(got.error().text);
      if (*got == 0) break;
      digest->update(block.data(), *got);
      if (std::fwrite(block.data(), 1, *got, out.get()) != *got) return failure(std::generic_category().message(errno));
    }
    if (std::fflush(out.get()) != 0) return failure(std::generic_category().message(errno));
  }

  // A program that wrote to the file meanwhile may have left us a torn copy.
  std::optional<platform::FileInfo> after = source->current();
  if (!after || after->size != before.size || after->mtime != before.mtime) return SnapshotError{true, {}};

  copy.sha256 = digest->hex();
  return copy;
}

}  // namespace korvel::backup
