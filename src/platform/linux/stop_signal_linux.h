// Sleeping in poll() on one descriptor until it is readable or until another
// thread asks the sleeper to end; the platform's worker threads use it so
// that they cost nothing while idle and stop at once when told.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

#include "platform/linux/fd_linux.h"

namespace korvel::platform {

class StopSignal {
 public:
  // False (errno set) when no eventfd can be made.
  bool open() {
    fd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    return fd_.valid();
  }

  // Any thread; the sleeper wakes and sees Stop from now on.
  void raise() {
    const uint64_t one = 1;
    // An eventfd write fails only when the counter is full: already raised.
    [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
  }

  enum class Wake { Readable, Stop, Broken };

  // Blocks until `fd` is readable or raise() was called.
  Wake wait_readable(int fd) const {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) >= 0) break;
      if (errno != EINTR) return Wake::Broken;
    }
    if (fds[1].revents != 0) return Wake::Stop;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return Wake::Broken;
    return Wake::Readable;
  }

 private:
  UniqueFd fd_;
};

}  // namespace korvel::platform
