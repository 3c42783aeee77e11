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
  auto login = app_.call("login", Json{{"server", server_->address()}, {"email", kEmail}, {"password", kPassword},
                                       {"totp", nullptr}});
  ASSERT_TRUE(login.ok()) << login.error();
}

int64_t SafeFixture::set_vault(const Json& vault) {
  const auto file = server_->data() / "vault.json";
  write_file(file, vault.dump());
  auto set = server_->admin({"set-vault", kEmail, file.string()});
  EXPECT_EQ(set.status, 0) << set.output;
  return std::stoll(set.output);
}

std::string SafeFixture::error_of(const std::string& command, Json args) {
  auto answer = app_.call(command, std::move(args));
  EXPECT_FALSE(answer.ok()) << command << " answered " << (answer.ok() ? answer->dump() : "");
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
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

}  // namespace korvel::safe::testing
