/*
 * Turns the program's start at login on or off through a korvel.desktop entry in the user's
 * autostart folder, and reports whether it is on. A user entry, when present, decides alone. It
 * counts as on unless its [Desktop Entry] group hides or disables it. Without one, the state
 * follows whether any system config folder holds an entry of the same name. Entries are written
 * whole to a .tmp file and then renamed over the target.
 */
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/autostart.h"
#include "platform/dirs.h"

namespace korvel::platform {
namespace {

constexpr char kEntryName[] = "korvel.desktop";

// Reads the whole file as bytes; a file that cannot be opened gives empty text, which switched_off
// reads as not switched off.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether an existing entry's [Desktop Entry] group switches it off.
bool switched_off(const std::string& entry) {
  std::istringstream lines(entry);
  std::string line;
  bool in_main = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Every group header sets in_main afresh, so keys count only between [Desktop Entry] and the
    // next header; lines are compared exactly once a trailing CR is dropped.
    if (!line.empty() && line.front() == '[') in_main = line == "[Desktop Entry]";
    if (!in_main) continue;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return true;
  }
  return false;
}

std::optional<std::filesystem::path> system_entry() {
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  // An unset or empty XDG_CONFIG_DIRS falls back to /etc/xdg; relative entries in the
  // colon-separated list are skipped, and the first folder holding a regular
  // autostart/korvel.desktop wins.
  std::string list = dirs != nullptr && *dirs != '\0' ? dirs : "/etc/xdg";
  std::istringstream parts(list);
  std::string dir;
  while (std::getline(parts, dir, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path entry = std::filesystem::path(dir) / "autostart" / kEntryName;
    std::error_code error;
    if (std::filesystem::is_regular_file(entry, error)) return entry;
  }
  return std::nullopt;
}

// Quotes a path for an Exec line when it needs it.
std::string exec_argument(const std::string& path) {
  // A path with none of these characters goes out bare; otherwise it is wrapped in double quotes,
  // e.g. /opt/my app/korvel becomes "/opt/my app/korvel".
  if (path.find_first_of(" \t\"'\\`$;&|<>()") == std::string::npos) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    quoted += c;
  }
  return quoted + "\"";
}

std::string entry_text(const std::filesystem::path& program, bool hidden) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Korvel\n"
      "Comment=Синхронизация папки с облачным диском, резервные копии и Сейф\n"
      "Exec=" +
      exec_argument(program.string()) +
      "\n"
      "Icon=korvel\n"
      "Terminal=false\n";
  // A hidden entry sets both keys switched_off looks for, so autostart_enabled reads it back as
  // off.
  text += hidden ? "Hidden=true\nX-GNOME-Autostart-enabled=false\n" : "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<void> write_entry(const std::filesystem::path& entry, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(entry.parent_path(), error);
  if (error) return TextError{"Не удалось создать папку " + entry.parent_path().string() + ": " + error.message()};
  // Written beside the target and renamed over it, so a reader of the entry never sees half a
  // file.
  const std::filesystem::path temporary = entry.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return TextError{"Не удалось записать " + temporary.string()};
  }
  std::filesystem::rename(temporary, entry, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return TextError{"Не удалось записать " + entry.string()};
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> user_autostart_entry() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME is used; otherwise HOME/.config, and with neither the call
  // fails.
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "autostart" / kEntryName;
  if (auto home = home_dir()) return *home / ".config" / "autostart" / kEntryName;
  return TextError{"Не найдена папка настроек пользователя: не заданы XDG_CONFIG_HOME и HOME"};
}

bool autostart_enabled() {
  auto user = user_autostart_entry();
  std::error_code error;
  // A user entry overrides the system ones; when the user path cannot be worked out, only the
  // system entries count.
  if (user.ok() && std::filesystem::exists(*user, error)) return !switched_off(read_text(*user));
  return system_entry().has_value();
}

Result<void> set_autostart(bool on, const std::filesystem::path& program) {
  auto user = user_autostart_entry();
  if (!user.ok()) return user.error();
  if (on) return write_entry(*user, entry_text(program, false));
  // Turning off while a system entry exists needs a hidden user entry to mask it, since deleting
  // the user file would leave the system one in force.
  if (system_entry()) return write_entry(*user, entry_text(program, true));
  std::error_code error;
  // Removing a file that does not exist sets no error, so turning off twice succeeds.
  std::filesystem::remove(*user, error);
  if (error) return TextError{"Не удалось удалить " + user->string() + ": " + error.message()};
  return {};
}

}  // namespace korvel::platform
