// Helpers of the app tests: a backend started on a data folder of its own
// with the credential store in memory, synchronous command calls, and child
// processes (korvelctl, korvel --headless) with their output.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/local_backend.h"
#include "app/startup.h"
#include "platform/credentials.h"
#include "platform/test_support.h"
#include "store/store.h"

namespace korvel::app::testing {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using Json = nlohmann::ordered_json;

// An `entries` row for a file at `path`.
store::Entry file_entry(const std::string& path);

// Runs one command and waits for its answer.
CommandResult call_now(Backend& backend, const std::string& name, Json args = Json::object());

// A Korvel backend without background threads on a data folder
// "<root>/data/ru.korvel.desktop", so that children given
// XDG_DATA_HOME=<root>/data find the same socket.
class AppUnderTest {
 public:
  AppUnderTest();
  ~AppUnderTest();

  // Starts (or starts again after stop()) on the same folder and store.
  Result<std::shared_ptr<LocalBackend>, StartFailure> start();
  // Starts and fails the test's assertions when start-up fails.
  LocalBackend& started();
  void stop();

  CommandResult call(const std::string& name, Json args = Json::object());
  Shared& shared() { return *backend_->services().shared; }
  LocalBackend& backend() { return *backend_; }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path xdg_data_home() const { return dir_.path() / "data"; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  platform::MemoryCredentialStore& credentials() { return *credentials_; }

  // Reads or writes a setting of state.db while the backend is stopped.
  void put_setting(const std::string& key, const std::string& value);

  // The credential store start-up uses; the memory one unless replaced.
  std::shared_ptr<platform::CredentialStore> store_for_start;

 private:
  TempDir dir_;
  std::filesystem::path data_dir_;
  std::shared_ptr<platform::MemoryCredentialStore> credentials_;
  std::shared_ptr<LocalBackend> backend_;
};

struct ProcessOutput {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The built binary `name` (KORVEL_BUILD_DIR/name); none when not built.
std::optional<std::filesystem::path> built_binary(const std::string& name);

// Runs `argv` to its end with `env` added to this process's environment,
// optionally as another user (needs root).
ProcessOutput run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          std::optional<uid_t> as_user = std::nullopt);

// A long-running child (korvel --headless), ended with SIGTERM when dropped.
class ChildProcess {
 public:
  // Standard output goes to `stdout_file` when given.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::optional<std::filesystem::path>& stdout_file = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Sends SIGTERM and answers the exit status.
  int terminate();
  // Waits for the child to end by itself; answers its exit status.
  int wait();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace korvel::app::testing
