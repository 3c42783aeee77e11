// The engine as the program runs it, for tests: a reference server on
// loopback with one signed-in account, a sync folder and both databases in
// a temporary folder, the real Shared, the credential store in memory, the
// engine thread, and the command table the window calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "engine/engine.h"
#include "platform/credentials.h"
#include "platform/test_support.h"
#include "test_server.h"

namespace korvel::engine::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A text member of a status event or answer, "" when it is missing.
inline std::string text_of(const Json& value, const char* key) { return value.value(key, std::string()); }

// Generous bound for anything that should happen "soon" on a busy machine.
inline constexpr auto kEventually = 60s;
// How long a test watches for something that must not happen.
inline constexpr auto kQuietSpell = 4s;

// Every `status` event the engine and the commands emit, in order, with
// ways to wait for the ones a test expects.
class StatusLog {
 public:
  explicit StatusLog(std::shared_ptr<EventHub> hub);
  ~StatusLog();
  StatusLog(const StatusLog&) = delete;
  StatusLog& operator=(const StatusLog&) = delete;

  // The number of events so far; a mark for the waits below.
  size_t mark();
  // The first event after `from` that `match` accepts, or none after `limit`.
  // `match` sees each event once, in order.
  std::optional<Json> wait_for(size_t from, const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds limit = kEventually);
  // The outcome of the first cycle that starts after `from`: the first event
  // whose state is not "syncing" after a change into "syncing".
  std::optional<Json> next_cycle_end(size_t from, std::chrono::milliseconds limit = kEventually);
  // Cycles started after `from` (changes of the state into "syncing").
  int cycles_since(size_t from);
  // Every event after `from`.
  std::vector<Json> since(size_t from);

 private:
  std::shared_ptr<EventHub> hub_;
  int listener_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Json> events_;  // guarded by mu_
};

struct Node {
  int64_t id = 0;
  std::string kind;
  int64_t size = 0;
};

class EngineHarness {
 public:
  // Starts the server (with `server_args`), signs a fresh account in, and
  // makes the sync folder; the engine does not run yet.
  explicit EngineHarness(const std::vector<std::string>& server_args = {});
  ~EngineHarness();

  // Starts the engine thread and waits for its first cycle to end "idle".
  void start_engine();
  // Ends the engine thread and waits until it let go of Shared.
  void stop_engine();

  // Calls a command of the window's table and answers its result.
  CommandResult call(const std::string& name, Json args = Json::object());
  // Wakes the engine and answers the outcome of the cycle that follows.
  Json sync_now();

  // Writes a file under the sync folder, making its folders, with a time
  // 10 s back: a save that is over, not one still being written.
  void write(const std::string& rel, const std::string& content);

  // The server's tree of the account's drive (or company, from its feed),
  // by relative path, as the engine would see it.
  std::map<std::string, Node> server_tree();
  std::map<std::string, Node> company_tree();
  // The content of a node on the server.
  std::string server_content(int64_t node_id);

  std::map<std::string, store::Entry> entries(store::Database& db);

  korvel::testing::TestServer& server() { return *server_; }
  Shared& shared() { return *shared_; }
  StatusLog& log() { return *log_; }
  platform::MemoryCredentialStore& credentials() { return *credentials_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Where state.db and company.db are.
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }

 private:
  platform::testing::TempDir dir_;
  std::unique_ptr<korvel::testing::TestServer> server_;
  std::string email_ = "user@example.com";
  std::string password_ = "пароль-для-теста";
  std::string token_;
  std::filesystem::path folder_;
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<platform::MemoryCredentialStore> credentials_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<StatusLog> log_;
  std::unique_ptr<app::CommandTable> table_;
  bool engine_running_ = false;
};

}  // namespace korvel::engine::testing
