// One world of the fault tests: the reference server on loopback with one
// account; "this computer", a korvel-fault-device process (the whole
// headless backend) with its own home, sync folder, databases and desktop
// trash, driven through its local socket and killable at any moment; a
// "second device" signed in to the same account that changes the drive
// through the API; and the views the invariants compare.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "common/events.h"
#include "common/result.h"
#include "engine_harness.h"
#include "platform/local_socket.h"
#include "store/store.h"
#include "test_server.h"
#include "vault/vault.h"

namespace korvel::faults {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using engine::testing::StatusLog;

// One item of a tree: a folder, or a file with its digest (and, on the
// server, its node id and version).
struct Item {
  bool folder = false;
  std::string digest;
  int64_t size = 0;
  int64_t node_id = 0;
  std::optional<int64_t> version;
  bool operator==(const Item& other) const { return folder == other.folder && digest == other.digest; }
};
using Tree = std::map<std::string, Item>;

// Whether the device syncs `path`: no component with an ignored name, and
// not under the top-level service, company or backup folders.
bool synced_path(const std::string& path);

// The SHA-256 of `text` as 64 lowercase hex digits.
std::string digest_of(const std::string& text);

// The device user's access to the company's folders: the server's
// `add-member` options.
struct CompanyAccessSpec {
  bool readonly_all = false;                  // --readonly-access
  std::set<std::string> readonly_folders;     // --readonly-folder NAME
  std::string text() const;
};

// What the faults tests need the device started with.
struct DeviceStart {
  // Kill the process with SIGKILL just before its N-th file operation below
  // the sync folder or the trash (counted from the last reset_file_ops()).
  std::optional<uint64_t> kill_at_file_op;
  // Kill it just before its N-th commit to state.db or company.db (counted
  // from the last reset_file_ops()), before anything of it is written.
  std::optional<uint64_t> kill_at_commit;
};

class World {
 public:
  // Small parts and feed pages, so that uploads have several parts and a
  // feed several pages.
  static std::vector<std::string> default_server_args() { return {"--page-size", "4", "--part-bytes", "4096"}; }

  explicit World(const std::vector<std::string>& server_args = default_server_args());
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // ---- This computer.
  const fs::path& root() const { return root_; }
  const fs::path& dir() const { return dir_; }
  fs::path at(const std::string& rel) const { return root_ / rel; }
  fs::path state_db() const { return data_ / "state.db"; }

  // Starts the device process and waits until its socket answers and events
  // flow. Its first cycle starts by itself.
  void start_device(const DeviceStart& start = {});
  // SIGKILL, as a crash; the next start works on what it left.
  void kill_device();
  // SIGTERM and wait.
  void stop_device();
  // False once the device's process has ended. A device killed from another
  // thread, or whose event subscription has ended, is on its way out and is
  // waited for (up to ten seconds) instead of being taken for running.
  bool device_running();
  // True when the device ended by itself (the kill at a file operation or
  // a commit).
  bool device_died();
  // SIGKILL without waiting, from any thread; the owner's next look at the
  // device finds it gone.
  void kill_device_now();

  // Runs one command of the window's table through the socket.
  Result<Json, std::string> call(const std::string& name, Json args = Json::object());
  StatusLog& log() { return *log_; }
  // Wakes the engine and answers the end of the cycle that follows; none
  // when no cycle ended in time (or the device is gone). While sync is
  // paused or stopped by the guard no cycle runs: that status is answered.
  std::optional<Json> sync_now();
  // Lifts a pause (the user's, or one left on whatever the status says) and
  // answers the end of the cycle that follows, as sync_now() does. The
  // command itself shows "syncing" before any cycle starts, so the end is
  // the first other status after it.
  std::optional<Json> resume();

  // File operations the device made below its folders, and commits to its
  // databases, since the last reset.
  uint64_t file_ops() const;
  uint64_t commits() const;
  void reset_file_ops();
  // The device's log of counted file operations and commits, for reports.
  std::string file_op_log() const;

  // ---- The backup: a folder of this computer outside the sync folder,
  // and the device's `backup` events (each the whole overview).
  fs::path backup_source() const { return home_ / "Бухгалтерия"; }
  fs::path backup_scratch() const { return data_ / "backup-tmp"; }
  StatusLog& backup_log() { return *backup_log_; }

  // ---- «Сейф»: switched on for the account with key material made here,
  // so that the checks can decrypt what the device stored.
  static constexpr char kSafePhrase[] = "фраза для сбоев";
  void enable_safe();
  const vault::Key& safe_master() const { return safe_master_; }
  int64_t safe_root() const { return safe_root_; }

  // ---- The server.
  korvel::testing::TestServer& server() { return *server_; }
  // Runs an admin command; false when it failed.
  bool admin(const std::vector<std::string>& args, std::string* output = nullptr);
  void restart_server();
  // "" while the server runs, else how it ended (for reports).
  std::string server_ended();

  // ---- The second device.
  const api::ApiClient& other() const { return *other_; }
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }

  // ---- The company. Made once: the company, its top-level folders, a
  // colleague with full access who changes them through the API, and the
  // device's user as a member with `access`.
  static std::vector<std::string> company_folders() { return {"Отдел", "Архив", "Общее"}; }
  void set_up_company(const CompanyAccessSpec& access);
  // Gives the device's user another access (a new scope), or makes them a
  // member again after remove_from_company().
  void set_company_access(const CompanyAccessSpec& access);
  // Ends the device's user's membership: the company feed answers 404.
  void remove_from_company();
  bool company_member() const { return company_member_; }
  const std::optional<CompanyAccessSpec>& company() const { return company_; }
  const api::ApiClient& colleague() const { return *colleague_; }
  const std::string& colleague_email() const { return colleague_email_; }
  const std::string& colleague_password() const { return colleague_password_; }
  fs::path company_root() const { return root_ / product_company_folder(); }
  fs::path company_db() const { return data_ / "company.db"; }
  // Whether the device may change `path` of the company tree on the drive
  // under the current access: never directly in the company root, never in
  // a read-only folder.
  bool company_changeable(const std::string& path) const;
  static std::string product_company_folder();

  // ---- Views. The server's live tree with every name, read from its feed
  // (retried while faults answer); the sync folder outside ".korvel"; the
  // trash; entries.
  Result<Tree, std::string> server_tree();
  // The company's live tree as its colleague reads it; an empty tree
  // without a company.
  Result<Tree, std::string> company_server_tree();
  // The company root outside its ".korvel".
  Tree company_local_tree() const;
  Tree local_tree() const;
  Tree trash_tree() const;
  std::map<std::string, store::Entry> entries() const;
  std::map<std::string, store::Entry> company_entries() const;
  // What is left in ".korvel" and any stray temporary file in the sync
  // folder (relative paths).
  std::vector<std::string> leftovers() const;

 private:
  void subscribe();
  void end_subscription();
  // The end of the cycle that follows a wake-up sent after status `mark`;
  // with `stop_when_held`, the status once sync is paused or stopped by the
  // guard.
  std::optional<Json> cycle_end_after(size_t mark, bool stop_when_held);

  fs::path dir_;
  fs::path home_;
  fs::path data_;
  fs::path root_;
  fs::path token_file_;
  fs::path counter_file_;
  std::unique_ptr<korvel::testing::TestServer> server_;
  std::string email_ = "fault@example.com";
  std::string password_ = "пароль для сбоев";
  std::optional<api::ApiClient> other_;
  std::optional<api::ApiClient> colleague_;
  std::string colleague_email_ = "colleague@example.com";
  std::string colleague_password_ = "пароль коллеги";
  std::optional<CompanyAccessSpec> company_;
  bool company_member_ = false;
  vault::Key safe_master_;
  int64_t safe_root_ = 0;
  std::shared_ptr<EventHub> hub_;
  std::unique_ptr<StatusLog> log_;
  // The `backup` events go through a hub of their own under the name the
  // log listens for.
  std::shared_ptr<EventHub> backup_hub_;
  std::unique_ptr<StatusLog> backup_log_;
  std::atomic<pid_t> device_{-1};
  int device_status_ = 0;
  std::atomic<bool> kill_sent_{false};  // by kill_device_now, since the last start
  std::shared_ptr<platform::LocalConnection> events_;  // the subscription
  // Set by the subscription's reader when the device closed its end.
  std::shared_ptr<std::atomic<bool>> events_ended_ = std::make_shared<std::atomic<bool>>(false);
  std::thread reader_;
};

}  // namespace korvel::faults
