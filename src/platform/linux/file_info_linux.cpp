#include "platform/file_info.h"

#include <sys/stat.h>

namespace korvel::platform {

std::optional<FileInfo> lstat_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileInfo::Kind::File;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileInfo::Kind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileInfo::Kind::Link;
  }
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

}  // namespace korvel::platform
