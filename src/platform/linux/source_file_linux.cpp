#include "platform/source_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/linux/fd_linux.h"
#include "platform/linux/lock_probe_linux.h"
#include "platform/linux/open_below_linux.h"

namespace korvel::platform {
namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens a directory below `parent` as a stream; null when it cannot be read.
DirPtr open_dir_at(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return DirPtr(dir);
}

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The access mode from an fdinfo text ("flags:\t0100002"), or -1.
int access_mode(std::string_view fdinfo) {
  constexpr std::string_view kFlags = "flags:";
  std::size_t at = fdinfo.find(kFlags);
  if (at == std::string_view::npos) return -1;
  std::size_t begin = fdinfo.find_first_not_of(" \t", at + kFlags.size());
  if (begin == std::string_view::npos) return -1;
  unsigned long flags = 0;
  auto [end, error] = std::from_chars(fdinfo.data() + begin, fdinfo.data() + fdinfo.size(), flags, 8);
  (void)end;
  if (error != std::errc()) return -1;
  return static_cast<int>(flags & O_ACCMODE);
}

// Adds the regular files one process holds open for writing.
void add_writers_of(int proc_fd, const char* pid, std::set<std::pair<uint64_t, uint64_t>>& files) {
  UniqueFd process(::openat(proc_fd, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process.valid()) return;
  UniqueFd fds(::openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DirPtr infos = open_dir_at(process.get(), "fdinfo");
  if (!fds.valid() || !infos) return;
  char text[512];
  while (dirent* entry = ::readdir(infos.get())) {
    if (!all_digits(entry->d_name)) continue;
    UniqueFd info(::openat(::dirfd(infos.get()), entry->d_name, O_RDONLY | O_CLOEXEC));
    if (!info.valid()) continue;
    ssize_t got = ::read(info.get(), text, sizeof text);
    if (got <= 0) continue;
    int mode = access_mode(std::string_view(text, static_cast<std::size_t>(got)));
    if (mode != O_WRONLY && mode != O_RDWR) continue;
    // stat through the fd link reaches the open file itself, even one
    // whose name has since been removed or replaced.
    struct stat st {};
    if (::fstatat(fds.get(), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    files.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  }
}

// (device, inode) of every regular file this process has open now. The copy
// never opens one of them: closing any descriptor of a file drops every
// POSIX record lock this process holds on it.
std::set<std::pair<uint64_t, uint64_t>> files_open_here() {
  std::set<std::pair<uint64_t, uint64_t>> files;
  DirPtr dir(::opendir("/proc/self/fd"));
  if (!dir) return files;
  // The listing's own descriptor shows up in it too; it is a folder, so the
  // regular-file test leaves it out.
  while (dirent* entry = ::readdir(dir.get())) {
    struct stat st {};
    if (!all_digits(entry->d_name) || ::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    files.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  }
  return files;
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode) ? FileInfo::Kind::File : S_ISDIR(st.st_mode) ? FileInfo::Kind::Folder
                                                                               : FileInfo::Kind::Other;
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

}  // namespace

OpenWriters OpenWriters::gather() {
  OpenWriters writers;
  DirPtr proc(::opendir("/proc"));
  if (!proc) return writers;
  const uid_t me = ::getuid();
  const std::string self = std::to_string(::getpid());
  while (dirent* entry = ::readdir(proc.get())) {
    if (!all_digits(entry->d_name) || self == entry->d_name) continue;
    // Other users' descriptors cannot be read anyway; skip them unasked.
    struct stat st {};
    if (::fstatat(::dirfd(proc.get()), entry->d_name, &st, 0) != 0 || st.st_uid != me) continue;
    add_writers_of(::dirfd(proc.get()), entry->d_name, writers.files_);
  }
  writers.own_ = files_open_here();
  return writers;
}

Result<SourceFolder> SourceFolder::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return TextError{system_message(errno)};
  return SourceFolder(fd);
}

SourceFolder::~SourceFolder() {
  if (fd_ >= 0) ::close(fd_);
}

SourceFolder::SourceFolder(SourceFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SourceFolder& SourceFolder::operator=(SourceFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<SourceFile, SourceFileError> SourceFile::open(const SourceFolder& folder, std::string_view relative,
                                                     const OpenWriters& writers) {
  auto failed = [](int error) { return SourceFileError{SourceFileError::Kind::Failed, system_message(error)}; };
  // First a descriptor that only names the file: what it is can be checked
  // before anything opens it, and closing it drops no lock.
  UniqueFd named = open_below(folder.fd_, relative, O_PATH);
  if (!named.valid()) return failed(errno);
  struct stat st {};
  if (::fstat(named.get(), &st) != 0) return failed(errno);
  if (S_ISLNK(st.st_mode)) return failed(ELOOP);
  if (!S_ISREG(st.st_mode)) return failed(EINVAL);
  const std::pair<uint64_t, uint64_t> key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (writers.own_.count(key) > 0 || writers.files_.count(key) > 0) return SourceFileError{SourceFileError::Kind::Busy, {}};
  // Opened again through the descriptor, not by name: the same file even if
  // its name was given to another meanwhile. O_NONBLOCK so that nothing
  // special ever holds the run up.
  const std::string again = "/proc/self/fd/" + std::to_string(named.get());
  UniqueFd fd(::open(again.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return failed(errno);
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (locked_elsewhere(fd.get())) return SourceFileError{SourceFileError::Kind::Busy, {}};
  // Back to blocking reads for a regular file.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return SourceFile(fd.release(), info_of(st));
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

SourceFile::SourceFile(SourceFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), info_(other.info_) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    info_ = other.info_;
  }
  return *this;
}

Result<std::size_t> SourceFile::read(char* buffer, std::size_t size) {
  while (true) {
    ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return TextError{system_message(errno)};
  }
}

std::optional<FileInfo> SourceFile::current() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return info_of(st);
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return TextError{system_message(errno)};
  return std::filesystem::path(resolved.get());
}

}  // namespace korvel::platform
