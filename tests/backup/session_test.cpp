// The backup's file lists across sign-out, sign-in and a new sync folder,
// through the real command handlers of a backend against the reference
// server: they belong to the device and the account, not to the folder.
#include <gtest/gtest.h>

#include <sstream>

#include "app_test_support.h"
#include "backup/backup.h"
#include "platform/test_support.h"
#include "test_server.h"

namespace korvel::backup {
namespace {

namespace fs = std::filesystem;
using app::testing::AppUnderTest;
using app::testing::Json;
using korvel::testing::TestServer;

// Both accounts created in SetUp share this password, and sign_in always sends it.
constexpr char kPassword[] = "пароль-1";
constexpr int64_t kNow = 5'000'000;

// Each test starts signed in as anna with one folder source holding three files (a.txt, b.txt,
// sub/c.txt) that have never been backed up yet; id_ names that source.
class BackupSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(*started);
    // Both accounts exist before any test runs, so a test can switch to boris with only logout and
    // sign_in.
    for (const char* email : {"anna@example.ru", "boris@example.ru"})
      ASSERT_EQ(server_->admin({"add-user", email, kPassword, "Имя"}).status, 0);
    app_.started();
    sign_in("anna@example.ru");
    app_.shared().personal().set_setting("device", "PC");
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) {
      fs::create_directories((source_dir() / name).parent_path());
      platform::testing::write_file(source_dir() / name, std::string("content of ") + name);
    }
    ASSERT_TRUE(app_.call("backup_add", {{"path", source_dir().string()}, {"kind", "folder"}}).ok());
    // at(0) throws if backup_add stored no source, which stops the fixture before any test uses
    // id_.
    id_ = app_.shared().personal().load_backup_sources().at(0).id;
  }

  fs::path source_dir() const { return app_.root() / "Документы"; }

  void sign_in(const std::string& email) {
    auto answer = app_.call("login", Json{{"server", server_->address()},
                                          {"email", email},
                                          {"password", kPassword},
                                          {"totp", nullptr}});
    ASSERT_TRUE(answer.ok()) << answer.error();
  }

  // Runs the source with the signed-in client; answers its state.
  std::string run(int64_t now) {
    BackupService& service = *app_.backend().services().backup;
    // The client is fetched on every call, so a run after logout and sign_in uses the newly
    // signed-in account.
    run_source(service, *app_.shared().api_client(), *service.find_source(id_), now);
    return service.find_source(id_)->state;
  }

  // Runs with every upload refused: "ok" means nothing was sent.
  std::string run_sending_nothing(int64_t now) {
    // Faults are set before the run and cleared after it whatever state it answers, so later calls
    // in the test reach a server that accepts uploads again.
    EXPECT_EQ(server_->admin({"fail", "/uploads", "500", "100"}).status, 0);
    std::string state = run(now);
    EXPECT_EQ(server_->admin({"clear-faults"}).status, 0);
    return state;
  }

  // Files of the account's drive below the backup folder.
  std::size_t files_on_drive(const std::string& email) {
    std::istringstream lines(server_->admin({"tree", email}).output);
    std::size_t files = 0;
    for (std::string line; std::getline(lines, line);)
      files += line.rfind("file\t", 0) == 0 && line.find(kTopFolder) != std::string::npos ? 1 : 0;
    return files;
  }

  std::unique_ptr<TestServer> server_;
  AppUnderTest app_;
  int64_t id_ = 0;
};

TEST_F(BackupSession, SigningOutAndInAgainToTheSameAccountSendsNothingAgain) {
  // The first run sends all three files and records one row for each under id_.
  ASSERT_EQ(run(kNow), "ok");
  ASSERT_EQ(app_.shared().personal().load_backup_files(id_).size(), 3u);

  ASSERT_TRUE(app_.call("logout").ok());
  sign_in("anna@example.ru");

  // The rows survive logout because they are kept per source on this device.
  EXPECT_EQ(app_.shared().personal().load_backup_files(id_).size(), 3u);
  EXPECT_EQ(run_sending_nothing(kNow + 3600), "ok");
  // Still three files on the drive, so signing in again sent no duplicates.
  EXPECT_EQ(files_on_drive("anna@example.ru"), 3u);
}

TEST_F(BackupSession, ANewSyncFolderSendsNothingAgain) {
  ASSERT_TRUE(app_.call("set_folder", {{"folder", (app_.root() / "sync-1").string()}}).ok());
  ASSERT_EQ(run(kNow), "ok");
  ASSERT_TRUE(app_.call("set_folder", {{"folder", (app_.root() / "sync-2").string()}}).ok());
  EXPECT_EQ(run_sending_nothing(kNow + 3600), "ok");
}

TEST_F(BackupSession, AnotherAccountStartsAfreshAndGetsEveryFile) {
  ASSERT_EQ(run(kNow), "ok");
  ASSERT_TRUE(app_.call("logout").ok());
  sign_in("boris@example.ru");

  // Under another account the same source id has no rows, so every file counts as unsent.
  EXPECT_TRUE(app_.shared().personal().load_backup_files(id_).empty());
  EXPECT_EQ(run(kNow + 3600), "ok");
  EXPECT_EQ(files_on_drive("boris@example.ru"), 3u);
}

}  // namespace
}  // namespace korvel::backup
