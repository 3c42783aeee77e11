// Opening a path below a folder without following any link on the way.
#pragma once

#include <string_view>

#include "platform/linux/fd_linux.h"

namespace korvel::platform {

// Opens `relative` (components joined with "/") below the open folder
// `root`, one component at a time with openat: each folder on the way with
// O_PATH | O_DIRECTORY | O_NOFOLLOW, so a folder swapped for a symbolic link
// is refused instead of followed out of `root`, and the last component with
// `last_flags` | O_NOFOLLOW | O_CLOEXEC. Invalid with errno set on failure;
// an empty component, "." or ".." fails with EINVAL.
UniqueFd open_below(int root, std::string_view relative, int last_flags);

}  // namespace korvel::platform
