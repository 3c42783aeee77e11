// `selective_state`, `selective_set` and `drive_folders`: which drive folders
// live on this computer, and the drive's folders to choose from.
#include "app/commands.h"
#include "engine/engine.h"

namespace korvel::app {
namespace {

CommandResult selective_state(const Services& services) {
  return nlohmann::ordered_json{{"excluded", engine::left_out_folders(services.shared->personal())}};
}

CommandResult selective_set(const Services& services, const std::vector<std::string>& excluded) {
  auto set = engine::set_left_out_folders(*services.shared, excluded);
  if (!set) return fail(std::move(set).error());
  return selective_state(services);
}

// Each folder as {path, size, files}, sorted by path.
CommandResult drive_folders(const Services& services) {
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const engine::DriveFolder& folder : engine::drive_folders(*services.shared)) {
    folders.push_back({{"path", folder.path}, {"size", folder.size}, {"files", folder.files}});
  }
  return folders;
}

}  // namespace

void register_selective_commands(CommandTable& table, const Services& services) {
  table.add({"selective_state", Run::Ordered, {}, [services](const Args&) { return selective_state(services); }});
  // Ordered, so two saves never check and store out of order; the check
  // reads only the part of the sync folder that is being left out.
  table.add({"selective_set", Run::Ordered, {{"excluded", ArgType::TextArray}},
             [services](const Args& args) { return selective_set(services, args.texts("excluded")); }});
  table.add({"drive_folders", Run::Async, {}, [services](const Args&) { return drive_folders(services); }});
}

}  // namespace korvel::app
