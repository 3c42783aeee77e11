// The command handlers and what they reach.
//
// `Services` holds the managed states that start-up builds once; every
// handler captures what it needs from it. Each subsystem registers its
// commands with one register_*_commands function in its own file of this
// folder, and build_command_table() calls them all: a later subsystem adds
// its file and one line there. Commands whose subsystem is not built yet are
// not registered, so they answer "Неизвестная команда: …".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "app/command_table.h"
#include "backup/backup.h"
#include "diagnostics/diagnostics.h"
#include "engine/shared.h"
#include "platform/credentials.h"
#include "safe/safe.h"
#include "updates/updates.h"

namespace korvel::app {

struct Services {
  std::shared_ptr<Shared> shared;
  // The device token's entry (service "Korvel", account "device-token").
  std::shared_ptr<platform::CredentialStore> credentials;
  // The open-Safe slot (`safe`), shared by the Safe's commands and sign-out.
  std::shared_ptr<safe::SafeState> safe = std::make_shared<safe::SafeState>();
  // The computer backup's sources, schedule and run state.
  std::shared_ptr<backup::BackupService> backup;

  // Seams for subsystems that plug in later; an empty one does nothing.
  // Lock the Safe and wipe its key material (sign-out).
  std::function<void()> lock_safe;
  // Wake the backup thread (sign-in).
  std::function<void()> wake_backup;
  // Emit the `backup` event with the backup overview (sign-in, sign-out).
  std::function<void()> emit_backup;
  // True while a backup source runs (an update then waits); empty: none do.
  std::function<bool()> backup_running;

  // The update check and installation; null until start-up builds it.
  std::shared_ptr<updates::UpdateService> updates;
  // The diagnostic log; null when there is no cache folder.
  std::shared_ptr<diagnostics::Log> log;
  // The proxy's password (service "Korvel", account "proxy-password").
  std::shared_ptr<platform::CredentialStore> proxy_credentials;
};

// `state`, `set_folder`, `default_folder`, `pause`, `sync_now`,
// `allow_mass_change`.
void register_sync_commands(CommandTable& table, const Services& services);
// `login`, `logout`.
void register_session_commands(CommandTable& table, const Services& services);
// `conflicts_list`, `conflict_resolve`.
void register_conflict_commands(CommandTable& table, const Services& services);
// `selective_state`, `selective_set`, `drive_folders`.
void register_selective_commands(CommandTable& table, const Services& services);
// `recent`.
void register_recent_commands(CommandTable& table, const Services& services);
// `open_folder`, `open_web`.
void register_desktop_commands(CommandTable& table, const Services& services);
// `restore`, `delete_remote`, `submit_factor`, `cancel_confirmation`.
void register_pending_commands(CommandTable& table, const Services& services);
// `update_state`, `install_update`.
void register_update_commands(CommandTable& table, const Services& services);

// `safe_state`, `safe_unlock`, `safe_lock`, `safe_list`, `safe_mkdir`,
// `safe_rename`, `safe_delete`, `safe_upload`, `safe_download`.
void register_safe_commands(CommandTable& table, const Services& services);
// `backup_state`, `backup_suggestions`, `backup_add`, `backup_remove`,
// `backup_run`, `backup_every`, `backup_allow`, `backup_open`.
void register_backup_commands(CommandTable& table, const Services& services);
// `backup_restore`.
void register_restore_commands(CommandTable& table, const Services& services);

// `settings_state`, `settings_set`, `save_log`.
void register_settings_commands(CommandTable& table, const Services& services);
// Hands the stored bandwidth limits and proxy (its password from
// `proxy_password`, when given) to every request of the process.
void apply_network_settings(store::Database& personal, platform::CredentialStore* proxy_password);

// Opens the diagnostic log in the user's cache folder, logs the start and
// follows `events` into it from `first_state` on; null without a cache folder.
std::shared_ptr<diagnostics::Log> start_diagnostic_log(EventHub& events, bool headless, const std::string& first_state);

// Every command of every subsystem built so far.
CommandTable build_command_table(const Services& services);

// An API client for `base` and `token`. When the HTTP library cannot even be
// set up nothing could reach the server, so the program ends with
// "HTTP-клиент: " and the cause.
api::ApiClient make_api_client(const std::string& base, const std::string& token);

// The sign-in request body: e-mail trimmed, code null unless it holds
// something besides white space, the device name from `host_name` (bytes
// decoded as UTF-8 with invalid ones replaced, cut to 100 characters), and
// the platform "linux".
api::LoginRequest make_login_request(const std::string& email, const std::string& password,
                                     const std::optional<std::string>& totp, const std::string& host_name);

// The folder offered for sync: the home folder joined with "Korvel", or
// "./Korvel" when there is no home folder.
std::string default_folder_text();

// The address `open_web` opens: `server` + "/" + `page` without its
// leading "/" (none counts as empty).
std::string web_address(const std::string& server, const std::optional<std::string>& page);

}  // namespace korvel::app
