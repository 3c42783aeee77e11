// The Safe: the open-Safe slot with its idle expiry, unlocking, and the
// operations behind the Safe's commands. Every name and every file content
// crosses to the server only in the vault's stored formats.
//
// Threads: `SafeState` is shared by all commands and locks itself for a few
// instructions at a time (never across a request or the key derivation).
// Every other function here blocks on the network, the disk or PBKDF2 and is
// meant for the worker pool; each works on its own copy of the key, so a lock
// or sign-out while it runs does not stop it.
//
// Errors are Russian texts for the window, server failures in the wording of
// the API client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "common/result.h"
#include "vault/vault.h"

namespace korvel::safe {

inline constexpr char kClosed[] = "«Сейф» закрыт";
inline constexpr std::chrono::seconds kIdleLimit{900};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What a command gets from the open Safe: its own copy of the master key and
// the root folder's id.
struct OpenSafe {
  vault::Key key;
  int64_t root_id = 0;
};

// The `safe` slot: empty while the Safe is locked. Expiry is lazy: a record
// unused for more than 900 s is wiped at the next look (exactly 900 s still
// counts as in use).
//
// Every lock moves an epoch. An unlock takes the epoch before it starts and
// hands it back with its key, so an unlock that was still deriving when the
// Safe was locked (or the user signed out) cannot open it again afterwards.
class SafeState {
 public:
  using Epoch = uint64_t;

  explicit SafeState(Clock clock = std::chrono::steady_clock::now);

  // The mark an unlock takes before it starts.
  Epoch epoch();
  // Puts a freshly unlocked record in the slot, replacing (and wiping) any,
  // unless the Safe was locked since `started`: then the key is wiped
  // unused and the answer is "«Сейф» закрыт".
  Result<void> open(const OpenSafe& unlocked, Epoch started);
  // A copy of key and root id, moving the last use to now; "«Сейф» закрыт"
  // when locked or expired.
  Result<OpenSafe> unlocked();
  // Moves the last use to now when open; nothing otherwise.
  void touch();
  // Wipes the key, empties the slot and moves the epoch. Never fails.
  void lock();
  // Applies expiry and says whether a record remains, without moving the
  // last use (the window's polling must not keep the Safe open).
  bool is_open();

  // Test seams, empty in the program; set before the commands that pass
  // them run. Called by an unlock that holds its key, just before `open`
  // installs it.
  std::function<void()> before_install;
  // Called by an upload after each part went out.
  std::function<void()> after_part;

 private:
  struct Record {
    OpenSafe safe;
    std::chrono::steady_clock::time_point last_used;
  };
  void expire();  // mu_ held

  Clock clock_;
  std::mutex mu_;
  std::optional<Record> record_;  // guarded by mu_
  Epoch epoch_ = 0;               // guarded by mu_
};

enum class Secret { Phrase, RecoveryKey };

// Fetches the key material and opens the master key: "«Сейф» не включён:
// включите его в браузере", "Фраза не подходит", "Ключ восстановления не
// подходит", or the request's error text.
Result<OpenSafe> unlock(const api::ApiClient& client, std::string_view secret, Secret kind);

// Whether the Safe is switched on for this user (GET /vault is not null).
Result<bool> enabled(const api::ApiClient& client);

struct SafePathEntry {
  int64_t id = 0;
  std::string name;
};

struct SafeItem {
  int64_t id = 0;
  std::string kind;
  std::string name;  // "…" when the stored name does not open
  uint64_t size = 0;
  int64_t stored_size = 0;
  std::string updated_at;
};

struct SafeListing {
  int64_t folder_id = 0;
  int64_t root_id = 0;
  std::vector<SafePathEntry> path;
  std::vector<SafeItem> items;  // folders first, then by lower-cased name

  nlohmann::ordered_json to_json() const;
};

// The decrypted listing of a folder of the Safe.
Result<SafeListing> list_folder(const api::ApiClient& client, const OpenSafe& safe, int64_t folder_id);
// Creates the folder `name` (trimmed) unless the folder holds an item of
// that name in any letter case.
Result<void> make_folder(const api::ApiClient& client, const OpenSafe& safe, int64_t folder_id, std::string_view name);
// Renames `node_id` in `folder_id`; the node itself is left out of the clash
// check, so a change of letter case alone is allowed.
Result<void> rename(const api::ApiClient& client, const OpenSafe& safe, int64_t folder_id, int64_t node_id,
                    std::string_view name);

// Encrypts and uploads the local files `paths` into `folder_id` in order,
// stopping at the first failure; answers how many were uploaded. A file
// whose name matches an existing file, or one sent earlier in this call, in
// any letter case keeps that file's stored name (a new version of it); a
// matching folder refuses. `state` is touched after every part so a long
// upload keeps the Safe open. A file whose size, modification or change
// time moved while it was read is never completed: its upload is cancelled,
// so the drive keeps the earlier version whole, and the call fails with
// "{name}: Файл изменился во время отправки".
Result<int64_t> upload(const api::ApiClient& client, SafeState& state, const OpenSafe& safe, int64_t folder_id,
                       const std::vector<std::string>& paths);

// Streams the stored body of a node into `sink` (false from the sink stops
// it); the download request of the API client, or a stand-in in tests.
using FetchBody = std::function<api::ApiResult<void>(const std::function<bool(std::string_view)>& sink)>;

// Downloads and decrypts the node into `folder`, under `name` or, when that
// is taken, the first free "{stem} ({n}){ext}". The content goes to a
// private temporary file that is synced, then moved to a name that is still
// free without replacing anything; every failure removes it. Answers the
// saved file's full path.
Result<std::string> download(const api::ApiClient& client, const OpenSafe& safe, int64_t node_id,
                             std::string_view name, int64_t stored_size, const std::filesystem::path& folder);
Result<std::string> save_download(const vault::Key& key, std::string_view name, int64_t stored_size,
                                  const std::filesystem::path& folder, const FetchBody& fetch);

// "{stem} ({n}){ext}" for n = 2, 3, … : the first name in `folder` with
// nothing there (the stem ends at the last "." unless that dot is first).
std::filesystem::path free_name(const std::filesystem::path& folder, std::string_view name);

}  // namespace korvel::safe
