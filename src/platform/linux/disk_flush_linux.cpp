#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "platform/disk_flush.h"
#include "platform/linux/fd_linux.h"

namespace korvel::platform {

namespace {

TextError errno_error() { return TextError{std::strerror(errno)}; }

Result<std::vector<UniqueFd>> open_all(std::span<const std::filesystem::path> paths, int flags) {
  std::vector<UniqueFd> open;
  open.reserve(paths.size());
  for (const auto& path : paths) {
    UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return errno_error();
    open.push_back(std::move(fd));
  }
  return open;
}

// One path is flushed on its own. For several, a flush of each would cost
// the disk a cache flush apiece (on ext4 a group of fdatasync calls takes
// about as long as the same calls one by one), while one flush of the whole
// file system they live on costs about what one file does.
Result<void> flush_all(std::span<const std::filesystem::path> paths, int open_flags, int (*flush_one)(int)) {
  auto open = open_all(paths, open_flags);
  if (!open.ok()) return open.error();
  if (open.value().size() == 1) {
    if (flush_one(open.value().front().get()) != 0) return errno_error();
    return {};
  }
  std::set<dev_t> flushed;
  for (const UniqueFd& fd : open.value()) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_error();
    if (flushed.insert(st.st_dev).second && ::syncfs(fd.get()) != 0) return errno_error();
  }
  return {};
}

class Disk final : public DiskFlusher {
 public:
  Result<void> flush_files(std::span<const std::filesystem::path> files) override {
    return flush_all(files, 0, &::fdatasync);
  }
  Result<void> flush_folders(std::span<const std::filesystem::path> folders) override {
    return flush_all(folders, O_DIRECTORY, &::fsync);
  }
};

}  // namespace

DiskFlusher& disk_flusher() {
  static Disk disk;
  return disk;
}

}  // namespace korvel::platform
