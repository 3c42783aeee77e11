/*
 * Replaces a file's contents through a hidden temporary file in the same folder, which copies the
 * target's permission bits, is synced, passed to the optional check, and then renamed over the
 * target. Any failure before the rename leaves the target alone and unlinks the temporary file.
 */
#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/fd_linux.h"

namespace korvel::platform {
namespace {

TextError system_error(const std::string& what) { return {what + ": " + std::strerror(errno)}; }

Result<void> write_all(int fd, std::string_view bytes, const std::string& name) {
  // write may take fewer bytes than asked; the loop resumes after the part written and retries on
  // EINTR.
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_error(name);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace

bool folder_writable(const std::filesystem::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          const std::function<Result<void>(const std::filesystem::path&)>& check) {
  struct stat old {};
  // The target must already exist; its mode is what the new file copies.
  if (::stat(target.c_str(), &old) != 0) return system_error(target.string());
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();

  // E.g. "dir/a.txt" gives "dir/.a.txt.new-XXXXXX", whose six X's mkostemp replaces in place with
  // a unique suffix.
  std::string temporary = (folder / ("." + target.filename().string() + ".new-XXXXXX")).string();
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return system_error(temporary);
  struct RemoveUnlessKept {
    const std::string& path;
    bool kept = false;
    ~RemoveUnlessKept() {
      if (!kept) ::unlink(path.c_str());
    }
  } cleanup{temporary};

  KORVEL_TRY(write_all(fd.get(), bytes, temporary));
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return system_error(temporary);
  if (::fsync(fd.get()) != 0) return system_error(temporary);
  if (::close(fd.release()) != 0) return system_error(temporary);
  if (check) KORVEL_TRY(check(temporary));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return system_error(target.string());
  cleanup.kept = true;

  // The rename itself reaches the disk only with the folder's own entry.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed folder sync is ignored; the replacement has already happened.
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

}  // namespace korvel::platform
