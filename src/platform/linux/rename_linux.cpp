/*
 * Renames without overwriting: renameat2 with RENAME_NOREPLACE fails with EEXIST when the target
 * exists, and errno becomes the returned error code.
 */
#include "platform/rename.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace korvel::platform {

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

}  // namespace korvel::platform
