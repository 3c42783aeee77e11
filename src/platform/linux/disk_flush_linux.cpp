#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

class Disk final : public DiskFlusher {
 public:
  Result<void> flush_files(std::span<const std::filesystem::path> files) override {
    auto open = open_all(files, 0);
    if (!open.ok()) return open.error();
    // Every file's writing starts before the first waits, so the blocks are
    // placed in one go and the first flush's journal commit covers the rest.
    for (const UniqueFd& fd : open.value()) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    for (const UniqueFd& fd : open.value())
      if (::fdatasync(fd.get()) != 0) return errno_error();
    return {};
  }

  Result<void> flush_folders(std::span<const std::filesystem::path> folders) override {
    auto open = open_all(folders, O_DIRECTORY);
    if (!open.ok()) return open.error();
    for (const UniqueFd& fd : open.value())
      if (::fsync(fd.get()) != 0) return errno_error();
    return {};
  }
};

}  // namespace

DiskFlusher& disk_flusher() {
  static Disk disk;
  return disk;
}

}  // namespace korvel::platform
