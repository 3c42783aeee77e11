// What one lstat says about a path: its kind, size and modification time.
// The sync scan reads every local file this way, so a pass over an unchanged
// folder costs one system call per item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvel::platform {

struct FileInfo {
  enum class Kind { File, Folder, Link, Other };
  Kind kind = Kind::Other;
  int64_t size = 0;   // bytes, as the file system reports it
  int64_t mtime = 0;  // last modification, nanoseconds since 1970-01-01 00:00 UTC
};

// The item at `path` itself (a symbolic link is reported as Link, never
// followed); nullopt when it does not exist or cannot be read.
std::optional<FileInfo> lstat_info(const std::filesystem::path& path);

}  // namespace korvel::platform
