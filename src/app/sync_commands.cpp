// The sync commands of the window: the status, the choice of folder, the
// pause switch and the wake-ups of the engine.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app/commands.h"
#include "common/text.h"
#include "common/product.h"
#include "engine/engine.h"
#include "platform/dirs.h"

namespace korvel::app {
namespace {

CommandResult state(const Services& services) {
  StatusRecord status = services.shared->status();
  status.pending = engine::pending_items(*services.shared);
  return status.to_json();
}

// The folder comes from the window or from korvelctl: only an absolute path
// of well-formed text is taken, so a relative one can never resolve against
// whatever the working folder happens to be, and an embedded NUL can never
// cut the path short in a system call.
std::optional<std::string> folder_refusal(const std::string& typed) {
  if (typed.find('\0') != std::string::npos || !text::is_valid_utf8(typed))
    return "Путь к папке содержит недопустимые символы";
  if (typed.empty() || !std::filesystem::path(typed).is_absolute()) return "Укажите полный путь к папке";
  return std::nullopt;
}

// Creates the folder, resolves it to its canonical form and makes it the
// sync folder. A folder other than the stored one starts from scratch: the
// personal database forgets what it learned about the old one, but not the
// backup's file lists, which belong to the device and the account.
CommandResult set_folder(const Services& services, const std::string& typed) {
  if (auto refusal = folder_refusal(typed)) return fail(*refusal);
  std::error_code error;
  std::filesystem::create_directories(typed, error);
  if (error) return fail("Не удалось создать папку: " + error.message());
  std::filesystem::path resolved = std::filesystem::canonical(typed, error);
  if (error) return fail(error.message());
  std::string folder = resolved.string();

  Shared& shared = *services.shared;
  if (shared.personal().get_setting("folder") != folder) shared.personal().reset_folder_sync();
  shared.personal().set_setting("folder", folder);
  // After the folder is stored: a cycle of the new generation reads the new
  // folder, and a cycle still running for the old one publishes nothing.
  shared.new_generation();
  shared.paused = false;
  shared.publish_status([&](StatusRecord& status) {
    status.folder = folder;
    status.state = "syncing";
    status.message = "Синхронизация";
  });
  shared.wake_engine();
  return nlohmann::ordered_json(nullptr);
}

CommandResult pause(const Services& services, bool paused) {
  Shared& shared = *services.shared;
  shared.paused = paused;
  shared.publish_status([&](StatusRecord& status) {
    status.state = paused ? "paused" : "syncing";
    status.message = paused ? "Синхронизация на паузе" : "Синхронизация";
    status.detail.clear();
  });
  shared.wake_engine();
  return nlohmann::ordered_json(nullptr);
}

// The user confirmed a burst of changes: the guard lets every later burst
// through until the program ends, and sync resumes.
CommandResult allow_mass_change(const Services& services) {
  Shared& shared = *services.shared;
  shared.mass_change_allowed = true;
  shared.paused = false;
  shared.wake_engine();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string default_folder_text() {
  std::filesystem::path base = platform::home_dir().value_or(std::filesystem::path("."));
  return text::utf8_lossy((base / product::kName).string());
}

void register_sync_commands(CommandTable& table, const Services& services) {
  table.add({"state", Run::Ordered, {}, [services](const Args&) { return state(services); }});
  table.add({"default_folder", Run::Ordered, {},
             [](const Args&) -> CommandResult { return nlohmann::ordered_json(default_folder_text()); }});
  table.add({"set_folder", Run::Ordered, {{"folder", ArgType::Text}},
             [services](const Args& args) { return set_folder(services, args.text("folder")); }});
  table.add({"pause", Run::Ordered, {{"paused", ArgType::Boolean}},
             [services](const Args& args) { return pause(services, args.boolean("paused")); }});
  table.add({"sync_now", Run::Ordered, {}, [services](const Args&) -> CommandResult {
               services.shared->wake_engine();
               return nlohmann::ordered_json(nullptr);
             }});
  table.add({"allow_mass_change", Run::Ordered, {},
             [services](const Args&) { return allow_mass_change(services); }});
}

}  // namespace korvel::app
