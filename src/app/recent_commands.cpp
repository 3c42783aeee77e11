// `recent`: the last events of sync, for the window's list of recent
// changes and for scripts.
#include "app/commands.h"
#include "engine/engine.h"

namespace korvel::app {
namespace {

// Each event as {time, path, action}, newest first; `time` in seconds since
// 1970-01-01 00:00 UTC.
CommandResult recent(const Services& services) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const store::RecentEvent& event : engine::recent_items(*services.shared)) {
    items.push_back({{"time", event.time / 1000}, {"path", event.path}, {"action", event.action}});
  }
  return items;
}

}  // namespace

void register_recent_commands(CommandTable& table, const Services& services) {
  table.add({"recent", Run::Ordered, {}, [services](const Args&) { return recent(services); }});
}

}  // namespace korvel::app
