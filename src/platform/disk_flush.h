// Making written files and the names given to them survive a power cut,
// many at a time. A flush of each file on its own costs the disk one cache
// flush per file; a group is flushed with one flush of each file system it
// lives on, which costs about what one file does (and also writes what
// other programs left unwritten there).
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
  // Opening them all first also checks that each is there.
  virtual Result<void> flush_files(std::span<const std::filesystem::path> files) = 0;
  // Forces the entries of every folder (the names in it, renames into it
  // included) to the disk.
  virtual Result<void> flush_folders(std::span<const std::filesystem::path> folders) = 0;
};

// The disk's own flusher.
DiskFlusher& disk_flusher();

}  // namespace korvel::platform
