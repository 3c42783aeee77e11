// What one lstat says about a path: its kind, size and modification time.
// The sync scan reads every local file this way, so a pass over an unchanged
// folder costs one system call per item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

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

// Calls `visit(name, info)` for each item of `folder` (never "." or ".."),
// with what an lstat of the item says, asked relative to the open folder so
// that a scan of a large tree does not walk every item's whole path. A
// symbolic link is reported as Link without a call; `info` is nullopt when
// the item went or cannot be read after the listing named it, or when its
// whole path is too long to reach it by path. `name` lives
// only during its call. Answers the system's error when `folder` cannot be
// opened (a link at `folder` itself is followed) or when the listing breaks
// off half-way, after the items seen so far were visited.
std::error_code list_folder(const std::filesystem::path& folder,
                            const std::function<void(std::string_view name, const std::optional<FileInfo>& info)>& visit);

}  // namespace korvel::platform
