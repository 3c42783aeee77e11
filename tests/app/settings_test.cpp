// The settings commands against the reference server and a real proxy
// (tinyproxy): what is kept where, what is refused, and that the proxy
// chosen is the one sign-in goes through.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "common/product.h"
#include "platform/credentials.h"
#include "test_server.h"
#include "tiny_proxy.h"

namespace korvel::app {
namespace {

using korvel::testing::ProxyLogin;
using korvel::testing::TestServer;
using korvel::testing::TinyProxy;
using testing::AppUnderTest;
using testing::Json;
using testing::ScopedEnv;
using testing::TempDir;

constexpr char kEmail[] = "anna@example.org";
constexpr char kPassword[] = "пароль-анны";
constexpr char kProxyPassword[] = "s3cret-proxy";

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Json defaults() {
  return Json{{"autostart", false},   {"notifications", true}, {"upload_limit", 0},   {"download_limit", 0},
              {"proxy", "system"},    {"proxy_address", ""},   {"proxy_login", ""},   {"proxy_password", nullptr}};
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = TestServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    ASSERT_EQ(server_->admin({"add-user", kEmail, kPassword, "Анна"}).status, 0);
    app_.started();
  }

  void TearDown() override {
    // The proxy's password lives in the session's keyring: leave none behind.
    if (app_.call("settings_set", defaults()).ok()) return;
  }

  Json state() {
    auto answer = app_.call("settings_state");
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return answer.ok() ? *answer : Json();
  }

  CommandResult set(const Json& changes) {
    Json args = defaults();
    for (auto& [key, value] : changes.items()) args[key] = value;
    return app_.call("settings_set", args);
  }

  CommandResult sign_in() {
    return app_.call("login", Json{{"server", server_->address()}, {"email", kEmail}, {"password", kPassword},
                                   {"totp", nullptr}});
  }

  TempDir config_;
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (config_.path() / "config").string()};
  ScopedEnv config_dirs_{"XDG_CONFIG_DIRS", (config_.path() / "xdg").string()};
  ScopedEnv no_proxy_{"no_proxy", std::nullopt};
  ScopedEnv all_proxy_{"all_proxy", std::nullopt};
  std::unique_ptr<TestServer> server_;
  AppUnderTest app_;
};

TEST_F(Settings, StartWithNothingLimitedTheSystemProxyAndNotificationsOn) {
  Json expected = defaults();
  expected.erase("proxy_password");
  expected["proxy_password_set"] = false;
  EXPECT_EQ(state(), expected);
}

TEST_F(Settings, ABadValueIsRefusedInRussianAndChangesNothing) {
  ASSERT_TRUE(set({{"upload_limit", 100}}).ok());
  const Json before = state();
  struct Case {
    Json changes;
    std::string error;
  };
  const std::string limit = "Ограничение скорости — целое число КиБ/с от 0 до 1000000 (0 — без ограничения)";
  const std::string address = "Адрес прокси-сервера должен иметь вид хост:порт, например proxy.local:3128";
  const Case cases[] = {
      {{{"upload_limit", -1}}, limit},
      {{{"download_limit", 1000001}}, limit},
      {{{"proxy", "pac"}}, "Прокси-сервер: выберите «Системный», «Без прокси» или «Вручную»"},
      {{{"proxy", "manual"}, {"proxy_address", ""}}, address},
      {{{"proxy", "manual"}, {"proxy_address", "proxy.local"}}, address},
      {{{"proxy", "manual"}, {"proxy_address", "proxy.local:0"}}, address},
      {{{"proxy", "manual"}, {"proxy_address", "ftp://proxy.local:21"}}, address},
      {{{"proxy", "manual"}, {"proxy_address", "http://anna:secret@proxy.local:3128"}}, address},
      {{{"proxy", "manual"}, {"proxy_address", "proxy.local:3128/path"}}, address},
      {{{"proxy_password", "secret"}}, "Пароль прокси-сервера задаётся вместе с именем пользователя"},
      {{{"notifications", "no"}}, "Команда settings_set: неверный аргумент notifications"},
  };
  for (const Case& c : cases) {
    auto answer = set(c.changes);
    ASSERT_FALSE(answer.ok()) << c.changes.dump();
    EXPECT_EQ(answer.error(), c.error) << c.changes.dump();
    EXPECT_EQ(state(), before) << c.changes.dump();
  }
}

TEST_F(Settings, EveryValueIsKeptAndTheProxyPasswordOnlyInTheKeyring) {
  auto answer = set({{"autostart", true},
                     {"notifications", false},
                     {"upload_limit", 256},
                     {"download_limit", 1024},
                     {"proxy", "manual"},
                     {"proxy_address", " Proxy.local:3128/ "},
                     {"proxy_login", "anna"},
                     {"proxy_password", kProxyPassword}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  const Json expected = {{"autostart", true},         {"notifications", false},
                         {"upload_limit", 256},       {"download_limit", 1024},
                         {"proxy", "manual"},         {"proxy_address", "http://Proxy.local:3128"},
                         {"proxy_login", "anna"},     {"proxy_password_set", true}};
  EXPECT_EQ(*answer, expected);
  app_.stop();
  app_.started();
  EXPECT_EQ(state(), expected) << "kept across a restart";

  const auto entry = config_.path() / "config" / "autostart" / "korvel.desktop";
  EXPECT_NE(read_all(entry).find("X-GNOME-Autostart-enabled=true"), std::string::npos);
  auto keyring = platform::make_secret_service_store(product::kCredentialService, "proxy-password");
  auto stored = keyring->read();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(**stored, kProxyPassword);
  for (const char* file : {"state.db", "state.db-wal", "company.db", "company.db-wal"})
    EXPECT_EQ(read_all(app_.data_dir() / file).find(kProxyPassword), std::string::npos) << file;

  // A null password keeps the stored one; an empty one drops it and keeps
  // the login; no login drops it too.
  const Json manual = {{"proxy", "manual"}, {"proxy_address", "proxy.local:3128"}, {"proxy_login", "anna"}};
  ASSERT_TRUE(set(manual).ok());
  EXPECT_EQ(state()["proxy_password_set"], true);
  Json emptied = manual;
  emptied["proxy_password"] = "";
  ASSERT_TRUE(set(emptied).ok());
  EXPECT_EQ(state()["proxy_password_set"], false);
  EXPECT_EQ(state()["proxy_login"], "anna");
  ASSERT_TRUE(set({{"proxy", "manual"}, {"proxy_address", "proxy.local:3128"}, {"proxy_login", "anna"},
                   {"proxy_password", kProxyPassword}}).ok());
  ASSERT_TRUE(set({}).ok());
  EXPECT_EQ(state()["proxy_password_set"], false);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(Settings, SignInGoesThroughTheProxyTheSettingsChoose) {
  auto proxy = TinyProxy::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string through = (*proxy)->address();
  struct Case {
    const char* name;
    std::optional<std::string> env_proxy;
    Json settings;
    bool via_proxy;
  };
  const Case cases[] = {
      {"system, from the environment", through, {{"proxy", "system"}}, true},
      {"system, none set", std::nullopt, {{"proxy", "system"}}, false},
      {"none overrides the environment", through, {{"proxy", "none"}}, false},
      {"manual overrides the environment",
       "http://127.0.0.1:9",
       {{"proxy", "manual"}, {"proxy_address", through}},
       true},
  };
  for (const Case& c : cases) {
    ScopedEnv http_proxy("http_proxy", c.env_proxy);
    ASSERT_TRUE(set(c.settings).ok()) << c.name;
    const int before = (*proxy)->requests_for("/api/v1/devices/login");
    auto signed_in = sign_in();
    ASSERT_TRUE(signed_in.ok()) << c.name << ": " << signed_in.error();
    EXPECT_EQ((*proxy)->requests_for("/api/v1/devices/login") - before, c.via_proxy ? 1 : 0) << c.name;
    ASSERT_TRUE(app_.call("logout").ok());
  }
}

TEST_F(Settings, AProxyLoginComesFromTheSettingsAndAWrongOneIsRefusedInRussian) {
  auto proxy = TinyProxy::start(ProxyLogin{"anna", kProxyPassword});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const Json manual = {{"proxy", "manual"}, {"proxy_address", (*proxy)->address()}, {"proxy_login", "anna"}};

  Json wrong = manual;
  wrong["proxy_password"] = "not-the-password";
  ASSERT_TRUE(set(wrong).ok());
  auto refused = sign_in();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Нет связи с сервером: прокси-сервер не принял имя или пароль");

  Json right = manual;
  right["proxy_password"] = kProxyPassword;
  ASSERT_TRUE(set(right).ok());
  auto signed_in = sign_in();
  EXPECT_TRUE(signed_in.ok()) << signed_in.error();
  EXPECT_EQ((*proxy)->requests_for("/api/v1/devices/login"), 2);
}

TEST_F(Settings, TheLogIsSavedOnlyIntoAWritableFolder) {
  TempDir out;
  auto saved = app_.call("save_log", Json{{"path", out.path().string()}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::filesystem::path file = (*saved)["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), out.path());
  EXPECT_NE(read_all(file).find(" start version=0.4.1 headless"), std::string::npos);

  for (const std::string& bad : {std::string("relative"), (out.path() / "missing").string(), file.string()}) {
    auto refused = app_.call("save_log", Json{{"path", bad}});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "Журнал можно сохранить только в существующую папку, доступную для записи");
  }
}

}  // namespace
}  // namespace korvel::app
