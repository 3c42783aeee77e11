// The pieces of one backup run, private to the backup module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/sorted_map.h"
#include "platform/source_file.h"

namespace korvel::backup {

// How many files a run sends at once.
inline constexpr std::size_t kUploadsAtOnce = 4;

struct SeenFile {
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970
  // Where the file is on the disk when its relative path does not spell it
  // (a name that is not UTF-8); else empty. See local_path_of.
  std::string local;
};

// Relative path (components joined with "/", invalid UTF-8 replaced) → file.
using SeenMap = SortedMap<SeenFile>;

// Every regular file below `root`, depth first, links not followed. Skipped
// with everything below them, at every depth: ignored names, "$RECYCLE.BIN",
// "System Volume Information", ".korvel", and `sync_folder`. Entries that
// cannot be listed or read are skipped silently.
SeenMap scan_source(const std::filesystem::path& root, const std::optional<std::filesystem::path>& sync_folder);

// Where the file scanned as `rel` below `root` is on the disk.
std::filesystem::path local_path_of(const std::filesystem::path& root, const std::string& rel, const SeenFile& file);

// A file copied into its snapshot.
struct Snapshot {
  int64_t size = 0;
  int64_t mtime = 0;
  std::string sha256;  // of the copied content
  // The content itself when the file is smaller than one block; otherwise
  // it is in the snapshot file.
  std::optional<std::string> held;
};

struct SnapshotError {
  bool busy = false;  // used by another program; else `text` says why
  std::string text;
};

// Copies `file` into `snapshot` (created or truncated) in 1 MiB blocks,
// hashing on the way, so the file is read once; a file smaller than a block
// is kept in memory instead and `snapshot` is not touched. Busy when another
// program holds the file (see platform/source_file.h) or when its size or
// time moved while it was copied: such a copy could be torn, so nothing of
// it is used.
Result<Snapshot, SnapshotError> copy_to_snapshot(const std::filesystem::path& file,
                                                 const std::filesystem::path& snapshot,
                                                 const platform::OpenWriters& writers);

}  // namespace korvel::backup
