// The notifier and its sender against a notification service on the test's
// private session bus: what is sent, that it is sent once, across a restart,
// not at all while switched off, and where a click leads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_notifications.h"
#include "notify/notify.h"
#include "platform/notifications.h"

namespace korvel::notify::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh state.db and company.db. Notifiers started within one test share them
// through shared_, so a second start() sees what an earlier notifier recorded.
class NotifierTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The pid keeps parallel test processes apart; remove_all clears anything a previous run with
    // the same pid left behind.
    dir_ = fs::temp_directory_path() / ("korvel-notify-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto personal = store::Database::open(dir_ / "state.db");
    auto company = store::Database::open(dir_ / "company.db");
    ASSERT_TRUE(personal.ok() && company.ok());
    shared_ = std::make_shared<Shared>(std::move(*personal), std::move(*company), std::nullopt, StatusRecord{},
                                       std::make_shared<EventHub>());
  }
  void TearDown() override {
    // The fixture's hold on the databases is released before their directory is removed.
    shared_.reset();
    fs::remove_all(dir_);
  }

  std::unique_ptr<Notifier> start(const std::string& version = "0.4.1") {
    // Records the tab a click asks for. It may run on another thread than the test's, hence mu_.
    return std::make_unique<Notifier>(shared_, version, [this](const std::string& tab) {
      std::lock_guard lock(mu_);
      opened_.push_back(tab);
    });
  }
  void status(const std::string& state, const std::string& message = "", std::vector<std::string> pending = {}) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& path : pending) items.push_back({{"path", path}, {"kind", "file"}});
    shared_->events().emit("status", {{"state", state}, {"message", message}, {"pending", items}});
  }
  // A conflict is always told: once it arrived, everything sent before it
  // has arrived too.
  std::vector<NotifyCall> settle(FakeNotifications& fake, const std::string& mark) {
    // Each round waits for one more call than was seen: with 2 calls present it waits for 3, and
    // if the third is not the mark it waits for 4. A timeout with no new call is a failure. The
    // result holds every call sent before the mark.
    shared_->events().emit("conflict", {{"path", mark}});
    for (std::size_t seen = fake.calls().size();; ++seen) {
      auto calls = fake.wait_for(seen + 1);
      if (calls.size() <= seen) {
        ADD_FAILURE() << "the conflict " << mark << " was not told";
        return calls;
      }
      // The body is matched rather than the title, because every conflict has the same title.
      if (calls.back().body.find(mark) != std::string::npos) return calls;
    }
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 protected:
  fs::path dir_;
  std::shared_ptr<Shared> shared_;
  std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
};

std::vector<std::string> titles(const std::vector<NotifyCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.title);
  return out;
}

TEST_F(NotifierTest, GuardStopIsSentOnceAndNotAgainAfterARestart) {
  FakeNotifications fake;
  {
    auto notifier = start();
    status("warning", "Изменено сразу 51 файлов");
    // Sent twice, so the expected single notice shows that repeats are not told.
    status("warning", "Изменено сразу 51 файлов");
    auto calls = settle(fake, "a (конфликт).txt");
    ASSERT_EQ(titles(calls), (std::vector<std::string>{"Синхронизация приостановлена", "Конфликт версий"}));
    EXPECT_EQ(calls[0].app_name, "Korvel");
    EXPECT_EQ(calls[0].body, "Изменено сразу 51 файлов. Откройте Korvel и подтвердите, если изменения ваши");
    EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "Открыть"}));
  }
  // A new Notifier on the same databases acts as a restart. The fake persists, so 3 calls means
  // only the new conflict was added to the earlier two.
  auto again = start();
  status("warning", "Изменено сразу 51 файлов");
  auto calls = settle(fake, "b (конфликт).txt");
  EXPECT_EQ(calls.size(), 3u) << "the stop was told again after the restart";
}

TEST_F(NotifierTest, SwitchedOffSendsNothingAndOldNewsStaysUntold) {
  FakeNotifications fake;
  // Written before start, so the notifier is off from its first event.
  shared_->personal().set_setting("notifications", "0");
  auto notifier = start();
  // Nothing at all goes out while switched off, not even a conflict.
  shared_->events().emit("conflict", {{"path", "c.txt"}});
  status("idle", "", {"a.txt"});
  // Taken with or after the conflict: once the deletion is marked told,
  // both were judged while switched off.
  for (int i = 0; i < 1000 && !Marks::from_text(shared_->personal().get_setting("notified").value_or("")).pending.count("a.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Switched on while the notifier runs. The d.txt conflict is expected to be told, so the new
  // value must take effect without a restart, while a.txt, already marked, must stay untold.
  shared_->personal().set_setting("notifications", "1");
  status("idle", "", {"a.txt"});
  auto calls = settle(fake, "d.txt");
  EXPECT_EQ(titles(calls), std::vector<std::string>{"Конфликт версий"});
}

TEST_F(NotifierTest, NewVersionIsToldOnceAndAClickOpensItsTab) {
  FakeNotifications fake;
  { auto first = start("0.4.1"); settle(fake, "x.txt"); }
  {
    auto updated = start("0.4.2");
    auto calls = settle(fake, "y.txt");
    // x conflict, the update notice, then y conflict.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].title, "Korvel обновлён");
    EXPECT_EQ(calls[1].body, "Установлена версия 0.4.2");
    fake.click(calls[1].id);
    // Waits up to 5 s for the click to reach the callback.
    for (int i = 0; i < 500 && opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(opened(), std::vector<std::string>{"sync"});
  }
  auto restarted = start("0.4.2");
  // The same version again adds only the z conflict: 3 + 1.
  EXPECT_EQ(settle(fake, "z.txt").size(), 4u);
}

TEST_F(NotifierTest, BackupFailureOpensTheBackupTab) {
  FakeNotifications fake;
  shared_->personal().add_backup_source("/tmp/Документы", "Документы", "folder", 1);
  auto sources = shared_->personal().load_backup_sources();
  ASSERT_EQ(sources.size(), 1u);
  // The failed run is recorded before start, so the notifier finds it on its first backup event.
  shared_->personal().finish_backup_run(sources[0].id, std::nullopt, "error", "Папка недоступна");
  auto notifier = start();
  shared_->events().emit("backup", nlohmann::ordered_json::object());
  // A second event for the same failure must not produce a second notice.
  shared_->events().emit("backup", nlohmann::ordered_json::object());
  auto calls = settle(fake, "e.txt");
  ASSERT_EQ(titles(calls), (std::vector<std::string>{"Резервная копия не сделана", "Конфликт версий"}));
  EXPECT_EQ(calls[0].body, "«Документы»: Папка недоступна");
  fake.click(calls[0].id);
  for (int i = 0; i < 500 && opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(opened(), std::vector<std::string>{"backup"});
}

// The headless backend has no window to open: its notices offer no action.
TEST(DesktopNotifications, WithoutAWindowNoActionIsOffered) {
  FakeNotifications fake;
  // Built with an empty callback, and the test expects the sent notice to carry no actions.
  platform::DesktopNotifications sender({});
  sender.send({"Заголовок", "Текст", "sync"});
  auto calls = fake.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title, "Заголовок");
  EXPECT_TRUE(calls[0].actions.empty());
}

// With no notification service on the bus a notice is dropped: sending
// returns at once and nothing fails or waits.
TEST(DesktopNotifications, WithoutAServiceNothingBreaks) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread sender_thread([&] {
    // No FakeNotifications exists in this test, so nothing owns the notification name on the bus.
    platform::DesktopNotifications sender([](const std::string&) {});
    sender.send({"Заголовок", "Текст", "sync"});
    done.set_value();
  });
  // The future is ready only once both construction and send have returned.
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  sender_thread.join();
}

}  // namespace
}  // namespace korvel::notify::testing
