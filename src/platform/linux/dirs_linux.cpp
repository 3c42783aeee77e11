/*
 * Works out the per-user folders for data, cache and runtime files from the XDG environment
 * variables, falling back to folders under HOME, and also finds the desktop's special folders and
 * a few fixed paths. Each XDG or HOME value is used only when it is absolute. Data and cache paths
 * are returned without being created; only the runtime fallback is created and checked to be
 * private.
 */
#include "platform/dirs.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "common/product.h"

namespace korvel::platform {
namespace {

// An environment variable holding an absolute path; the XDG rules say that a
// relative value is invalid and must be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::filesystem::path> checked_private_dir(const std::filesystem::path& dir) {
  // EEXIST is accepted so a folder from an earlier run is reused, but it must then pass the checks
  // below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return TextError{"Не удалось создать папку " + dir.string() + ": " + std::strerror(errno)};
  struct stat st {};
  // lstat, not stat: a symlink in that place is not a directory here and is refused rather than
  // followed.
  if (::lstat(dir.c_str(), &st) != 0)
    return TextError{"Папка " + dir.string() + " недоступна: " + std::strerror(errno)};
  // The folder must belong to this user and grant nothing to group or others, e.g. mode 0700
  // passes and 0755 fails.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return TextError{"Папка " + dir.string() + " принадлежит другому пользователю или открыта для других"};
  return dir;
}

}  // namespace

Result<std::filesystem::path> data_dir() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / product::kAppId;
  if (auto home = home_dir()) return *home / ".local" / "share" / product::kAppId;
  return TextError{"Не найдена папка данных пользователя: не заданы XDG_DATA_HOME и HOME"};
}

Result<std::filesystem::path> cache_dir() {
  if (auto xdg = absolute_env("XDG_CACHE_HOME")) return *xdg / product::kAppId;
  if (auto home = home_dir()) return *home / ".cache" / product::kAppId;
  return TextError{"Не найдена папка кэша пользователя: не заданы XDG_CACHE_HOME и HOME"};
}

std::optional<std::filesystem::path> home_dir() { return absolute_env("HOME"); }

Result<std::filesystem::path> runtime_dir() {
  if (auto xdg = absolute_env("XDG_RUNTIME_DIR")) return *xdg;
  // Without XDG_RUNTIME_DIR, a folder named korvel-<uid> in the temp folder, e.g. /tmp/korvel-1000
  // for uid 1000.
  return checked_private_dir(temp_dir() / ("korvel-" + std::to_string(::getuid())));
}

std::optional<std::filesystem::path> user_special_dir(SpecialDir which) {
  // Documents is also the value for any SpecialDir the switch does not name.
  GUserDirectory directory = G_USER_DIRECTORY_DOCUMENTS;
  switch (which) {
    case SpecialDir::Documents: directory = G_USER_DIRECTORY_DOCUMENTS; break;
    case SpecialDir::Desktop: directory = G_USER_DIRECTORY_DESKTOP; break;
    case SpecialDir::Pictures: directory = G_USER_DIRECTORY_PICTURES; break;
  }
  const char* path = g_get_user_special_dir(directory);
  // An empty path from GLib counts as no folder.
  if (path == nullptr || path[0] == '\0') return std::nullopt;
  return std::filesystem::path(path);
}

std::optional<std::filesystem::path> onec_base_list() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  // The path is built without checking that the file exists.
  return *home / ".1C" / "1cestart" / "ibases.v8i";
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  // Any failure of temp_directory_path falls back to /tmp.
  if (ec) return "/tmp";
  return dir;
}

}  // namespace korvel::platform
