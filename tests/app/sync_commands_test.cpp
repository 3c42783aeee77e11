// The sync commands on a real backend: the folder choice, the pause switch,
// the engine's wake-ups and the status they publish.
#include <atomic>

#include <gtest/gtest.h>

#include "app_test_support.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using testing::AppUnderTest;
using testing::Json;

// Every test starts the app, then replaces the engine waker with a counter, so each test can
// assert how many times a command woke the engine.
class SyncCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.started();
    // wakes_ is std::atomic, so an increment from whichever thread calls the waker is counted
    // without a data race.
    app_.shared().set_waker([this] { ++wakes_; });
  }

  AppUnderTest app_;
  std::atomic<int> wakes_{0};
};

TEST_F(SyncCommands, SetFolderCreatesMissingParentsAndStoresTheCanonicalPath) {
  fs::create_directories(app_.root() / "real");
  fs::create_directory_symlink(app_.root() / "real", app_.root() / "link");
  // Pausing first lets the test show that set_folder clears the pause.
  app_.shared().paused = true;

  // root/link/a/../b/Korvel: the `a/..` pair drops out and the link resolves to `real`, giving
  // root/real/b/Korvel; the missing b and Korvel are created.
  auto answer = app_.call("set_folder", {{"folder", (app_.root() / "link" / "a" / ".." / "b" / "Korvel").string()}});

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  const std::string canonical = (app_.root() / "real" / "b" / "Korvel").string();
  EXPECT_TRUE(fs::is_directory(canonical));
  EXPECT_EQ(app_.shared().personal().get_setting("folder"), canonical);
  StatusRecord status = app_.shared().status();
  EXPECT_EQ(status.folder, canonical);
  EXPECT_EQ(status.state, "syncing");
  EXPECT_EQ(status.message, "Синхронизация");
  EXPECT_FALSE(app_.shared().paused);
  // One successful set_folder gives exactly one wake.
  EXPECT_EQ(wakes_, 1);
}

// The personal database is kept when the new path resolves to the stored folder and emptied for
// any other folder; the company database is left alone in both cases.
TEST_F(SyncCommands, TheSameFolderKeepsThePersonalDatabaseAndAnotherEmptiesIt) {
  const fs::path folder = app_.root() / "sync";
  ASSERT_TRUE(app_.call("set_folder", {{"folder", folder.string()}}).ok());
  app_.shared().personal().put_entry(testing::file_entry("a.txt"));
  app_.shared().company().put_entry(testing::file_entry("b.txt"));

  // A trailing "/." and "/" resolve to the same canonical folder, so this counts as no change.
  ASSERT_TRUE(app_.call("set_folder", {{"folder", (folder / ".").string() + "/"}}).ok());
  EXPECT_EQ(app_.shared().personal().load_entries().size(), 1u) << "the same canonical folder";

  ASSERT_TRUE(app_.call("set_folder", {{"folder", (app_.root() / "other").string()}}).ok());
  EXPECT_TRUE(app_.shared().personal().load_entries().empty());
  EXPECT_EQ(app_.shared().company().load_entries().size(), 1u) << "a new folder leaves the company database";
}

TEST_F(SyncCommands, SetFolderThatCannotBeCreatedChangesNothing) {
  // A regular file in the path makes the "sub" folder impossible to create.
  platform::testing::write_file(app_.root() / "file", "x");
  StatusRecord before = app_.shared().status();

  auto answer = app_.call("set_folder", {{"folder", (app_.root() / "file" / "sub").string()}});

  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().starts_with("Не удалось создать папку: ")) << answer.error();
  // The error must carry a reason after the fixed prefix, not the prefix alone.
  EXPECT_GT(answer.error().size(), std::string("Не удалось создать папку: ").size());
  EXPECT_EQ(app_.shared().personal().get_setting("folder"), std::nullopt);
  // A failed set_folder leaves the stored setting, the whole status JSON and the wake count
  // untouched.
  EXPECT_EQ(app_.shared().status().to_json(), before.to_json());
  EXPECT_EQ(wakes_, 0);
}

TEST_F(SyncCommands, PauseWithoutABooleanIsRefusedAndChangesNothing) {
  StatusRecord before = app_.shared().status();
  // A missing key, the string "true" and null are all refused with the same message; only a JSON
  // boolean is accepted.
  for (const Json& args : {Json::object(), Json{{"paused", "true"}}, Json{{"paused", nullptr}}}) {
    auto answer = app_.call("pause", args);
    ASSERT_FALSE(answer.ok()) << args.dump();
    EXPECT_EQ(answer.error(), "Команда pause: неверный аргумент paused");
  }
  EXPECT_FALSE(app_.shared().paused);
  EXPECT_EQ(app_.shared().status().to_json(), before.to_json());
  EXPECT_EQ(wakes_, 0);
}

TEST_F(SyncCommands, PauseSwitchesTheFlagAndTheStatus) {
  // The detail is set first so the test can show that pausing clears it.
  app_.shared().publish_status([](StatusRecord& s) { s.detail = "Загрузка: a.txt (10%)"; });

  ASSERT_TRUE(app_.call("pause", {{"paused", true}}).ok());
  EXPECT_TRUE(app_.shared().paused);
  StatusRecord paused = app_.shared().status();
  EXPECT_EQ(paused.state, "paused");
  EXPECT_EQ(paused.message, "Синхронизация на паузе");
  EXPECT_EQ(paused.detail, "");

  ASSERT_TRUE(app_.call("pause", {{"paused", false}}).ok());
  EXPECT_FALSE(app_.shared().paused);
  StatusRecord resumed = app_.shared().status();
  EXPECT_EQ(resumed.state, "syncing");
  EXPECT_EQ(resumed.message, "Синхронизация");
  // Pausing and resuming each wake the engine once, giving 2.
  EXPECT_EQ(wakes_, 2);
}

// allow_mass_change sets its flag, clears the pause and wakes once; sync_now only adds a wake.
TEST_F(SyncCommands, AllowMassChangeSetsItsFlagAndResumes) {
  app_.shared().paused = true;
  ASSERT_TRUE(app_.call("allow_mass_change").ok());
  EXPECT_TRUE(app_.shared().mass_change_allowed);
  EXPECT_FALSE(app_.shared().paused);
  EXPECT_EQ(wakes_, 1);

  ASSERT_TRUE(app_.call("sync_now").ok());
  EXPECT_EQ(wakes_, 2);
}

// The state answer is the status JSON plus a pending list built at call time from entries marked
// missing; a company entry is listed below the company top folder, and the stored status's own
// pending list stays empty.
TEST_F(SyncCommands, StateAnswersTheStatusWithThePendingListComputedAfresh) {
  store::Entry gone = testing::file_entry("Фото/a.jpg");
  gone.missing = true;
  app_.shared().company().put_entry(gone);

  auto answer = app_.call("state");

  ASSERT_TRUE(answer.ok());
  Json expected = app_.shared().status().to_json();
  expected["pending"] = Json::parse(R"([{"path": "Файлы компании/Фото/a.jpg", "kind": "file"}])");
  EXPECT_EQ(*answer, expected);
  EXPECT_TRUE(app_.shared().status().pending.empty()) << "the record itself is left for the engine";
}

TEST_F(SyncCommands, OpenFolderNeedsAFolder) {
  auto answer = app_.call("open_folder");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Папка не выбрана");
}

TEST_F(SyncCommands, DefaultFolderIsKorvelInTheHomeFolder) {
  auto answer = app_.call("default_folder");
  ASSERT_TRUE(answer.ok());
  // The answer is the HOME folder joined with the name, and the folder is not created.
  EXPECT_EQ(*answer, Json((fs::path(std::getenv("HOME")) / "Korvel").string()));
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / "Korvel")) << "nothing is created";
}

}  // namespace
}  // namespace korvel::app
