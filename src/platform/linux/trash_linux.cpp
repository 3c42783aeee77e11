/*
 * Moves a path to the desktop trash through GIO, returning GIO's error message as text on failure.
 */
#include "platform/trash.h"

#include <gio/gio.h>

#include "platform/linux/gobject_ptr.h"

namespace korvel::platform {

Result<void> move_to_trash(const std::filesystem::path& path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GErrorPtr error;
  if (!g_file_trash(file.get(), nullptr, error.out())) return TextError{error.message()};
  return {};
}

}  // namespace korvel::platform
