#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/fd_linux.h"
#include "platform/linux/lock_probe_linux.h"

namespace korvel::platform {

bool locked_elsewhere(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;  // to the end of the file, however long it grows
  probe.l_pid = 0;  // required to be 0 for open-file-description locks
  if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return true;

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::flock(fd, LOCK_UN);
  return false;
}

bool is_file_busy(const std::filesystem::path& path) {
  // O_NONBLOCK so that a FIFO or a device never holds the probe up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return false;
  return locked_elsewhere(fd.get());
}

}  // namespace korvel::platform
