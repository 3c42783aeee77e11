/*
 * Turns the platform's stat of the path itself, not a link's target, into a LocalItem. stat_item
 * quietly drops anything that is not a file or folder, while local_stat accepts only a file and
 * names the reason with the standard error message.
 */
#include "engine/local_fs.h"

#include "platform/file_info.h"

#include <system_error>

namespace korvel::engine {

namespace fs = std::filesystem;

namespace {

using platform::FileInfo;

LocalItem item_of(const FileInfo& info) {
  LocalItem item;
  item.is_folder = info.kind == FileInfo::Kind::Folder;
  // A folder's size is always recorded as 0, whatever the platform reports.
  item.size = item.is_folder ? 0 : info.size;
  item.mtime = info.mtime;
  return item;
}

}  // namespace

std::optional<LocalItem> stat_item(const fs::path& path) {
  auto info = platform::lstat_info(path);
  if (!info || (info->kind != FileInfo::Kind::File && info->kind != FileInfo::Kind::Folder)) return std::nullopt;
  return item_of(*info);
}

EngineResult<LocalItem> local_stat(const fs::path& path) {
  auto info = platform::lstat_info(path);
  if (!info) return EngineError::local(std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (info->kind != FileInfo::Kind::File) {
    // A folder gets the is-a-directory message; a link or special file gets the missing-file one.
    return EngineError::local(std::make_error_code(info->kind == FileInfo::Kind::Folder
                                                       ? std::errc::is_a_directory
                                                       : std::errc::no_such_file_or_directory)
                                  .message());
  }
  return item_of(*info);
}

}  // namespace korvel::engine
