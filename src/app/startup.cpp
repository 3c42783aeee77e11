/*
 * Starts the backend for one data folder in a fixed order: create the folder, take the local
 * socket as a single-instance lock, open the personal database, restore the stored sign-in, open
 * the company database, then build the services around `Shared`. A second start on the same folder
 * finds the socket taken, asks the running instance to show itself and fails with AlreadyRunning.
 * The engine, backup, update and notice threads start only when the context asks, so the same path
 * can build a backend without any background work. `start_backend` is the plain entry, with a
 * default context and the generic backend type.
 */
#include "app/startup.h"

#include <system_error>

#include "app/settings_keys.h"
#include "app/desktop_notices.h"
#include "app/socket_service.h"
#include "common/product.h"
#include "engine/engine.h"
#include "platform/dirs.h"
#include "platform/open.h"
#include "platform/termination.h"
#include "store/store.h"

namespace korvel::app {
namespace {

constexpr char kBackupScratch[] = "backup-tmp";

StartFailure failed(std::string text) { return StartFailure{StartError::Failed, std::move(text)}; }

// Hands over to the Korvel already running on this data folder.
void ask_to_show(const std::filesystem::path& socket) {
  // Best effort: when no connection can be made, the caller still reports AlreadyRunning.
  auto connection = platform::LocalClient::connect(socket);
  if (!connection.ok()) return;
  (*connection)->write_line(json_line({{"show", true}}));
  (*connection)->close();
}

// The signed-in state kept between runs: the device token from the
// credential store. A store that cannot be read counts as signed out.
std::optional<api::ApiClient> restore_client(platform::CredentialStore& credentials, const std::string& server) {
  // A failed read and an absent token both give no client. The client pairs the token with the
  // server last stored in the database.
  auto token = credentials.read();
  if (!token.ok() || !*token) return std::nullopt;
  return make_api_client(server, **token);
}

StatusRecord first_status(bool signed_in, const std::string& server, store::Database& personal) {
  StatusRecord status;
  status.folder = personal.get_setting("folder");
  status.email = personal.get_setting("email");
  status.name = personal.get_setting("name");
  status.server = server;
  // "login" without a client, "syncing" when a folder is set, "setup" otherwise. E-mail and name
  // come from the database even when signed out.
  status.state = !signed_in ? "login" : status.folder ? "syncing" : "setup";
  return status;
}

// The update service for this executable: events go out through `Shared`,
// and an installation waits for the engine's status and the backups.
std::shared_ptr<updates::UpdateService> make_update_service(const Services& services,
                                                            const std::optional<std::filesystem::path>& executable) {
  std::shared_ptr<Shared> shared = services.shared;
  updates::UpdateHooks hooks;
  // Each hook captures `shared` by shared_ptr, so the update service keeps it alive.
  hooks.emit = [shared](const updates::UpdateState& state) { shared->events().emit("update", state.to_json()); };
  hooks.engine_state = [shared] { return shared->status().state; };
  hooks.backup_running = services.backup_running;
  hooks.open_page = [](const std::string& address) { return platform::open_uri(address); };
  auto program = updates::running_program();
  std::optional<updates::InstallTarget> target;
  // When the running program cannot be found, there is no install target.
  if (program.ok()) target = std::move(*program);
  // A program path given in the options replaces the one found for the running program.
  if (target && executable) target->executable = *executable;
  return std::make_shared<updates::UpdateService>(product::kVersion, updates::configured_source(), std::move(target),
                                                  std::move(hooks));
}

// The backup and update threads each hold their service, and through it
// `services.shared`, for the life of the process.
void start_backup_thread(const Services& services) { backup::start_backup_thread(services.backup); }
void start_update_thread(const Services& services) { updates::start_update_thread(services.updates); }

}  // namespace

Result<std::shared_ptr<LocalBackend>, StartFailure> start_backend_with(const StartOptions& options,
                                                                      StartContext context) {
  std::filesystem::path data_dir;
  if (context.data_dir) {
    data_dir = *context.data_dir;
  } else {
    auto resolved = platform::data_dir();
    if (!resolved.ok()) return failed(resolved.error().text);
    data_dir = *resolved;
  }
  std::error_code error;
  // Existing folders are not an error; any other failure ends the start with the path and the
  // reason.
  std::filesystem::create_directories(data_dir, error);
  if (error) return failed(data_dir.string() + ": " + error.message());

  // The lock comes before the databases: a second Korvel on this folder must
  // not open them at all.
  auto socket_path = socket_path_for(data_dir);
  if (!socket_path.ok()) return failed(socket_path.error().text);
  auto socket = SocketService::start(*socket_path);
  if (!socket.ok()) {
    if (socket.error().kind == platform::LocalSocketError::Kind::AlreadyRunning) {
      ask_to_show(*socket_path);
      return StartFailure{StartError::AlreadyRunning, "Korvel уже запущен"};
    }
    return failed(socket.error().text);
  }

  auto personal = store::Database::open(data_dir / "state.db");
  if (!personal.ok()) return failed(personal.error().text);
  // The default server is used only when the database stores none.
  std::string server = (*personal)->get_setting("server").value_or(product::kDefaultServer);

  std::shared_ptr<platform::CredentialStore> credentials = context.credentials;
  if (!credentials) {
    credentials = platform::make_secret_service_store(product::kCredentialService, product::kCredentialAccount);
  }
  std::optional<api::ApiClient> client = restore_client(*credentials, server);
  StatusRecord status = first_status(client.has_value(), server, **personal);

  auto company = store::Database::open(data_dir / "company.db");
  if (!company.ok()) return failed(company.error().text);

  Services services;
  services.shared = std::make_shared<Shared>(std::move(*personal), std::move(*company), std::move(client),
                                             std::move(status), std::make_shared<EventHub>());
  services.credentials = std::move(credentials);
  // The log starts with the first status's state.
  services.log = start_diagnostic_log(services.shared->events(), options.headless, services.shared->status().state);
  services.proxy_credentials = context.proxy_credentials;
  if (!services.proxy_credentials) {
    services.proxy_credentials =
        platform::make_secret_service_store(product::kCredentialService, settings_keys::kProxyPasswordAccount);
  }
  // Applied once from the stored settings, before the engine, backup and update threads are
  // started below.
  apply_network_settings(services.shared->personal(), services.proxy_credentials.get());
  services.lock_safe = [safe = services.safe] { safe->lock(); };
  services.backup = std::make_shared<backup::BackupService>(services.shared, data_dir / kBackupScratch, data_dir);
  services.wake_backup = [backup = services.backup] { backup->wake(); };
  services.emit_backup = [backup = services.backup] { backup->emit(); };
  services.backup_running = [backup = services.backup] { return backup->run_in_progress(); };

  if (context.start_threads) engine::start_engine(services.shared, services.credentials);
  // Whatever a crashed backup left behind; a missing folder is normal.
  std::filesystem::remove_all(data_dir / kBackupScratch, error);
  if (context.start_threads) start_backup_thread(services);
  services.updates = make_update_service(services, options.program);
  if (context.start_threads) start_update_thread(services);

  CommandTable table = build_command_table(services);
  std::function<void()> quit;
  // With any other choice `quit` stays empty, and the socket refuses quit requests.
  if (options.quit_requests == QuitRequests::EndProcess) quit = platform::request_termination;
  auto backend =
      std::make_shared<LocalBackend>(std::move(services), std::move(table), std::move(*socket), std::move(quit));
  if (context.start_threads) start_desktop_notices(backend, options.headless);
  return backend;
}

Result<std::shared_ptr<Backend>, StartFailure> start_backend(const StartOptions& options) {
  auto backend = start_backend_with(options, StartContext{});
  if (!backend.ok()) return fail(backend.error());
  // Converts the result to the generic backend type.
  return std::shared_ptr<Backend>(std::move(*backend));
}

}  // namespace korvel::app
