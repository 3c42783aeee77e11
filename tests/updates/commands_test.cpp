// `update_state`, `install_update` and the `update` event through the
// backend that start-up builds.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app_test_support.h"
#include "release_site.h"

namespace korvel::updates {
namespace {

using app::testing::AppUnderTest;
using platform::testing::ScopedEnv;
using Json = nlohmann::ordered_json;

// Each case sets the update address and key for one app start. Whatever they are, the state shows
// no available update, and installing is refused because nothing has been downloaded.
TEST(UpdateCommands, AnswerTheStateAndRefuseToInstallWhatIsNotDownloaded) {
  auto key = testing::SigningKey::create();
  ASSERT_TRUE(key.ok()) << key.error();
  struct Case {
    const char* name;
    std::string base;
    std::string public_key;
    std::string error;
  };
  // The error text depends only on which setting is empty: no address and no key each give their
  // own reason, and with both set the error is empty.
  const Case cases[] = {
      {"updates on", "http://127.0.0.1:1", (*key)->public_key_setting(), ""},
      {"no update base", "", (*key)->public_key_setting(),
       "Проверка обновлений выключена: в этой сборке не задан адрес обновлений"},
      {"no key", "http://127.0.0.1:1", "",
       "Проверка обновлений выключена: в этой сборке не задан ключ подписи обновлений"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set before AppUnderTest is built, so the backend that start-up builds
    // reads them.
    ScopedEnv base("KORVEL_UPDATE_BASE", c.base);
    ScopedEnv public_key("KORVEL_UPDATE_KEY", c.public_key);
    AppUnderTest app;
    app.started();
    auto state = app.call("update_state");
    ASSERT_TRUE(state.ok()) << state.error();
    Json expected = {{"current", "0.4.1"}, {"available", nullptr}, {"ready", false},
                     {"installing", false}, {"error", c.error},   {"manual", false}};
    // The state is compared as dumped text, so the key order matters as well as the values;
    // ordered_json keeps the order written here.
    EXPECT_EQ(state->dump(), expected.dump());
    auto installed = app.call("install_update");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Обновление ещё не скачано");
  }
}

TEST(UpdateCommands, ACheckReachesTheWindowAsTheUpdateEvent) {
  auto site = testing::ReleaseSite::start();
  ASSERT_TRUE(site.ok()) << site.error();
  auto key = testing::SigningKey::create();
  ASSERT_TRUE(key.ok()) << key.error();
  // Publishes 0.4.2 signed with the same key the app is given, so the check finds a newer release
  // that it can verify.
  ASSERT_TRUE((*site)->publish("0.4.2", "#!/bin/sh\necho Korvel 0.4.2\n", **key).ok());
  ScopedEnv base("KORVEL_UPDATE_BASE", (*site)->base());
  ScopedEnv public_key("KORVEL_UPDATE_KEY", (*key)->public_key_setting());

  AppUnderTest app;
  app.started();
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<Json> events;
  // The callback may run off the test thread, so the event list is guarded by the mutex, and each
  // arrival wakes the waiter.
  int id = app.backend().listen([&](const std::string& name, const Json& payload) {
    if (name != "update") return;
    std::lock_guard lock(mu);
    events.push_back(payload);
    arrived.notify_all();
  });
  // Only a check: installing here would replace this test's own binary.
  app.backend().services().updates->check();
  {
    std::unique_lock lock(mu);
    // Exactly two events are awaited, within ten seconds: first the release is seen as available,
    // then it is ready.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() == 2; }));
    EXPECT_EQ(events[0].dump(),
              R"({"current":"0.4.1","available":"0.4.2","ready":false,"installing":false,"error":"","manual":false})");
    EXPECT_EQ(events[1].dump(),
              R"({"current":"0.4.1","available":"0.4.2","ready":true,"installing":false,"error":"","manual":false})");
  }
  // Stops listening before the callback's captured locals go out of scope.
  app.backend().unlisten(id);
  auto state = app.call("update_state");
  ASSERT_TRUE(state.ok());
  // The command reports the same readiness that the last event carried.
  EXPECT_EQ((*state)["ready"], true);
}

}  // namespace
}  // namespace korvel::updates
