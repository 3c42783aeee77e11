/*
 * Walks a relative path one component at a time with openat, each step relative to the folder
 * opened by the step before. Only the latest folder descriptor is held, and `root` is borrowed and
 * never closed.
 */
#include "platform/linux/open_below_linux.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace korvel::platform {

UniqueFd open_below(int root, std::string_view relative, int last_flags) {
  UniqueFd folder;  // invalid while still at `root`, which is not ours to close
  while (true) {
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    if (name.empty() || name == "." || name == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    const int at = folder.valid() ? folder.get() : root;
    if (slash == std::string_view::npos) return UniqueFd(::openat(at, name.c_str(), last_flags | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return next;
    folder = std::move(next);
    // E.g. "a/b" opens "a" as a folder, drops "a/", then opens "b" with last_flags; a trailing
    // "a/" leaves an empty name and fails with EINVAL.
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace korvel::platform
