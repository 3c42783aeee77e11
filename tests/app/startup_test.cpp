// Start-up: the first status from what is stored, the signed-in state from
// the credential store, the scratch folder, and one Korvel per data folder.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "common/product.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using platform::CredentialError;
using testing::AppUnderTest;

// First start with nothing stored creates both databases in the data folder and falls to the
// "login" state with the build's default server, an empty message and no folder; no API client is
// built because no token can be read.
TEST(StartUp, FirstStartCreatesBothDatabasesAndAsksForSignIn) {
  AppUnderTest app;
  app.started();
  EXPECT_TRUE(fs::exists(app.data_dir() / "state.db"));
  EXPECT_TRUE(fs::exists(app.data_dir() / "company.db"));
  StatusRecord status = app.shared().status();
  EXPECT_EQ(status.state, "login");
  EXPECT_EQ(status.server, product::kDefaultServer);
  EXPECT_EQ(status.message, "");
  EXPECT_EQ(status.folder, std::nullopt);
  EXPECT_EQ(app.shared().api_client(), std::nullopt);
}

// A build that names no drive has nothing to open in the browser before the
// first sign-in, and says so instead of opening "/login".
TEST(StartUp, WithoutAnyDriveAddressNoSiteIsOpened) {
  // The test runs only when the build's default server is an empty string; any build with a
  // default address skips it.
  if (product::kDefaultServer[0] != '\0') GTEST_SKIP() << "this build names a drive";
  AppUnderTest app;
  app.started();
  // With no stored or built-in server there is no host to open the login page on, so the command
  // must be refused with an error.
  auto opened = app.call("open_web", {{"page", "login"}});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Адрес диска не задан");
}

TEST(StartUp, TheFirstStateFollowsTheTokenAndTheFolder) {
  struct Case {
    bool token;
    bool folder;
    std::string state;
  };
  // Each combination of stored token and stored folder: without a token the state is "login"
  // whatever the folder, a token alone gives "setup", and both together give "syncing".
  const Case cases[] = {{false, false, "login"}, {false, true, "login"}, {true, false, "setup"}, {true, true, "syncing"}};
  for (const auto& c : cases) {
    AppUnderTest app;
    // Server, email and name are copied into the status in every case, whatever state is chosen.
    app.put_setting("server", "https://drive.example");
    app.put_setting("email", "anna@example.ru");
    app.put_setting("name", "Анна");
    if (c.folder) app.put_setting("folder", "/home/anna/Korvel");
    if (c.token) {
      // The token is written before started(), so it is in the store when start-up reads it.
      ASSERT_TRUE(app.credentials().write("token-1").ok());
    }
    app.started();
    StatusRecord status = app.shared().status();
    EXPECT_EQ(status.state, c.state) << "token " << c.token << ", folder " << c.folder;
    EXPECT_EQ(status.server, "https://drive.example");
    EXPECT_EQ(status.email, "anna@example.ru");
    EXPECT_EQ(status.name, "Анна");
    EXPECT_EQ(status.folder, c.folder ? std::optional<std::string>("/home/anna/Korvel") : std::nullopt);
    // The API client exists exactly when a token was read, so it follows the token flag of each
    // case.
    EXPECT_EQ(app.shared().api_client().has_value(), c.token);
  }
}

// Both credential error kinds count as signed out, even with a token written and a folder stored:
// the state is "login" and no client is built.
TEST(StartUp, AnUnreadableCredentialStoreMeansSignedOut) {
  for (auto kind : {CredentialError::Kind::Unavailable, CredentialError::Kind::Failed}) {
    AppUnderTest app;
    app.put_setting("folder", "/home/anna/Korvel");
    ASSERT_TRUE(app.credentials().write("token-1").ok());
    // The failure is set after the write, so the write succeeds and only the read during start-up
    // fails.
    app.credentials().fail_with(CredentialError{kind, "нет"});
    app.started();
    EXPECT_EQ(app.shared().status().state, "login");
    EXPECT_EQ(app.shared().api_client(), std::nullopt);
  }
}

TEST(StartUp, TheClientsAddressHasNoTrailingSlash) {
  // One and two trailing slashes both reduce to the same base address.
  for (const std::string stored : {"https://drive.example/", "https://drive.example//"}) {
    AppUnderTest app;
    app.put_setting("server", stored);
    ASSERT_TRUE(app.credentials().write("token-1").ok());
    app.started();
    ASSERT_TRUE(app.shared().api_client().has_value());
    EXPECT_EQ(app.shared().api_client()->base(), "https://drive.example") << stored;
  }
}

// Start-up removes the backup-tmp scratch folder recursively, both the nested files and the
// top-level file.
TEST(StartUp, AStaleBackupScratchFolderIsGone) {
  AppUnderTest app;
  const fs::path scratch = app.data_dir() / "backup-tmp";
  fs::create_directories(scratch / "1" / "deep");
  for (int i = 0; i < 20; ++i) platform::testing::write_file(scratch / "1" / "deep" / std::to_string(i), "x");
  platform::testing::write_file(scratch / "top.part", "x");
  app.started();
  EXPECT_FALSE(fs::exists(scratch));
}

TEST(StartUp, ADataFolderThatCannotBeMadeFailsStartUp) {
  AppUnderTest app;
  fs::create_directories(app.data_dir().parent_path());
  // A regular file where the data folder should be makes folder creation impossible.
  platform::testing::write_file(app.data_dir(), "not a folder");
  // start() is used rather than started() so the test can inspect the refusal itself; the result
  // is a Failed error carrying a non-empty text.
  auto started = app.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind, StartError::Failed);
  EXPECT_FALSE(started.error().text.empty());
}

// A second start on the same data folder is refused with AlreadyRunning, and the running instance
// receives exactly one show request.
TEST(SingleInstance, ASecondStartOnTheSameFolderAsksTheFirstToShow) {
  AppUnderTest app;
  app.started();
  std::atomic<int> shown{0};
  app.backend().on_show_request([&] { ++shown; });

  StartContext second;
  second.data_dir = app.data_dir();
  // The second context gets its own in-memory credential store and start_threads off; only the
  // shared data folder makes it collide.
  second.credentials = platform::make_memory_store();
  second.start_threads = false;
  auto again = start_backend_with({}, second);

  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, StartError::AlreadyRunning);
  // The request travels through the socket to a thread of the first.
  for (int i = 0; i < 200 && shown == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(shown, 1);
}

// Two separately constructed apps do not block each other; the second starts while the first runs.
TEST(SingleInstance, AnotherDataFolderRunsItsOwnKorvel) {
  AppUnderTest first;
  AppUnderTest second;
  first.started();
  EXPECT_TRUE(second.start().ok());
}

TEST(SingleInstance, TheFolderIsFreeAgainOnceTheFirstEnds) {
  AppUnderTest app;
  app.started();
  // After stop() the same data folder can be started again.
  app.stop();
  EXPECT_TRUE(app.start().ok());
}

}  // namespace
}  // namespace korvel::app
