// Making written files and the names given to them survive a power cut,
// many at a time. A flush of each file on its own costs the file system one
// journal commit per file; a group whose writing is started together shares
// its commits, so the cost of a batch is close to that of one file.
//
// Used from one thread at a time per batch; the disk's own flusher keeps no
// state and may be shared. Errors are the system's own texts.
#pragma once

#include <filesystem>
#include <span>

#include "common/result.h"

namespace korvel::platform {

class DiskFlusher {
 public:
  virtual ~DiskFlusher() = default;
  // Forces the content of every file to the disk; each must exist. The
  // first failure ends the call, and none of the files counts as flushed.
  virtual Result<void> flush_files(std::span<const std::filesystem::path> files) = 0;
  // Forces the entries of every folder (the names in it, renames into it
  // included) to the disk.
  virtual Result<void> flush_folders(std::span<const std::filesystem::path> folders) = 0;
};

// The disk's own flusher.
DiskFlusher& disk_flusher();

}  // namespace korvel::platform
