// A signed-in backend against the reference server with the Safe switched
// on, a plain API client of the same user for looking behind the Safe, and
// small file helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "api/api.h"
#include "safe/safe.h"
#include "test_server.h"
#include "vault/vault.h"

namespace korvel::safe::testing {

using app::testing::AppUnderTest;
using app::testing::Json;
using korvel::testing::TestServer;

inline constexpr char kEmail[] = "anna@example.ru";
inline constexpr char kPassword[] = "пароль-1";

// Holds the threads that arrive at it until it opens, and counts them: a
// test stages a race by holding a command at one of the Safe's seams.
class Gate {
 public:
  void arrive_and_wait();
  // True once `n` threads have arrived; false after `limit`.
  bool wait_for_arrivals(int n, std::chrono::seconds limit);
  void open();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

class SafeFixture : public ::testing::Test {
 protected:
  // Opens the gate, so no command is left held when the backend stops.
  void TearDown() override { gate_->open(); }

  // Starts the server (with `server_args`), adds the user and signs the
  // backend in.
  void start(const std::vector<std::string>& server_args = {});
  // Signs the backend in again (after a logout).
  void sign_in();
  // The backend's open-Safe slot, whose seams the tests set.
  safe::SafeState& slot() { return *app_.backend().services().safe; }
  // Calls `command` without waiting for its answer.
  std::future<CommandResult> call_later(const std::string& command, Json args = Json::object());
  // Stores `vault` (JSON of the seven fields; without root_id the server
  // makes the root folder) for the user; answers the root folder's id.
  int64_t set_vault(const Json& vault);

  std::string error_of(const std::string& command, Json args = Json::object());
  Json result_of(const std::string& command, Json args = Json::object());

  std::unique_ptr<TestServer> server_;
  AppUnderTest app_;
  std::optional<api::ApiClient> raw_;  // the same user, another device
  // Shared with the seams that wait at it, which may outlive a test's body.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// `size` bytes of a repeatable pattern.
std::string pattern(std::size_t size, unsigned seed);

}  // namespace korvel::safe::testing
