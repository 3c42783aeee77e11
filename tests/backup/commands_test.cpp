// What the backup commands accept and refuse, and the records they answer.
#include <gtest/gtest.h>

#include "backup_fixture.h"
#include "platform/host.h"
#include "platform/test_support.h"

namespace korvel::backup::testing {
namespace {

using AddTest = BackupTest;

// Each path is refused with the message of the first rule it breaks: the missing path with the
// "disk" kind gets the kind error rather than "not found". Nothing refused is stored.
TEST_F(AddTest, RefusesByTheRulesInTheirOrder) {
  fs::create_directories(folder("Docs/Sub"));
  fs::create_directories(folder("Other"));
  fs::create_directories(root() / "inside");
  put("file.txt", "x");
  // Docs is accepted first so the overlap cases have a source to clash with.
  int64_t docs = add_source("Docs");
  ASSERT_NE(docs, 0);

  struct Case {
    const char* name;
    std::string path;
    std::string kind;
    std::string error;
  } cases[] = {
      {"unknown kind first", folder("missing").string(), "disk", "Неизвестный вид копии"},
      {"missing path", folder("missing").string(), "folder", "Папка не найдена"},
      {"empty path", "", "folder", "Папка не найдена"},
      {"a file", folder("file.txt").string(), "folder", "Это не папка"},
      {"the whole disk", "/", "folder", "Выберите папку, а не весь диск"},
      {"the sync folder", root().string(), "folder", "Эта папка внутри папки синхронизации и уже есть на диске"},
      {"inside the sync folder", (root() / "inside").string(), "1c",
       "Эта папка внутри папки синхронизации и уже есть на диске"},
      {"the same folder", folder("Docs").string(), "folder", "Пересекается с папкой «Docs», она уже копируется"},
      {"the same folder by another road", (folder("Docs/Sub") / "..").string(), "folder",
       "Пересекается с папкой «Docs», она уже копируется"},
      {"a subfolder", folder("Docs/Sub").string(), "folder", "Пересекается с папкой «Docs», она уже копируется"},
      {"a parent", folder("").string(), "folder", "Пересекается с папкой «Docs», она уже копируется"},
  };
  // The error text is compared exactly, so a rule checked out of order shows up as the wrong
  // message.
  for (const Case& c : cases) {
    auto added = service().add(c.path, c.kind, std::nullopt);
    ASSERT_FALSE(added.ok()) << c.name;
    EXPECT_EQ(added.error().text, c.error) << c.name;
  }
  EXPECT_EQ(personal().load_backup_sources().size(), 1u) << "nothing refused was stored";
}

TEST_F(AddTest, AFolderAroundTheSyncFolderIsAccepted) {
  // The sync folder lies inside the fixture's work folder.
  auto added = service().add(root().parent_path().string(), "folder", std::nullopt);
  EXPECT_TRUE(added.ok()) << added.error().text;
}

// The stored source gets the canonical path, the last path component as its name, 24 hours for the
// "1c" kind and 1 hour for "folder", the state "waiting", a run request and one event.
TEST_F(AddTest, StoresCanonicalPathNameScheduleAndAsksForARun) {
  fs::create_directories(folder("real/Отчёты"));
  fs::create_directory_symlink(folder("real"), folder("link"));
  int before = events();
  // link/./Отчёты resolves through the symlink to real/Отчёты.
  auto added = service().add((folder("link") / "." / "Отчёты").string(), "1c", std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error().text;
  auto sources = personal().load_backup_sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].path, folder("real/Отчёты").string());
  EXPECT_EQ(sources[0].name, "Отчёты");
  EXPECT_EQ(sources[0].kind, "1c");
  EXPECT_EQ(sources[0].every_hours, 24);
  EXPECT_EQ(sources[0].state, "waiting");
  EXPECT_TRUE(service().is_requested(sources[0].id));
  EXPECT_EQ(events(), before + 1);

  int64_t folder_id = add_source("plain");
  EXPECT_EQ(source(folder_id).every_hours, 1);
}

TEST_F(AddTest, NamesAreCleanedAndMadeUnique) {
  for (const char* dir : {"a/Documents", "b/Documents", "c/Documents"}) add_source(dir);
  add_source("d", "folder", std::string(" ..a/b.. "));
  add_source("e", "folder", std::string(". . "));
  add_source("f", "folder", std::string(300, 'z'));
  std::vector<std::string> names;
  for (const auto& s : personal().load_backup_sources()) names.push_back(s.name);
  // Repeated names get " (2)" and " (3)"; " ..a/b.. " loses its outer spaces and dots and its
  // slash becomes a dash; ". . " cleans down to nothing and falls back to a default name; 300
  // characters are cut to 200.
  EXPECT_EQ(names, (std::vector<std::string>{"Documents", "Documents (2)", "Documents (3)", "a-b", "Папка",
                                             std::string(200, 'z')}));
}

TEST_F(AddTest, ScheduleRemovalAndRunRequests) {
  int64_t id = add_source("Docs");
  // The request made by add is taken first, so the later is_requested checks can only come from
  // request_run.
  service().take_requested(id);
  // Only listed schedules are accepted: 2 hours is refused, 4 is accepted, and an unknown id
  // succeeds without changing anything.
  auto refused = service().set_every(id, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "Такого расписания нет");
  EXPECT_TRUE(service().set_every(id + 100, 4).ok()) << "an unknown id changes nothing and is no error";
  EXPECT_TRUE(service().set_every(id, 4).ok());
  EXPECT_EQ(source(id).every_hours, 4);

  int64_t other = add_source("Other");
  service().take_requested(other);
  // nullopt requests a run of every source.
  service().request_run(std::nullopt);
  EXPECT_TRUE(service().is_requested(id));
  EXPECT_TRUE(service().is_requested(other));

  service().allow(id);
  EXPECT_TRUE(service().take_allowed(id));
  EXPECT_FALSE(service().take_allowed(id)) << "allowed once";

  // A file row for the source, so the test can see that remove() deletes its rows too.
  personal().put_backup_file(id, {"a.txt", 1, 1, std::string(64, 'a'), false});
  service().remove(id);
  EXPECT_FALSE(service().find_source(id));
  EXPECT_TRUE(files(id).empty());
  service().remove(id + 100);
  EXPECT_EQ(personal().load_backup_sources().size(), 1u);
}

// SQLite gives a removed last row's id to the next source: that source must
// not find the old one's allowance or run request waiting for it.
TEST_F(AddTest, RemovingASourceForgetsItsAllowanceAndItsRunRequest) {
  // Kept is added first so that Old holds the last row, whose id SQLite gives out again after
  // removal.
  add_source("Kept");
  int64_t old = add_source("Old");
  service().allow(old);
  ASSERT_TRUE(service().is_requested(old));
  service().remove(old);
  EXPECT_FALSE(service().is_requested(old));

  int64_t reused = add_source("New");
  ASSERT_EQ(reused, old) << "the id is given again";
  EXPECT_FALSE(service().take_allowed(reused)) << "the new source's first mass change is stopped";
}

TEST_F(AddTest, OverviewListsSourcesInOrderWithTotals) {
  personal().set_setting("device", "OFFICE-PC");
  int64_t id = add_source("Docs");
  personal().put_backup_file(id, {"a.txt", 10, 1, std::string(64, 'a'), false});
  personal().put_backup_file(id, {"b.txt", 32, 1, std::string(64, 'b'), false});
  // Totals count the rows not marked gone, 2 files of 10 + 32 = 42 bytes; the 1000-byte row counts
  // only under "gone".
  personal().put_backup_file(id, {"c.txt", 1000, 1, std::string(64, 'c'), true});
  personal().finish_backup_run(id, 1'000'000, "ok", "");
  personal().set_backup_remote(id, 77);
  // The detail set on the service appears as the overview's top-level "detail".
  service().set_detail("Docs: a.txt (1 из 2), 50%");

  nlohmann::ordered_json overview = service().overview();
  EXPECT_EQ(overview.dump(),
            nlohmann::ordered_json::parse(R"({"device":"OFFICE-PC","sources":[{"id":)" + std::to_string(id) +
                                          R"(,"path":")" + folder("Docs").string() +
                                          R"(","name":"Docs","kind":"folder","every_hours":1,"remote_id":77,"last_ok":")" +
                                          format_last_ok(1'000'000, 0) +
                                          R"(","files":2,"bytes":42,"gone":1,"state":"ok","message":""}],"detail":"Docs: a.txt (1 из 2), 50%"})")
                .dump());
}

TEST_F(AddTest, DeviceNameIsMadeOnceFromTheHostName) {
  personal().set_setting("device", "OFFICE-PC");
  EXPECT_EQ(service().device_name(), "OFFICE-PC") << "a stored value is used unchanged";

  // Fresh databases hold no device setting, so the new service has to make one from the host name
  // and store it.
  auto fresh = store::Database::open(work_->path() / "fresh.db");
  auto fresh_company = store::Database::open(work_->path() / "fresh-company.db");
  ASSERT_TRUE(fresh.ok() && fresh_company.ok());
  auto other_shared = std::make_shared<Shared>(std::move(*fresh), std::move(*fresh_company), std::nullopt,
                                               StatusRecord{}, std::make_shared<EventHub>());
  BackupService other(other_shared, work_->path() / "tmp2", work_->path());
  std::string made = other.device_name();
  EXPECT_EQ(made, folder_name(platform::host_name()));
  EXPECT_EQ(other_shared->personal().get_setting("device"), made);
}

// The user folders come from the desktop's user-dirs file and the 1C list
// from the home folder, both set up here before anything reads them.
TEST_F(AddTest, SuggestionsListUserFoldersAndOneCBases) {
  const fs::path home = work_->path() / "home";
  fs::create_directories(home / ".config");
  fs::create_directories(home / "Документы");
  fs::create_directories(home / "Стол");
  // Documents uses an absolute path and Desktop uses $HOME; Pictures points at a missing folder
  // and does not appear among the suggestions.
  engine::testing::write_file(home / ".config" / "user-dirs.dirs",
                              "XDG_DOCUMENTS_DIR=\"" + (home / "Документы").string() + "\"\n"
                              "XDG_DESKTOP_DIR=\"$HOME/Стол\"\n"
                              "XDG_PICTURES_DIR=\"$HOME/Нет такой\"\n");
  engine::testing::write_file(home / "bases/trade/1Cv8.1CD", std::string(1234, 'x'));
  // The list starts with a leading byte sequence and uses CRLF line ends. The first base has a
  // trailing slash that the answer drops, and its size is the 1234-byte 1Cv8.1CD. The Srvr entry
  // is left out, and the last base has no such file, so its size is null.
  engine::testing::write_file(home / ".1C/1cestart/ibases.v8i",
                              "\xEF\xBB\xBF[Торговля]\r\nConnect=File=\"" + (home / "bases/trade").string() +
                                  "/\";\r\n[Сервер]\r\nConnect=Srvr=\"s\";Ref=\"r\";\r\n"
                                  "[Пустая]\r\nConnect=File=\"" + (home / "bases/none").string() + "\";\r\n");
  // HOME and XDG_CONFIG_HOME are set to the test's home before suggestions() reads them.
  platform::testing::ScopedEnv home_env("HOME", home.string());
  platform::testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());

  nlohmann::ordered_json expected = {
      {"folders",
       {{{"title", "Документы"}, {"path", (home / "Документы").string()}},
        {{"title", "Рабочий стол"}, {"path", (home / "Стол").string()}}}},
      {"bases",
       {{{"name", "Торговля"}, {"path", (home / "bases/trade").string()}, {"size", 1234}},
        {{"name", "Пустая"}, {"path", (home / "bases/none").string()}, {"size", nullptr}}}},
  };
  EXPECT_EQ(service().suggestions().dump(), expected.dump());
}

}  // namespace
}  // namespace korvel::backup::testing
