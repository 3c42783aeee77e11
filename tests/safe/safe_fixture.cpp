/*
 * Implements the fixture helpers. start launches the test server, adds the user, builds a raw API
 * client from that user's token, marks the app started and signs it in. Tests then issue commands
 * through result_of and error_of, which record a wrong outcome as a failed expectation and return
 * a default value instead of stopping. Gate pairs a mutex with a condition variable: threads that
 * arrive are counted and held until open, and the test thread can wait for a given count.
 * set_vault writes the vault JSON into the server's data folder and registers it with an admin
 * command whose output is the root folder id.
 */
#include "safe_fixture.h"

#include <fstream>
#include <random>

namespace korvel::safe::testing {

void SafeFixture::start(const std::vector<std::string>& server_args) {
  auto server = TestServer::start(server_args);
  ASSERT_TRUE(server.ok()) << server.error();
  server_ = std::move(*server);
  auto token = server_->add_user_and_sign_in(kEmail, kPassword);
  ASSERT_TRUE(token.ok()) << token.error();
  auto client = api::ApiClient::create(server_->address(), *token);
  ASSERT_TRUE(client.ok());
  raw_ = *client;
  app_.started();
  sign_in();
}

void SafeFixture::sign_in() {
  auto login = app_.call("login", Json{{"server", server_->address()}, {"email", kEmail}, {"password", kPassword},
                                       {"totp", nullptr}});
  ASSERT_TRUE(login.ok()) << login.error();
}

std::future<CommandResult> SafeFixture::call_later(const std::string& command, Json args) {
  // The promise is kept in a shared_ptr, so the callback the backend runs later owns it after this
  // frame has returned.
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto future = answer->get_future();
  app_.backend().call(command, std::move(args), [answer](CommandResult result) { answer->set_value(std::move(result)); });
  return future;
}

void Gate::arrive_and_wait() {
  std::unique_lock lock(mu_);
  ++arrived_;
  // Notifies before waiting, so a thread in wait_for_arrivals sees the new count.
  cv_.notify_all();
  cv_.wait(lock, [this] { return open_; });
}

bool Gate::wait_for_arrivals(int n, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
}

void Gate::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

int64_t SafeFixture::set_vault(const Json& vault) {
  const auto file = server_->data() / "vault.json";
  write_file(file, vault.dump());
  auto set = server_->admin({"set-vault", kEmail, file.string()});
  EXPECT_EQ(set.status, 0) << set.output;
  // std::stoll throws if the admin output is not a number, for instance when the command failed.
  return std::stoll(set.output);
}

std::string SafeFixture::error_of(const std::string& command, Json args) {
  auto answer = app_.call(command, std::move(args));
  EXPECT_FALSE(answer.ok()) << command << " answered " << (answer.ok() ? answer->dump() : "");
  // Answers an empty string when the command unexpectedly succeeded, after the failed expectation
  // has been recorded.
  return answer.ok() ? "" : answer.error();
}

Json SafeFixture::result_of(const std::string& command, Json args) {
  auto answer = app_.call(command, std::move(args));
  EXPECT_TRUE(answer.ok()) << command << ": " << (answer.ok() ? "" : answer.error());
  return answer.ok() ? *answer : Json();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 random(seed);
  // A fixed seed gives the same bytes on every run. Each byte is the low eight bits of one 32-bit
  // output.
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

}  // namespace korvel::safe::testing
