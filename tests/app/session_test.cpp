// Sign-in and sign-out against the reference server: what is sent, what is
// kept and what is reset, and every failure leaving things as they were.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "common/text.h"
#include "app_test_support.h"
#include "platform/host.h"
#include "test_server.h"

namespace korvel::app {
namespace {

using korvel::testing::TestServer;
using testing::AppUnderTest;
using testing::Json;

// Every user added in this file gets this password, and login_args sends it by default.
constexpr char kPassword[] = "пароль-1";

// Gives null when the server cannot start, after recording a non-fatal failure with its error
// text; callers must ASSERT on the pointer.
std::unique_ptr<TestServer> start_server() {
  auto server = TestServer::start();
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error());
  return server.ok() ? std::move(*server) : nullptr;
}

// The ASSERT inside this void helper returns only from the helper, so the calling test carries on
// after a failed add.
void add_user(const TestServer& server, const std::string& email, const std::string& name = "Анна") {
  auto added = server.admin({"add-user", email, kPassword, name});
  ASSERT_EQ(added.status, 0) << added.output;
}

// totp defaults to JSON null, which means no code is sent.
Json login_args(const TestServer& server, const std::string& email, Json totp = nullptr,
                const std::string& password = kPassword) {
  return Json{{"server", server.address()}, {"email", email}, {"password", password}, {"totp", std::move(totp)}};
}

// Replaces only the server address, keeping the email, password and code.
Json with_server(Json args, const std::string& server) {
  args["server"] = server;
  return args;
}

// A loopback address on which nothing listens.
std::string dead_address() {
  // The address is zero-initialised, so the port is 0 and bind lets the kernel pick a free
  // loopback port. getsockname reads that port back, and the socket is closed without ever
  // listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // ntohs turns the port from network byte order before it is written into the address.
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

class Session : public ::testing::Test {
 protected:
  // Each test gets a fresh server with anna and a started app that is not yet signed in.
  void SetUp() override {
    server_ = start_server();
    ASSERT_TRUE(server_);
    add_user(*server_, "anna@example.ru");
    app_.started();
  }

  // Local state a signed-in computer has learned: a folder, entries in both
  // databases, and a backup source that has run.
  void learn_something() {
    // set_folder goes through the command table, while the entries and the backup source with
    // remote id 55 are written straight into the databases.
    ASSERT_TRUE(app_.call("set_folder", {{"folder", (app_.root() / "sync").string()}}).ok());
    app_.shared().personal().put_entry(testing::file_entry("a.txt"));
    app_.shared().company().put_entry(testing::file_entry("b.txt"));
    int64_t source = app_.shared().personal().add_backup_source("/home/anna/1c", "1С", "1c", 24);
    app_.shared().personal().set_backup_remote(source, 55);
  }

  // True when everything learn_something made is still present, the backup's remote id 55
  // included.
  bool learned_state_kept() {
    auto sources = app_.shared().personal().load_backup_sources();
    return app_.shared().personal().get_setting("folder").has_value() &&
           app_.shared().personal().load_entries().size() == 1 && app_.shared().company().load_entries().size() == 1 &&
           sources.size() == 1 && sources[0].remote_id == 55;
  }

  // Reset means the folder and both databases' entries are gone. The backup source stays but loses
  // its remote id, and its state returns to waiting.
  bool learned_state_reset() {
    auto sources = app_.shared().personal().load_backup_sources();
    return !app_.shared().personal().get_setting("folder").has_value() &&
           app_.shared().personal().load_entries().empty() && app_.shared().company().load_entries().empty() &&
           sources.size() == 1 && sources[0].remote_id == std::nullopt && sources[0].state == "waiting";
  }

  // After a sign-out: the sync state is gone, the backup's sources and file
  // lists stay for this account (another account's sign-in resets them).
  bool signed_out_state() {
    // Unlike a reset by another account, the backup source keeps its remote id 55.
    auto sources = app_.shared().personal().load_backup_sources();
    return !app_.shared().personal().get_setting("folder").has_value() &&
           app_.shared().personal().load_entries().empty() && app_.shared().company().load_entries().empty() &&
           sources.size() == 1 && sources[0].remote_id == 55;
  }

  std::unique_ptr<TestServer> server_;
  AppUnderTest app_;
};

TEST_F(Session, SignInStoresTheTokenAndTheAccountAndAsksForAFolder) {
  std::vector<Json> events;
  std::mutex events_mu;
  // Only status events are kept; the mutex guards events because the listener may run on another
  // thread than the test.
  app_.backend().listen([&](const std::string& name, const Json& payload) {
    std::lock_guard lock(events_mu);
    if (name == "status") events.push_back(payload);
  });
  std::atomic<int> wakes{0};
  // wakes counts calls to the waker; the sign-in must make exactly one.
  app_.shared().set_waker([&] { ++wakes; });

  // The email is typed with upper case and surrounding white space; what gets stored is the
  // server's spelling.
  auto answer = app_.call("login", login_args(*server_, "  ANNA@example.ru \t"));

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  auto token = app_.credentials().read();
  ASSERT_TRUE(token.ok() && token->has_value());
  store::Database& personal = app_.shared().personal();
  EXPECT_EQ(personal.get_setting("server"), server_->address());
  EXPECT_EQ(personal.get_setting("email"), "anna@example.ru") << "as the server spells it";
  EXPECT_EQ(personal.get_setting("name"), "Анна");
  StatusRecord status = app_.shared().status();
  // The state is setup because no sync folder is set yet.
  EXPECT_EQ(status.state, "setup");
  EXPECT_EQ(status.email, "anna@example.ru");
  EXPECT_EQ(status.server, server_->address());
  ASSERT_TRUE(app_.shared().api_client().has_value());
  EXPECT_EQ(app_.shared().api_client()->base(), server_->address());
  EXPECT_EQ(wakes, 1);
  {
    std::lock_guard lock(events_mu);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["state"], "setup");
  }

  // The device the server recorded, seen through the stored token.
  auto client = api::ApiClient::create(server_->address(), **token);
  ASSERT_TRUE(client.ok());
  auto devices = client->request("GET", "/devices");
  ASSERT_TRUE(devices.ok());
  Json list = Json::parse(devices->body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["platform"], "linux");
  EXPECT_EQ(list[0]["name"], text::first_chars(text::utf8_lossy(platform::host_name()), 100));
}

// A differently typed email that the server answers as the same account resets nothing. Since a
// folder is set, the state becomes syncing.
TEST_F(Session, SigningInAgainAsTheSameAccountKeepsEverything) {
  ASSERT_TRUE(app_.call("login", login_args(*server_, "anna@example.ru")).ok());
  learn_something();

  // Typed differently, but the server answers the same account.
  ASSERT_TRUE(app_.call("login", login_args(*server_, " Anna@Example.ru")).ok());

  EXPECT_TRUE(learned_state_kept());
  EXPECT_EQ(app_.shared().status().state, "syncing");
  EXPECT_EQ(app_.shared().status().folder, app_.shared().personal().get_setting("folder"));
}

// A different account on the same server resets the learned state and leaves status at setup with
// no folder, showing the new email and name.
TEST_F(Session, AnotherAccountResetsBothDatabasesAndTheFolder) {
  add_user(*server_, "boris@example.ru", "Борис");
  ASSERT_TRUE(app_.call("login", login_args(*server_, "anna@example.ru")).ok());
  learn_something();

  ASSERT_TRUE(app_.call("login", login_args(*server_, "boris@example.ru")).ok());

  EXPECT_TRUE(learned_state_reset());
  StatusRecord status = app_.shared().status();
  EXPECT_EQ(status.state, "setup");
  EXPECT_EQ(status.folder, std::nullopt);
  EXPECT_EQ(status.email, "boris@example.ru");
  EXPECT_EQ(status.name, "Борис");
}

// After a forced sign-out the status still holds what the engine last showed
// for the old account; the new account's first status must not carry it.
TEST_F(Session, AnotherAccountNeverSeesThePreviousAccountsItems) {
  // Builds a stale status with pending items, a company and a last sync. The client and token are
  // then dropped and login is published.
  add_user(*server_, "boris@example.ru", "Борис");
  ASSERT_TRUE(app_.call("login", login_args(*server_, "anna@example.ru")).ok());
  learn_something();
  app_.shared().publish_status([](StatusRecord& status) {
    status.state = "idle";
    status.message = "Есть удалённое на компьютере";
    status.last_sync = "10:00";
    status.pending = {{"Отчёт.docx", "file"}, {"Файлы компании/План.xlsx", "file"}};
    status.company = "Рога и копыта";
  });
  // What the engine does when the server rejects the token.
  app_.shared().take_api_client();
  ASSERT_TRUE(app_.credentials().remove().ok());
  app_.shared().publish_status([](StatusRecord& status) {
    status.state = "login";
    status.message = "Устройство отключено. Войдите заново";
  });
  std::vector<Json> events;
  std::mutex events_mu;
  app_.backend().listen([&](const std::string& name, const Json& payload) {
    std::lock_guard lock(events_mu);
    if (name == "status") events.push_back(payload);
  });

  // Every status event published during boris's sign-in is checked, not only the last: pending
  // must be empty, and company and last_sync null.
  ASSERT_TRUE(app_.call("login", login_args(*server_, "boris@example.ru")).ok());

  std::lock_guard lock(events_mu);
  ASSERT_FALSE(events.empty());
  for (const Json& event : events) {
    EXPECT_EQ(event["pending"], Json::array()) << event.dump();
    EXPECT_EQ(event["company"], nullptr) << event.dump();
    EXPECT_EQ(event["last_sync"], nullptr) << event.dump();
  }
  EXPECT_EQ(events.back()["email"], "boris@example.ru");
  // The state command also answers an empty pending list.
  EXPECT_EQ(app_.call("state").value()["pending"], Json::array());
}

// The same email on a second server counts as another account and resets everything, and the
// stored server becomes the new one.
TEST_F(Session, TheSameAccountOnAnotherServerResetsBothDatabasesAndTheFolder) {
  auto other = start_server();
  ASSERT_TRUE(other);
  add_user(*other, "anna@example.ru");
  ASSERT_TRUE(app_.call("login", login_args(*server_, "anna@example.ru")).ok());
  learn_something();

  ASSERT_TRUE(app_.call("login", login_args(*other, "anna@example.ru")).ok());

  EXPECT_TRUE(learned_state_reset());
  EXPECT_EQ(app_.shared().status().state, "setup");
  EXPECT_EQ(app_.shared().personal().get_setting("server"), other->address());
}

// Each failure must leave the token, the stored email, the API client and the whole status JSON as
// they were before.
TEST_F(Session, AFailedSignInChangesNothing) {
  add_user(*server_, "totp@example.ru");
  ASSERT_EQ(server_->admin({"enable-totp", "totp@example.ru"}).status, 0);
  struct Case {
    std::string what;
    Json args;
    std::string error;  // exact, or the start of it when it ends in ": "
    std::vector<std::string> fault = {};  // injected into the server first
  };
  // The cases are: plain http, refused before any request; need_totp for a missing or blank code;
  // a wrong code; a wrong password; a server fault whose detail text is answered; and an address
  // with no listener.
  const Case cases[] = {
      {"a plain http address", with_server(login_args(*server_, "anna@example.ru"), "http://drive.example"),
       "Адрес диска должен начинаться с https://"},
      {"no code", login_args(*server_, "totp@example.ru"), "need_totp"},
      {"a code of spaces", login_args(*server_, "totp@example.ru", "   "), "need_totp"},
      {"a wrong code", login_args(*server_, "totp@example.ru", "zzzzzz"), "Неверный код"},
      {"a wrong password", login_args(*server_, "anna@example.ru", nullptr, "не тот"), "Неверный e-mail или пароль"},
      {"a refusal with a detail", login_args(*server_, "anna@example.ru"), "Временный сбой сервера",
       {"fail", "/api/v1/devices/login", "503", "1"}},
      {"no server", with_server(login_args(*server_, "anna@example.ru"), dead_address()),
       "Нет связи с сервером: "},
  };
  StatusRecord before = app_.shared().status();
  for (const auto& c : cases) {
    // The fault is injected just before its own case, so no earlier case meets it.
    if (!c.fault.empty()) {
      ASSERT_EQ(server_->admin(c.fault).status, 0);
    }
    auto answer = app_.call("login", c.args);
    ASSERT_FALSE(answer.ok()) << c.what;
    // A case ending in ": " checks only the prefix and that some detail follows it, since that
    // detail comes from the connection failure.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(answer.error().starts_with(c.error) && answer.error().size() > c.error.size())
          << c.what << ": " << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.error) << c.what;
    }
    // read() is dereferenced as ok; the store must hold no token.
    EXPECT_EQ(*app_.credentials().read(), std::nullopt) << c.what;
    EXPECT_EQ(app_.shared().personal().get_setting("email"), std::nullopt) << c.what;
    EXPECT_EQ(app_.shared().api_client(), std::nullopt) << c.what;
    EXPECT_EQ(app_.shared().status().to_json(), before.to_json()) << c.what;
  }
}

// The code printed by the server's totp-now for this user is accepted as sent.
TEST_F(Session, SignInWithTheCurrentCode) {
  add_user(*server_, "totp@example.ru");
  ASSERT_EQ(server_->admin({"enable-totp", "totp@example.ru"}).status, 0);
  auto code = server_->admin({"totp-now", "totp@example.ru"});
  ASSERT_EQ(code.status, 0);
  auto answer = app_.call("login", login_args(*server_, "totp@example.ru", code.output));
  EXPECT_TRUE(answer.ok()) << answer.error();
}

// Unavailable gives a fixed text. Failed gives a prefix followed by the store's own message.
// Either way nothing is stored, no client is kept, and the state stays login.
TEST_F(Session, ACredentialStoreThatCannotKeepTheTokenFailsTheSignIn) {
  using Kind = platform::CredentialError::Kind;
  struct Case {
    Kind kind;
    std::string error;
  };
  const Case cases[] = {{Kind::Unavailable, "Системное хранилище паролей недоступно"},
                        {Kind::Failed, "Не удалось сохранить вход: хранилище заперто"}};
  for (const auto& c : cases) {
    // The test store is set to fail with this error before each sign-in.
    app_.credentials().fail_with(platform::CredentialError{c.kind, "хранилище заперто"});
    auto answer = app_.call("login", login_args(*server_, "anna@example.ru"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(app_.shared().personal().get_setting("server"), std::nullopt);
    EXPECT_EQ(app_.shared().api_client(), std::nullopt);
    EXPECT_EQ(app_.shared().status().state, "login");
  }
}

// After logout the old token is answered Unauthorized, so the device was removed on the server.
// The sync state is gone while the backup's remote id stays.
TEST_F(Session, SignOutRemovesTheDeviceAndResetsTheLocalState) {
  ASSERT_TRUE(app_.call("login", login_args(*server_, "anna@example.ru")).ok());
  learn_something();
  std::string token = **app_.credentials().read();

  auto answer = app_.call("logout");

  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, Json(nullptr));
  EXPECT_EQ(*app_.credentials().read(), std::nullopt);
  EXPECT_EQ(app_.shared().api_client(), std::nullopt);
  EXPECT_TRUE(signed_out_state());
  auto old_client = api::ApiClient::create(server_->address(), token);
  ASSERT_TRUE(old_client.ok());
  auto devices = old_client->list_devices();
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().kind, api::ApiErrorKind::Unauthorized) << "the device is gone on the server";
}

// The server is destroyed before logout. The sign-out still succeeds locally, and status keeps the
// server, email and name while clearing message, folder and pending.
TEST_F(Session, SignOutWithTheServerUnreachableStillSignsOut) {
  ASSERT_TRUE(app_.call("login", login_args(*server_, "anna@example.ru")).ok());
  learn_something();
  const std::string address = server_->address();
  server_.reset();

  auto answer = app_.call("logout");

  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*app_.credentials().read(), std::nullopt);
  EXPECT_TRUE(signed_out_state());
  StatusRecord status = app_.shared().status();
  EXPECT_EQ(status.state, "login");
  EXPECT_EQ(status.message, "");
  EXPECT_EQ(status.folder, std::nullopt);
  EXPECT_TRUE(status.pending.empty());
  EXPECT_EQ(status.server, address) << "the sign-in screen offers the last address";
  EXPECT_EQ(status.email, "anna@example.ru");
  EXPECT_EQ(status.name, "Анна");
  EXPECT_EQ(app_.shared().personal().get_setting("server"), address);
  EXPECT_EQ(app_.shared().personal().get_setting("email"), "anna@example.ru");
}

// Logging out with no sign-in, while the store reports Unavailable, still answers ok and leaves
// the state at login.
TEST_F(Session, SignOutWhenSignedOutOrTheStoreFailsStillSucceeds) {
  app_.credentials().fail_with(platform::CredentialError{platform::CredentialError::Kind::Unavailable, ""});
  auto answer = app_.call("logout");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(app_.shared().status().state, "login");
}

// The real desktop keyring, under an account of this test's own so that
// parallel tests never meet in it.
TEST_F(Session, TheTokenSurvivesARestartInTheKeyring) {
  // Without a session bus there is no keyring to reach, so the test is skipped.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus; run under scripts/with-test-session";
  // The pid in the account name keeps parallel runs from sharing one keyring entry.
  const std::string account = "device-token-app-test-" + std::to_string(::getpid());
  std::shared_ptr<platform::CredentialStore> keyring = platform::make_secret_service_store("Korvel", account);
  // The app is stopped so that its next start uses the keyring store instead of the default one.
  app_.stop();
  app_.store_for_start = keyring;
  app_.started();

  ASSERT_TRUE(app_.call("login", login_args(*server_, "anna@example.ru")).ok());
  app_.stop();
  // After a restart the token is read back from the keyring; status is setup because no folder is
  // set, and the server accepts the restored client.
  app_.started();
  EXPECT_EQ(app_.shared().status().state, "setup");
  ASSERT_TRUE(app_.shared().api_client().has_value());
  EXPECT_TRUE(app_.shared().api_client()->list_devices().ok()) << "the restored token is accepted";

  // logout must also empty this keyring entry, so the account leaves nothing behind.
  ASSERT_TRUE(app_.call("logout").ok());
  auto after = keyring->read();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, std::nullopt);
}

}  // namespace
}  // namespace korvel::app
