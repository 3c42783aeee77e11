/*
 * Reads file metadata without following symlinks and lists a folder's entries, turning each stat
 * result into a FileInfo with a kind, size and modification time in nanoseconds. list_folder opens
 * the folder once and stats each entry relative to that descriptor. It calls visit for each entry
 * with its name and either its info or nullopt when the entry cannot be read.
 */
#include "platform/file_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace korvel::platform {

namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  // Other types, such as FIFOs or sockets, keep FileInfo's default kind.
  if (S_ISREG(st.st_mode)) {
    info.kind = FileInfo::Kind::File;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileInfo::Kind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileInfo::Kind::Link;
  }
  info.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds in one count, e.g. 2 s and 5 ns give 2000000005.
  info.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

std::optional<FileInfo> lstat_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return info_of(st);
}

std::error_code list_folder(const std::filesystem::path& folder,
                            const std::function<void(std::string_view name, const std::optional<FileInfo>& info)>& visit) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  // On success the DIR owns fd and closedir closes it; on failure fd is still ours, hence the
  // close below.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return {error, std::generic_category()};
  }
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return {errno, std::generic_category()};
      return {};
    }
    if (dot_or_dot_dot(entry->d_name)) continue;
    const std::string_view name(entry->d_name, std::strlen(entry->d_name));
    // The rest of the program reaches items by their whole path; one too
    // long for that is as unreadable as an lstat by path would find it.
    if (folder.native().size() + 1 + name.size() >= PATH_MAX) {
      visit(name, std::nullopt);
      continue;
    }
    if (entry->d_type == DT_LNK) {
      // A symlink is reported from d_type alone, with no stat, so its size and time stay at their
      // defaults.
      visit(name, FileInfo{.kind = FileInfo::Kind::Link});
      continue;
    }
    struct stat st {};
    // fstatat works through the open folder fd; an entry that vanished since readdir gets nullopt
    // rather than ending the listing.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      visit(name, std::nullopt);
      continue;
    }
    visit(name, info_of(st));
  }
}

}  // namespace korvel::platform
