// The diagnostic log fed from the backend's events: a cycle that fails is
// logged with the kind of its cause, which the status names in its detail
// (the headline only says that sync failed).
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app_test_support.h"
#include "common/product.h"

namespace korvel::app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(DiagnosticEvents, AFailedCycleIsLoggedWithTheKindOfItsCause) {
  struct Case {
    std::string state, message, detail, logged;
  };
  const Case cases[] = {
      {"offline", "Нет связи с диском", "прокси-сервер не принял имя или пароль", "cause=proxy"},
      {"offline", "Нет связи с диском", "Failed to connect to 127.0.0.1 port 9: Connection refused",
       "cause=unreachable"},
      {"offline", "Нет связи с диском", "SSL certificate problem: self-signed certificate", "cause=certificate"},
      {"error", "Ошибка синхронизации", "«Отчёты/план.xlsx»: Отказано в доступе", "cause=local-file"},
      {"error", "Ошибка синхронизации", "Папка /home/u/Korvel недоступна", "cause=local-file"},
      {"error", "Ошибка синхронизации", "Введите код из приложения", "cause=code-required"},
      {"error", "Ошибка синхронизации", "Сервер вернул ошибку", "cause=refused"},
  };
  for (const Case& c : cases) {
    TempDir cache;
    ScopedEnv cache_home("XDG_CACHE_HOME", cache.path().string());
    EventHub events;
    auto log = start_diagnostic_log(events, true, "idle");
    ASSERT_TRUE(log);
    events.emit("status", {{"state", "syncing"}, {"message", "Синхронизация"}, {"detail", ""}});
    events.emit("status", {{"state", c.state}, {"message", c.message}, {"detail", c.detail}});
    const std::string text = platform::testing::read_file(cache.path() / product::kAppId / "korvel.log");
    EXPECT_NE(text.find(" error area=sync " + c.logged + "\n"), std::string::npos) << c.detail << "\n" << text;
    EXPECT_EQ(text.find(c.detail), std::string::npos) << "the cause's own text reached the log";
  }
}

}  // namespace
}  // namespace korvel::app
