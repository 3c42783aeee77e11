// `conflicts_list`: the conflict copies in the sync folder, each with the
// file it belongs to; `conflict_resolve`: the user's choice for one pair.
#include "app/commands.h"
#include "engine/engine.h"

namespace korvel::app {
namespace {

// The size in bytes, or null when nothing is there.
nlohmann::ordered_json size_of(const std::optional<engine::LocalItem>& item) {
  return item ? nlohmann::ordered_json(item->size) : nlohmann::ordered_json(nullptr);
}

// The last write in seconds since 1970-01-01 00:00 UTC, or null.
nlohmann::ordered_json seconds_of(const std::optional<engine::LocalItem>& item) {
  return item ? nlohmann::ordered_json(item->mtime / 1'000'000'000) : nlohmann::ordered_json(nullptr);
}

CommandResult conflicts_list(const Services& services) {
  const std::optional<std::string> folder = services.shared->personal().get_setting("folder");
  if (!folder) return fail(std::string("Папка не выбрана"));
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (const engine::ConflictPair& pair : engine::conflict_pairs(*services.shared, *folder)) {
    const std::optional<engine::LocalItem> copy = pair.copy_item;
    // A pass here renamed this computer's version to the copy and put the
    // drive's at the path; of a copy another computer made, which version
    // is whose is not known here.
    nlohmann::ordered_json origin = nullptr;
    if (pair.made_here) origin = {{"path", "drive"}, {"copy", "computer"}};
    pairs.push_back({{"path", pair.path},
                     {"copy", pair.copy},
                     {"path_size", size_of(pair.path_item)},
                     {"copy_size", size_of(copy)},
                     {"path_mtime", seconds_of(pair.path_item)},
                     {"copy_mtime", seconds_of(copy)},
                     {"origin", origin}});
  }
  return pairs;
}

CommandResult conflict_resolve(const Services& services, const Args& args) {
  const std::string& keep = args.text("keep");
  engine::KeepChoice choice = engine::KeepChoice::Both;
  if (keep == "mine")
    choice = engine::KeepChoice::Mine;
  else if (keep == "drive")
    choice = engine::KeepChoice::Drive;
  else if (keep != "both")
    return fail(std::string("Выберите, что оставить: mine, drive или both"));
  auto settled = engine::settle_conflict(*services.shared, args.text("path"), args.text("copy"), choice);
  if (!settled) return fail(std::move(settled).error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_conflict_commands(CommandTable& table, const Services& services) {
  table.add({"conflicts_list", Run::Async, {}, [services](const Args&) { return conflicts_list(services); }});
  // It may send two versions and wait for a cycle to end: a transfer.
  table.add({"conflict_resolve", Run::Transfer,
             {{"path", ArgType::Text}, {"copy", ArgType::Text}, {"keep", ArgType::Text}},
             [services](const Args& args) { return conflict_resolve(services, args); }});
}

}  // namespace korvel::app
