// No secret ever reaches the diagnostic log: the real `korvel --headless`
// signs in with a one-time code, syncs a file, opens the Safe and saves its
// log, and neither the log nor the saved copy holds the password, the code,
// the device token, the Safe's phrase or the file's content.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "common/product.h"
#include "platform/credentials.h"
#include "test_server.h"
#include "vault/test_vault.h"

namespace korvel::app {
namespace {

using korvel::testing::TestServer;
using testing::AppUnderTest;
using testing::built_binary;
using testing::Json;
using testing::run_process;

// Each of these texts, including the email, is searched for in both the log and its saved copy at
// the end, and none may appear.
constexpr char kEmail[] = "secret-keeper@example.org";
constexpr char kPassword[] = "пароль-который-не-пишут";
constexpr char kPhrase[] = "фраза сейфа которую не пишут";
constexpr char kContent[] = "содержимое файла, которого нет в журнале";

// Reads the whole file in binary mode into one string.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits up to 60 seconds for attempt to return true, because the headless process starts and syncs
// in its own time.
bool eventually(const std::function<bool()>& attempt) {
  return platform::testing::eventually(std::chrono::seconds(60), attempt);
}

TEST(LogSecrets, NoSecretOfASessionReachesTheLog) {
  auto korvel = built_binary("korvel");
  // Without the korvel binary the test is skipped rather than failed.
  if (!korvel) GTEST_SKIP() << "build/korvel is not built (the desktop shell is needed for it)";
  auto server = TestServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ((*server)->admin({"add-user", kEmail, kPassword, "Хранитель"}).status, 0);
  // With TOTP enabled, the sign-in must carry a one-time code, so that code also passes through
  // the backend and can be searched for.
  ASSERT_EQ((*server)->admin({"enable-totp", kEmail}).status, 0);
  // Key material derived from kPhrase is written as JSON and handed to the server, so safe_unlock
  // can later check the phrase against it.
  const auto made = vault::testing::make_vault(kPhrase);
  AppUnderTest folders;  // not started: only its folders are used
  const auto vault_file = folders.root() / "vault.json";
  std::ofstream(vault_file) << Json{{"salt", made.keys.salt},
                                    {"iterations", made.keys.iterations},
                                    {"iv", made.keys.iv},
                                    {"wrapped", made.keys.wrapped},
                                    {"recovery_iv", made.keys.recovery_iv},
                                    {"recovery_wrapped", made.keys.recovery_wrapped}}
                                   .dump();
  ASSERT_EQ((*server)->admin({"set-vault", kEmail, vault_file.string()}).status, 0);

  const auto cache = folders.root() / "cache";
  // Both processes get the same data and cache folders, so korvelctl reaches this headless
  // instance and the log lands under cache.
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", folders.xdg_data_home().string()},
                                                  {"XDG_CACHE_HOME", cache.string()}};
  // If korvelctl is not built, a placeholder path is used, so every call fails instead of the test
  // being skipped.
  const std::string korvelctl = built_binary("korvelctl").value_or("korvelctl-not-built").string();
  auto call = [&](const std::string& command, const Json& args) {
    return run_process({korvelctl, command, args.dump()}, env);
  };
  testing::ChildProcess headless({korvel->string(), "--headless"}, env);
  // The headless backend counts as ready once "korvelctl state" exits with status 0.
  ASSERT_TRUE(eventually([&] { return run_process({korvelctl, "state"}, env).status == 0; }));

  Json login = {{"server", (*server)->address()}, {"email", kEmail}, {"password", kPassword}, {"totp", nullptr}};
  // The first login, sent without a code, must fail. The code fetched after it is then both sent
  // and added to the secrets searched for.
  EXPECT_NE(call("login", login).status, 0) << "a code is needed";
  const std::string code = (*server)->admin({"totp-now", kEmail}).output;
  login["totp"] = code;
  auto signed_in = call("login", login);
  ASSERT_EQ(signed_in.status, 0) << signed_in.err;

  const auto folder = folders.root() / "Korvel";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "заметка.txt") << kContent;
  ASSERT_EQ(call("set_folder", {{"folder", folder.string()}}).status, 0);
  // The first cycle has ended once state reports idle, so the file's content has passed through
  // syncing before the log is read.
  ASSERT_TRUE(eventually([&] {
    auto state = run_process({korvelctl, "state"}, env);
    return state.status == 0 && Json::parse(state.out)["state"] == "idle";
  })) << "the first cycle did not end";
  auto unlocked = call("safe_unlock", {{"secret", kPhrase}, {"recovery", false}});
  ASSERT_EQ(unlocked.status, 0) << unlocked.err;
  // save_log answers JSON whose "path" names the copy it wrote; that copy is read below.
  auto saved = call("save_log", {{"path", folders.root().string()}});
  ASSERT_EQ(saved.status, 0) << saved.err;

  // The device token is read back from the keyring under the product's service and account names,
  // so it too can be searched for.
  auto token = platform::make_secret_service_store(product::kCredentialService, product::kCredentialAccount)->read();
  ASSERT_TRUE(token.ok() && token->has_value()) << "the device token is in the keyring";
  const std::string log = read_all(cache / product::kAppId / "korvel.log");
  const std::string copy = read_all(Json::parse(saved.out)["path"].get<std::string>());
  // Both texts must show the sign-in and a finished cycle, so the secret search cannot pass merely
  // because the log is empty.
  for (const std::string& text : {log, copy}) {
    EXPECT_NE(text.find(" signed-in\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" cycle ended=idle"), std::string::npos) << text;
    for (const std::string& secret :
         {std::string(kPassword), code, **token, std::string(kPhrase), std::string(kContent), std::string(kEmail)})
      EXPECT_EQ(text.find(secret), std::string::npos) << "the log holds a secret:\n" << text;
  }
  // Signing out removes the device token from the keyring again.
  ASSERT_EQ(call("logout", Json::object()).status, 0);
}

}  // namespace
}  // namespace korvel::app
