// The update record and installing a downloaded update now.
#include "app/commands.h"

namespace korvel::app {

void register_update_commands(CommandTable& table, const Services& services) {
  if (!services.updates) return;
  std::shared_ptr<updates::UpdateService> updates = services.updates;
  table.add({"update_state", Run::Ordered, {}, [updates](const Args&) -> CommandResult {
               return updates->state().to_json();
             }});
  // On success the program has been replaced and restarted, so the answer
  // below is only reached when a restart hook returns.
  table.add({"install_update", Run::Ordered, {}, [updates](const Args&) -> CommandResult {
               auto installed = updates->install();
               if (!installed.ok()) return fail(installed.error());
               return nlohmann::ordered_json(nullptr);
             }});
}

}  // namespace korvel::app
