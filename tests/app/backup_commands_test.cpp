// The backup commands through the command table of a real backend: argument
// decoding, the texts they answer, the `backup` events and the scheduler's
// wake-ups.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "app_test_support.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using testing::AppUnderTest;
using testing::Json;

// Each test starts a real backend, counts the backup scheduler's wake-ups and keeps every payload
// of "backup" events.
class BackupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.started();
    app_.backend().services().backup->set_waker([this] { ++wakes_; });
    listener_ = app_.backend().listen([this](const std::string& event, const Json& payload) {
      std::lock_guard lock(mu_);
      if (event == "backup") overviews_.push_back(payload);
    });
  }
  // The listener captures this, so it is removed before the fixture's members go away.
  void TearDown() override { app_.backend().unlisten(listener_); }

  std::vector<Json> overviews() {
    std::lock_guard lock(mu_);
    return overviews_;
  }

  AppUnderTest app_;
  std::atomic<int> wakes_{0};
  int listener_ = 0;
  std::mutex mu_;
  std::vector<Json> overviews_;  // guarded by mu_
};

TEST_F(BackupCommands, AddListRunScheduleAndRemove) {
  // The device name set here is what backup_state must answer as "device".
  app_.shared().personal().set_setting("device", "OFFICE-PC");
  fs::create_directories(app_.root() / "Документы");
  auto added = app_.call("backup_add", {{"path", (app_.root() / "Документы").string()}, {"kind", "folder"}});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, Json(nullptr));
  // Adding a source asks for one wake-up and emits one overview.
  EXPECT_EQ(wakes_, 1) << "the new source's first run is asked for";
  ASSERT_EQ(overviews().size(), 1u);

  auto state = app_.call("backup_state");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["device"], "OFFICE-PC");
  EXPECT_EQ((*state)["detail"], "");
  ASSERT_EQ((*state)["sources"].size(), 1u);
  const Json& source = (*state)["sources"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : source.items()) keys.push_back(key);
  // The payload is an ordered_json, so the keys keep their order and the test pins it as well as
  // the set of names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "name", "kind", "every_hours", "remote_id", "last_ok",
                                            "files", "bytes", "gone", "state", "message"}));
  EXPECT_EQ(source["name"], "Документы");
  EXPECT_EQ(source["remote_id"], nullptr);
  EXPECT_EQ(source["last_ok"], nullptr);
  EXPECT_EQ(source["state"], "waiting");
  // The last emitted overview is the same object backup_state answers.
  EXPECT_EQ(overviews().back(), *state);
  const int64_t id = source["id"];

  // 2 hours is refused as an unknown schedule while 24 is accepted.
  EXPECT_EQ(app_.call("backup_every", {{"id", id}, {"hours", 2}}).error(), "Такого расписания нет");
  ASSERT_TRUE(app_.call("backup_every", {{"id", id}, {"hours", 24}}).ok());
  EXPECT_EQ(overviews().back()["sources"][0]["every_hours"], 24);

  ASSERT_TRUE(app_.call("backup_run", {{"id", nullptr}}).ok());
  ASSERT_TRUE(app_.call("backup_allow", {{"id", id}}).ok());
  // backup_run with a null id and backup_allow each wake the scheduler once more: 1 + 2 = 3.
  EXPECT_EQ(wakes_, 3);

  // id + 1 names no source, since only one was added.
  EXPECT_EQ(app_.call("backup_open", {{"id", id + 1}, {"remote", true}}).error(), "Папка не найдена");
  EXPECT_EQ(app_.call("backup_add", {{"path", "/"}, {"kind", "usb"}, {"name", nullptr}}).error(),
            "Неизвестный вид копии");
  // The root of the file system is refused as a backup folder.
  EXPECT_EQ(app_.call("backup_add", {{"path", "/"}, {"kind", "folder"}}).error(), "Выберите папку, а не весь диск");

  ASSERT_TRUE(app_.call("backup_remove", {{"id", id}}).ok());
  EXPECT_TRUE(overviews().back()["sources"].empty());
}

TEST_F(BackupCommands, SignOutEmitsTheOverview) {
  std::size_t before = overviews().size();
  ASSERT_TRUE(app_.call("logout").ok());
  // Signing out emits exactly one more overview.
  EXPECT_EQ(overviews().size(), before + 1);
}

// A restore needs a source with a copy on the drive; refused, it writes
// nothing and tells the card nothing is running.
TEST_F(BackupCommands, RestoreRefusesAnUnknownSourceAndOneNotYetCopied) {
  fs::create_directories(app_.root() / "Документы");
  ASSERT_TRUE(app_.call("backup_add", {{"path", (app_.root() / "Документы").string()}, {"kind", "folder"}}).ok());
  const int64_t id = (*app_.call("backup_state"))["sources"][0]["id"];
  const fs::path into = app_.root() / "Восстановленное";
  fs::create_directories(into);
  struct Case {
    int64_t id;
    std::string error;
  };
  // An unknown id and a source that has no copy on the drive yet are refused with different texts.
  for (const Case& c : {Case{id + 1, "Папка не найдена"}, Case{id, "Копии этой папки на диске ещё нет"}}) {
    auto refused = app_.call("backup_restore", {{"id", c.id}, {"folder", into.string()}});
    ASSERT_FALSE(refused.ok()) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }
  // Neither refused restore wrote into the target folder.
  EXPECT_TRUE(fs::is_empty(into));
}

}  // namespace
}  // namespace korvel::app
