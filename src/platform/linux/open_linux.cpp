#include "platform/open.h"

#include <gio/gio.h>

#include "platform/linux/gobject_ptr.h"

namespace korvel::platform {

Result<void> open_uri(const std::string& uri) {
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) return TextError{error.message()};
  return {};
}

Result<void> open_path(const std::filesystem::path& path) {
  GErrorPtr error;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
  if (!uri) return TextError{error.message()};
  return open_uri(uri.get());
}

}  // namespace korvel::platform
