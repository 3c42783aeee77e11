// The diagnostic log: a small record of Korvel's own events that the user
// can save and send when something goes wrong.
//
// What may be written is fixed by the types below: enumerations, counts,
// numbers and version numbers. No call takes a free text, so nothing that
// came from the user, a request, an answer or a header (a token, password,
// phrase, key, one-time code, name or file content) can reach the file.
//
// The log lives in one folder as two files of at most `file_bytes` each:
// "korvel.log" is written; when a line would make it longer it becomes
// "korvel.log.1" (replacing the older one), so the log never holds more
// than twice `file_bytes`. Lines are written and closed at once, so a kill
// loses nothing already logged. Every call is safe from any thread; a write
// that fails (a full disk, a folder removed) is dropped silently, since the
// log must never stop the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"

namespace korvel::diagnostics {

enum class Area { Sync, SignIn, Backup, Safe, Update, Settings, Network };

// Why something failed, as far as can be told without quoting anyone.
enum class CauseKind {
  Unreachable,   // no connection, or an answer that could not be read
  Certificate,   // the server's certificate was not confirmed
  SignedOut,     // the server no longer knows the device (401)
  CodeRequired,  // a one-time code is needed
  Refused,       // the server refused (403, 409, other statuses)
  Proxy,         // the proxy refused or could not be reached
  LocalFile,     // a local file or folder could not be used
  Stopped,       // mass-change guard or the user stopped it
  Other,
};

struct Cause {
  CauseKind kind = CauseKind::Other;
  long http_status = 0;  // 0: none
  int system_error = 0;  // errno; 0: none
};

enum class SyncState { Login, Setup, Syncing, Idle, Offline, Error, Paused, Warning };

// One finished sync cycle.
struct CycleCounts {
  SyncState ended_in = SyncState::Idle;
  uint64_t pending = 0;  // deletions waiting for the user
  uint64_t milliseconds = 0;
};

enum class BackupResult { Ok, Busy, Error, Offline, Warning, Other };

struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
  // Reads "1.2.3"; none for anything else, so only a version is ever logged.
  static std::optional<Version> parse(std::string_view text);
};

enum class UpdateStep { Found, Ready, Installing, Failed };

enum class Setting { Autostart, Notifications, UploadLimit, DownloadLimit, Proxy };

class Log {
 public:
  static constexpr uint64_t kFileBytes = 1024 * 1024;

  // A log in `folder` (created, private to the user, when missing).
  static std::shared_ptr<Log> open(std::filesystem::path folder, uint64_t file_bytes = kFileBytes);

  void started(Version version, bool headless);
  void signed_in();
  void signed_out();
  void sync_state(SyncState state);
  void cycle(const CycleCounts& counts);
  void error(Area area, const Cause& cause);
  void backup_run(int64_t source_id, BackupResult result, uint64_t files);
  void update(UpdateStep step, std::optional<Version> version);
  // Which setting changed; limits carry their new value in KiB/s.
  void setting_changed(Setting setting, std::optional<uint64_t> value = std::nullopt);

  // Writes the whole log (older file first) as a new file in `folder`, named
  // "korvel-журнал-YYYY-MM-DD.log" or the next free "… (n).log", and answers
  // its path. Refused with a Russian text unless `folder` is an absolute path
  // to an existing folder this user may write into.
  Result<std::filesystem::path> save(const std::filesystem::path& folder) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  Log(std::filesystem::path folder, uint64_t file_bytes);
  void write(const std::string& fact);

  const std::filesystem::path folder_;
  const uint64_t file_bytes_;
  mutable std::mutex mu_;  // serialises writes, rotation and save
};

}  // namespace korvel::diagnostics
