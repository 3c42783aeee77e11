// The pieces of one backup run, private to the backup module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/sorted_map.h"
#include "platform/source_file.h"

namespace korvel::backup {

// How many files a run sends at once.
inline constexpr std::size_t kUploadsAtOnce = 4;

struct SeenFile {
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970
  // The path below the source's folder in the disk's own bytes when the
  // relative path does not spell it (a name that is not UTF-8); else empty.
  // See disk_path_of.
  std::string disk;
};

// Relative path (components joined with "/", each written by drive_name) →
// file.
using SeenMap = SortedMap<SeenFile>;

struct ScanResult {
  SeenMap files;
  // Files left out because their path, written for the drive, is another
  // file's path too; each is reported as not copied.
  std::vector<std::string> clashes;
  // How many folders were walked, the source's own not counted.
  std::size_t folders = 0;
};

// Every regular file below `root`, depth first, links not followed. Skipped
// with everything below them, at every depth: ignored names, "$RECYCLE.BIN",
// "System Volume Information", ".korvel", and each of `skipped_folders`
// (the sync folder, Korvel's own data folder). Entries that cannot be listed
// or read are skipped silently.
ScanResult scan_source(const std::filesystem::path& root, const std::vector<std::filesystem::path>& skipped_folders);

// The path below the source's folder, in the disk's bytes, of the file
// scanned as `rel`.
const std::string& disk_path_of(const std::string& rel, const SeenFile& file);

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

// Copies the file at `relative` (disk bytes) below `folder` into `snapshot`
// (created or truncated) in 1 MiB blocks, hashing on the way, so the file is
// read once; a file smaller than a block is kept in memory instead and
// `snapshot` is not touched. The file is reached from `folder` without
// following any link on the way. Busy when another program holds the file,
// or this one has it open (see platform/source_file.h), or when its size or
// time moved while it was copied: such a copy could be torn, so nothing of
// it is used.
Result<Snapshot, SnapshotError> copy_to_snapshot(const platform::SourceFolder& folder, const std::string& relative,
                                                 const std::filesystem::path& snapshot,
                                                 const platform::OpenWriters& writers);

}  // namespace korvel::backup
