// `selective_state`, `selective_set` and `drive_folders` through the command
// table of a real backend signed in to the reference server: what is stored,
// what is refused, and whose choice it stays.
#include <gtest/gtest.h>

#include "app_test_support.h"
#include "engine/engine.h"
#include "test_server.h"

namespace korvel::app {
namespace {

using korvel::testing::TestServer;
using testing::AppUnderTest;
using testing::Json;

// Each test gets a reference server with anna and boris, a started app signed in as anna, and
// three drive folders pulled into the personal database.
class SelectiveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = TestServer::start();
    // error() is only read when the result is not ok; otherwise an empty string is streamed.
    ASSERT_TRUE(server.ok()) << (server.ok() ? "" : server.error());
    server_ = std::move(*server);
    for (const char* email : {"anna@example.ru", "boris@example.ru"}) {
      ASSERT_EQ(server_->admin({"add-user", email, "пароль-1", "Имя"}).status, 0);
    }
    app_.started();
    sign_in("anna@example.ru");
    // Two folders on the drive, one with a file, in the mirror as a pass
    // would find them; no sync folder, so the engine stays still.
    const api::ApiClient client = *app_.shared().api_client();
    auto projects = client.create_folder("Проекты", std::nullopt);
    ASSERT_TRUE(projects.ok());
    ASSERT_TRUE(client.create_folder("2024", projects->id).ok());
    ASSERT_TRUE(client.create_folder("Фото", std::nullopt).ok());
    // The pull stores the drive's folders in the personal database, as a sync pass would.
    ASSERT_TRUE(engine::pull_changes(app_.shared().personal(), client).ok());
  }

  void sign_in(const std::string& email) {
    auto answer = app_.call("login", {{"server", server_->address()}, {"email", email}, {"password", "пароль-1"},
                                      {"totp", nullptr}});
    ASSERT_TRUE(answer.ok()) << answer.error();
  }

  // Reads the excluded list through selective_state. A failed call records a non-fatal failure and
  // gives a null JSON.
  Json excluded() {
    auto answer = app_.call("selective_state");
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? (*answer)["excluded"] : Json();
  }

  std::unique_ptr<TestServer> server_;
  AppUnderTest app_;
};

TEST_F(SelectiveCommands, SetStoresTheFoldersAndStateAnswersThemAcrossARestart) {
  EXPECT_EQ(excluded(), Json::array());
  // Duplicates are dropped and the answer is sorted: Фото, Проекты/2024, Фото become Проекты/2024,
  // Фото.
  auto answer = app_.call("selective_set", {{"excluded", {"Фото", "Проекты/2024", "Фото"}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, Json::parse(R"({"excluded":["Проекты/2024","Фото"]})"));

  // Stopping and starting the app again shows the choice is stored, not just held in memory.
  app_.stop();
  app_.started();
  EXPECT_EQ(excluded(), Json::parse(R"(["Проекты/2024","Фото"])"));
}

TEST_F(SelectiveCommands, RefusalsStoreNothing) {
  ASSERT_TRUE(app_.call("selective_set", {{"excluded", {"Фото"}}}).ok());
  // Each refusal has its own text. A list holding one known and one unknown folder is refused
  // whole, and the earlier Фото choice stays.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"excluded", {"../Фото"}}}, "Путь «../Фото» не может содержать пустых частей, «.» и «..»"},
      {Json{{"excluded", {"/etc"}}}, "Укажите путь папки от корня диска, без «/» в начале и в конце: «/etc»"},
      {Json{{"excluded", {"Проекты", "Музыка"}}}, "Папки «Музыка» нет на диске"},
      {Json{{"excluded", "Проекты"}}, "Команда selective_set: неверный аргумент excluded"},
      {Json::object(), "Команда selective_set: неверный аргумент excluded"},
  };
  for (const auto& [args, text] : cases) {
    auto answer = app_.call("selective_set", args);
    ASSERT_FALSE(answer.ok()) << args.dump();
    EXPECT_EQ(answer.error(), text);
  }
  EXPECT_EQ(excluded(), Json::parse(R"(["Фото"])"));
}

TEST_F(SelectiveCommands, DriveFoldersAnswersEveryFolderWithItsSize) {
  auto answer = app_.call("drive_folders");
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Every drive folder, nested ones included, is answered with its path; here each has size 0 and
  // 0 files.
  EXPECT_EQ(*answer, Json::parse(R"([{"path":"Проекты","size":0,"files":0},
                                     {"path":"Проекты/2024","size":0,"files":0},
                                     {"path":"Фото","size":0,"files":0}])"));
}

TEST_F(SelectiveCommands, TheChoiceStaysWithItsAccount) {
  ASSERT_TRUE(app_.call("selective_set", {{"excluded", {"Фото"}}}).ok());
  // Signing in again as anna keeps her choice, while boris, signing in after her, sees an empty
  // list.
  sign_in("anna@example.ru");
  EXPECT_EQ(excluded(), Json::parse(R"(["Фото"])"));
  sign_in("boris@example.ru");
  EXPECT_EQ(excluded(), Json::array());
}

}  // namespace
}  // namespace korvel::app
