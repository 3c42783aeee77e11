/*
 * Gathers every subsystem's commands into one table by calling each register_*_commands in turn.
 * Lookup is by name in a std::map, so the call order does not change which command answers, and a
 * name registered by two subsystems aborts the process here at start-up.
 */
#include "app/commands.h"

namespace korvel::app {

CommandTable build_command_table(const Services& services) {
  CommandTable table;
  register_sync_commands(table, services);
  register_session_commands(table, services);
  register_desktop_commands(table, services);
  register_recent_commands(table, services);
  register_conflict_commands(table, services);
  register_selective_commands(table, services);
  register_pending_commands(table, services);
  register_safe_commands(table, services);
  register_backup_commands(table, services);
  register_restore_commands(table, services);
  register_update_commands(table, services);
  register_settings_commands(table, services);
  return table;
}

}  // namespace korvel::app
