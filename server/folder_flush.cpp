/*
 * Flushes a folder's entries with fsync on a directory descriptor; flush_new_name flushes the
 * folder, then its parent only when the folder was just created.
 */
#include "folder_flush.h"

#include <fcntl.h>
#include <unistd.h>

namespace korvel::server {

bool flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return flushed;
}

bool flush_new_name(const std::filesystem::path& folder, bool folder_created, const FolderFlush& flush) {
  if (!flush(folder)) return false;
  return !folder_created || flush(folder.parent_path());
}

}  // namespace korvel::server
