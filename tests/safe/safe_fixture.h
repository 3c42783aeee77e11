// A signed-in backend against the reference server with the Safe switched
// on, a plain API client of the same user for looking behind the Safe, and
// small file helpers.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "api/api.h"
#include "test_server.h"
#include "vault/vault.h"

namespace korvel::safe::testing {

using app::testing::AppUnderTest;
using app::testing::Json;
using korvel::testing::TestServer;

inline constexpr char kEmail[] = "anna@example.ru";
inline constexpr char kPassword[] = "пароль-1";

class SafeFixture : public ::testing::Test {
 protected:
  // Starts the server (with `server_args`), adds the user and signs the
  // backend in.
  void start(const std::vector<std::string>& server_args = {});
  // Stores `vault` (JSON of the seven fields; without root_id the server
  // makes the root folder) for the user; answers the root folder's id.
  int64_t set_vault(const Json& vault);

  std::string error_of(const std::string& command, Json args = Json::object());
  Json result_of(const std::string& command, Json args = Json::object());

  std::unique_ptr<TestServer> server_;
  AppUnderTest app_;
  std::optional<api::ApiClient> raw_;  // the same user, another device
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// `size` bytes of a repeatable pattern.
std::string pattern(std::size_t size, unsigned seed);

}  // namespace korvel::safe::testing
