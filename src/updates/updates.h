// Updates: finding a newer release of the program, downloading and checking
// it, and installing it at a quiet moment.
//
// Releases are described by a manifest at {update base}/downloads/latest.json
// (see manifest.h); the release file for this build's platform is the new
// executable itself, signed with minisign with the trusted comment
// "korvel {version} {platform}" (for example "korvel 0.4.2 linux-x86_64").
// The update base and the public key are build settings, empty unless the
// build sets them; the environment variables KORVEL_UPDATE_BASE (an address
// such as "http://127.0.0.1:PORT") and KORVEL_UPDATE_KEY (the Base64 of a
// whole minisign public-key file) replace them when set, even to nothing, for
// tests and local servers.
// Without a base or a key nothing is ever checked, and the state's `error`
// says so from the start. Only https addresses are used, and http only on
// exactly 127.0.0.1; a manifest's file address obeys the same rule.
//
// A download is verified as soon as it arrives and again when it is
// installed: a file whose signature does not hold, or whose trusted comment
// names another version or platform than the manifest announced, is never
// offered. Installing writes the new executable beside the running one,
// flushes it, gives it the old file's permission bits, runs it once with
// --version (it must answer "Korvel {version}" within a few seconds), renames
// it over the old one and starts it in place of this process with the same
// arguments. When the user cannot write
// the executable's folder (a package manager installed it), a found release
// sets `manual` instead of being downloaded, and `install` opens the download
// page in the browser.
//
// Threads: `UpdateService` is shared by the update thread and the command
// handlers. `check` and `tick` belong to the update thread; `state` and
// `install` may be called from any thread at the same time. The pending
// download and the state each have their own lock, held only to read or
// change them, never across a request, a file write or an event. The hooks
// are called without any of the service's locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace korvel::updates {

// The record of `update_state` and the `update` event.
struct UpdateState {
  std::string current;
  // The newest release found; while a verified download waits, the one that
  // installing puts in place, even when a newer one failed its check.
  std::optional<std::string> available;
  bool ready = false;                    // a verified download waits
  bool installing = false;
  std::string error;  // the last failure text; empty after a successful step
  bool manual = false;  // the user installs the new version by hand

  // The keys in the order current, available, ready, installing, error,
  // manual.
  nlohmann::ordered_json to_json() const;
  bool operator==(const UpdateState&) const = default;
};

// Where releases come from.
struct UpdateSource {
  std::string base;        // manifest at base + "/downloads/latest.json"
  std::string public_key;  // Base64 of a minisign public-key file
  std::string platform = "linux-x86_64";
};

// The build settings, each replaced by its environment variable when set.
UpdateSource configured_source();

// The program an installation replaces and starts again.
struct InstallTarget {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // the program name first
};

// This process's executable and arguments, or the system's reason.
Result<InstallTarget> running_program();

// True when the engine's status `state` is one in which an installation may
// interrupt nothing (idle, setup, login, paused, offline) and no backup
// source is running.
bool quiet_moment(std::string_view engine_state, bool backup_running);

// What the service needs from the program around it. Each may be left empty
// only where said.
struct UpdateHooks {
  // Sends the `update` event with a copy of the state.
  std::function<void(const UpdateState&)> emit;
  // The sync engine's status `state`.
  std::function<std::string()> engine_state;
  // True while any backup source runs; empty means no backups exist.
  std::function<bool()> backup_running;
  // Opens an address in the browser (manual updates).
  std::function<Result<void>(const std::string& address)> open_page;
  // Starts the installed executable in place of this process; returns only
  // when that fails. Empty: platform::restart_as.
  std::function<Result<void>(const InstallTarget&)> restart;
};

class UpdateService {
 public:
  // `target` none: the executable is unknown, so updates are manual. The
  // update is also manual when the user cannot write the target's folder.
  UpdateService(std::string current_version, UpdateSource source, std::optional<InstallTarget> target,
                UpdateHooks hooks);

  // A copy of the state.
  UpdateState state() const;

  // Looks for a newer release and, unless updates are manual, downloads and
  // verifies it; the outcome goes into the state and the `update` event:
  //   failed check      error "Не удалось проверить обновления: " + reason
  //   nothing newer     error cleared
  //   newer, manual     available, manual set, error cleared
  //   newer             available set, error cleared; then the download:
  //     failed, bad signature or one made for another release
  //                              error "Не удалось скачать обновление: " + reason
  //     verified                 becomes the pending update; ready
  // Does nothing when the build has no update base or key.
  void check();

  // Installs the pending update: verifies it again, checks that the new
  // executable answers --version with its version (otherwise the old one
  // stays), replaces the executable and restarts, so on success it does not return (unless the restart hook
  // does). Fails with "Обновление ещё не скачано" when nothing is pending
  // (the state unchanged), or with the reason after setting error to
  // "Не удалось установить обновление: " + reason; the download is gone then.
  // With manual updates it opens the download page instead, once a newer
  // version is known.
  Result<void, std::string> install();

  // One turn of the update loop: a check on the first turn and then every
  // `kTurnsPerCheck` turns, then an installation when an update is ready and
  // the moment is quiet. A failed installation is recorded and the loop goes
  // on.
  void tick();

  // The download page of manual updates: base + "/downloads/".
  std::string download_page() const;

  static constexpr int kTurnsPerCheck = 360;

 private:
  struct Pending {
    std::string version;
    std::string signature;  // the signature file's text
    std::string bytes;
  };

  void change(const std::function<void(UpdateState&)>& edit);
  Result<void> verify(const Pending& pending) const;
  Result<void> install_pending(const Pending& pending);

  const UpdateSource source_;
  const std::optional<InstallTarget> target_;
  const bool manual_;
  const std::optional<std::string> off_;  // why there are no checks at all
  UpdateHooks hooks_;

  mutable std::mutex pending_mu_;
  std::optional<Pending> pending_;  // guarded by pending_mu_

  mutable std::mutex state_mu_;
  UpdateState state_;  // guarded by state_mu_

  int turns_since_check_ = -1;  // update thread only; -1 before the first check
};

// Starts the update thread: it waits 20 seconds, then calls `tick` every 60
// seconds for the life of the process.
void start_update_thread(std::shared_ptr<UpdateService> service);

}  // namespace korvel::updates
