// `recent`, `conflicts_list`, `conflict_resolve` and `open_folder` with a
// path, through the command table of a real backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_test_support.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using testing::AppUnderTest;
using testing::Json;

// Each test gets a started app whose "folder" setting points at root/Korvel, with the subfolder
// Отчёты created on disk.
class RecentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.started();
    folder_ = app_.root() / "Korvel";
    fs::create_directories(folder_ / "Отчёты");
    app_.shared().personal().set_setting("folder", folder_.string());
  }

  AppUnderTest app_;
  fs::path folder_;
};

// One entry goes into each database. The answer merges them newest first, with stored times
// divided by 1000 and truncated: 1'000'500 answers 1000, and 2'000'000 answers 2000.
TEST_F(RecentCommands, RecentAnswersBothDatabasesNewestFirstInSeconds) {
  app_.shared().personal().add_recent({1'000'500, "a.txt", "sent"});
  app_.shared().company().add_recent({2'000'000, "Файлы компании/Отдел/b.txt", "received"});
  auto answer = app_.call("recent");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, Json::parse(R"([{"time":2000,"path":"Файлы компании/Отдел/b.txt","action":"received"},
                                     {"time":1000,"path":"a.txt","action":"sent"}])"));
}

// A parent step, an absolute path, and a path that climbs out through a subfolder are each refused
// with the same text.
TEST_F(RecentCommands, OpenFolderRefusesAPathLeadingOutOfTheSyncFolder) {
  for (const char* path : {"../secret.txt", "/etc/passwd", "Отчёты/../../x"}) {
    auto answer = app_.call("open_folder", {{"path", path}});
    ASSERT_FALSE(answer.ok()) << path;
    EXPECT_EQ(answer.error(), "Этот путь не в папке синхронизации") << path;
  }
}

// A file named like a conflict copy, lying next to its plain-named file, is listed as one pair
// with both sizes and integer mtimes.
TEST_F(RecentCommands, ConflictsListAnswersEachCopyWithItsFile) {
  std::ofstream(folder_ / "Отчёты" / "план.txt") << "с диска";
  std::ofstream(folder_ / "Отчёты" / "план (конфликт, ПК 2026-12-15 17-02).txt") << "мой";
  auto answer = app_.call("conflicts_list");
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  const Json& pair = (*answer)[0];
  EXPECT_EQ(pair["path"], "Отчёты/план.txt");
  EXPECT_EQ(pair["copy"], "Отчёты/план (конфликт, ПК 2026-12-15 17-02).txt");
  // Sizes are byte counts of the UTF-8 contents, so the Cyrillic texts count two bytes per letter.
  EXPECT_EQ(pair["path_size"], std::string("с диска").size());
  EXPECT_EQ(pair["copy_size"], std::string("мой").size());
  EXPECT_TRUE(pair["path_mtime"].is_number_integer());
  EXPECT_TRUE(pair["copy_mtime"].is_number_integer());
  // Written here by hand, not by a pass: whose version each is, is unknown.
  EXPECT_TRUE(pair["origin"].is_null());
  // Once the copy's path is listed in the conflict_copies setting as JSON, the pair's origin says
  // the file is the drive's version and the copy is the computer's.
  const std::vector<std::string> made = {"Отчёты/план (конфликт, ПК 2026-12-15 17-02).txt"};
  app_.shared().personal().set_setting("conflict_copies", Json(made).dump());
  answer = app_.call("conflicts_list");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)[0]["origin"], Json::parse(R"({"path":"drive","copy":"computer"})"));
}

TEST_F(RecentCommands, ConflictResolveKeepsBothUnderAPlainNameAndRefusesWhatIsNoPair) {
  const std::string copy = "Отчёты/план (конфликт, ПК 2026-12-15 17-02).txt";
  std::ofstream(folder_ / "Отчёты" / "план.txt") << "с диска";
  std::ofstream(folder_ / copy) << "мой";
  struct Case {
    Json args;
    std::string error;
  };
  // Refusals cover a keep value outside mine, drive and both; a path or copy leaving the sync
  // folder; a copy equal to its file; keep=drive with no sign-in; and a missing copy argument.
  const std::vector<Case> refused = {
      {{{"path", "Отчёты/план.txt"}, {"copy", copy}, {"keep", "всё"}}, "Выберите, что оставить: mine, drive или both"},
      {{{"path", "../план.txt"}, {"copy", copy}, {"keep", "both"}}, "Этот путь не в папке синхронизации"},
      {{{"path", "Отчёты/план.txt"}, {"copy", "/etc/passwd"}, {"keep", "mine"}}, "Этот путь не в папке синхронизации"},
      {{{"path", "Отчёты/план.txt"}, {"copy", "Отчёты/план.txt"}, {"keep", "both"}},
       "Конфликта «Отчёты/план.txt» больше нет"},
      {{{"path", "Отчёты/план.txt"}, {"copy", copy}, {"keep", "drive"}}, "Требуется вход"},
      {{{"path", "Отчёты/план.txt"}, {"keep", "both"}}, "Команда conflict_resolve: неверный аргумент copy"},
  };
  // Each refused case must leave the files in place, or the keep=both call below would not find
  // its pair.
  for (const Case& c : refused) {
    auto answer = app_.call("conflict_resolve", c.args);
    ASSERT_FALSE(answer.ok()) << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.args.dump();
  }
  // keep=both answers null and moves the copy to a numbered plain name, план 2.txt, after which no
  // pair is listed.
  auto both = app_.call("conflict_resolve", {{"path", "Отчёты/план.txt"}, {"copy", copy}, {"keep", "both"}});
  ASSERT_TRUE(both.ok()) << both.error();
  EXPECT_TRUE(both->is_null());
  EXPECT_TRUE(fs::exists(folder_ / "Отчёты" / "план 2.txt"));
  EXPECT_FALSE(fs::exists(folder_ / copy));
  auto listed = app_.call("conflicts_list");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace korvel::app
