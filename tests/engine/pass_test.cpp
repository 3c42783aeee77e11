// Whole passes against the real server: first sync into a filled folder,
// moves on either side, deletions, ignored names, folder creation and a
// refused upload.
#include <functional>

#include "engine/operations.h"
#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

using Files = std::map<std::string, std::string>;

// Pass adds nothing to EngineTest, so each test here starts from the fixture's own drive, folder
// and records.
class Pass : public EngineTest {};

TEST_F(Pass, FirstSyncIntoAFilledFolderAdoptsEqualFilesAndTransfersTheRest) {
  // The version is kept so the check below can tell the equal file was adopted: an upload would
  // have given the node a new version.
  const int64_t same_version = server_put("docs/same.txt", "одинаковое").version_id;
  server_put("diff.txt", "на диске");
  server_put("server-only.txt", "только на диске");
  write("docs/same.txt", "одинаковое");
  // diff.txt differs on both sides and has no record, so the drive's content keeps the path and
  // the local content must turn up as a conflict copy.
  write("diff.txt", "на компьютере");
  write("local-only/x.txt", "только здесь");

  ASSERT_TRUE(sync().ok());

  EXPECT_EQ(server_node("docs/same.txt")->version_id, same_version) << "equal content is not sent again";
  Files local = local_files();
  std::string copy;
  for (const auto& [path, content] : local)
    if (path.rfind("diff (конфликт, ПК ", 0) == 0) copy = path;
  ASSERT_FALSE(copy.empty());
  const Files expected{{"docs/same.txt", "одинаковое"},
                       {"diff.txt", "на диске"},
                       {copy, "на компьютере"},
                       {"server-only.txt", "только на диске"},
                       {"local-only/x.txt", "только здесь"}};
  EXPECT_EQ(local, expected);
  EXPECT_EQ(server_files(), expected);
  // Every expected path has a record, the conflict copy too, and the two folders have folder
  // records.
  for (const auto& [path, content] : expected) EXPECT_TRUE(entry(path).has_value()) << path;
  EXPECT_EQ(entry("docs")->kind, "folder");
  EXPECT_EQ(entry("local-only")->kind, "folder");
}

TEST_F(Pass, ALocalRenameMovesTheNodeOnTheServerWithoutSendingIt) {
  write("a.txt", "содержимое");
  ASSERT_TRUE(sync().ok());
  // The node's id and version before the rename; the move must keep both.
  const auto before = server_node("a.txt");
  fs::create_directories(at("sub"));
  fs::rename(at("a.txt"), at("sub/b.txt"));

  ASSERT_TRUE(sync().ok());

  const auto after = server_node("sub/b.txt");
  ASSERT_TRUE(after.has_value());
  // The same id and version mean the server node was moved, not uploaded again.
  EXPECT_EQ(after->id, before->id);
  EXPECT_EQ(after->version_id, before->version_id);
  EXPECT_EQ(server_files(), (Files{{"sub/b.txt", "содержимое"}}));
  EXPECT_FALSE(entry("a.txt").has_value());
  EXPECT_EQ(entry("sub/b.txt")->node_id, before->id);
}

TEST_F(Pass, AFolderRenamedOnTheServerIsRenamedHereWithItsRecords) {
  write("Фото/2024/a.jpg", "a");
  write("Фото/b.jpg", "b");
  ASSERT_TRUE(sync().ok());
  // A download would give the file a new time; the rename keeps it.
  const auto old_time = fs::last_write_time(at("Фото/2024/a.jpg")) - std::chrono::hours(1);
  // The time is set an hour back, so it is a time a fresh download would not give the file.
  fs::last_write_time(at("Фото/2024/a.jpg"), old_time);
  // This pass takes in the changed time before the server move, so the move is the only change the
  // next pass meets.
  ASSERT_TRUE(sync().ok());
  const int64_t node = entry("Фото/2024/a.jpg")->node_id;
  // Only the top folder node is moved on the server; the file below keeps its node, which the
  // records must follow.
  server_move(entry("Фото")->node_id, "Фото 2024");

  ASSERT_TRUE(sync().ok());

  EXPECT_EQ(local_files(), (Files{{"Фото 2024/2024/a.jpg", "a"}, {"Фото 2024/b.jpg", "b"}}));
  // An unchanged time shows the file was renamed in place, not fetched again.
  EXPECT_EQ(fs::last_write_time(at("Фото 2024/2024/a.jpg")), old_time);
  EXPECT_FALSE(entry("Фото").has_value());
  EXPECT_FALSE(entry("Фото/2024/a.jpg").has_value());
  EXPECT_TRUE(entry("Фото 2024/2024").has_value());
  EXPECT_EQ(entry("Фото 2024/2024/a.jpg")->node_id, node);
  EXPECT_EQ(server_files(), local_files());
}

TEST_F(Pass, AFolderDeletedHereIsHeldAsPendingWithEverythingInIt) {
  write("d/a.txt", "a");
  write("d/e/b.txt", "b");
  ASSERT_TRUE(sync().ok());
  fs::remove_all(at("d"));

  ASSERT_TRUE(sync().ok());

  // Every record under d, folders included, stays with missing set, while the server still has
  // both files.
  for (const char* path : {"d", "d/e", "d/a.txt", "d/e/b.txt"}) EXPECT_TRUE(entry(path)->missing) << path;
  EXPECT_EQ(server_files(), (Files{{"d/a.txt", "a"}, {"d/e/b.txt", "b"}}));
  EXPECT_FALSE(exists("d"));
}

TEST_F(Pass, AFolderDeletedOnTheServerStaysWhileItHoldsALocalEditAndIsMadeAgain) {
  write("d/a.txt", "a");
  write("d/b.txt", "b");
  ASSERT_TRUE(sync().ok());
  // The folder is deleted on the server while a file in it is edited here, so the two sides
  // disagree about d/a.txt.
  server_delete({entry("d")->node_id});
  edit("d/a.txt", "правка");

  ASSERT_TRUE(sync().ok());
  // After the first pass only the edited file is left locally; the second pass makes the folder
  // again on the server and uploads the edit.
  EXPECT_EQ(local_files(), (Files{{"d/a.txt", "правка"}}));
  ASSERT_TRUE(sync().ok());

  EXPECT_EQ(server_files(), (Files{{"d/a.txt", "правка"}}));
  EXPECT_EQ(entry("d")->kind, "folder");
  EXPECT_TRUE(entry("d/a.txt").has_value());
}

TEST_F(Pass, AnEmptyFolderDeletedOnTheServerGoesToTheTrash) {
  // The test folder's parent name is part of the folder name, so the path looked for in the trash
  // belongs to this test.
  const std::string name = "пустая " + root().parent_path().filename().string();
  fs::create_directories(at(name));
  ASSERT_TRUE(sync().ok());
  server_delete({entry(name)->node_id});

  ASSERT_TRUE(sync().ok());

  EXPECT_FALSE(exists(name));
  EXPECT_FALSE(entry(name).has_value());
  // The trash is looked for under XDG_DATA_HOME in Trash/files, so the variable must be set.
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(fs::is_directory(fs::path(data) / "Trash" / "files" / name));
}

TEST_F(Pass, IgnoredNamesAndTheServiceFolderAreNeverUploaded) {
  for (const char* path : {"~$Отчёт.docx", ".~lock.a.odt#", "a.tmp", "Thumbs.db", "d/.DS_Store", "d/desktop.ini",
                           ".korvel/own.txt", "d/.korvel/k.txt"})
    write(path, "x");

  ASSERT_TRUE(sync().ok());

  // Of all these names only d/.korvel/k.txt reaches the server: a .korvel folder below the top is
  // an ordinary folder.
  EXPECT_EQ(server_files(), (Files{{"d/.korvel/k.txt", "x"}}));
  EXPECT_FALSE(entry("a.tmp").has_value());
}

TEST_F(Pass, EnsureParentCreatesEachMissingFolderTopDownAndRecordsIt) {
  PassContext ctx(root(), shared(), personal(), client());
  // For a/b/c.txt the folders a and a/b are made in that order, and the id of a/b, the file's
  // parent, comes back.
  auto parent = ensure_parent(ctx, "a/b/c.txt");
  ASSERT_TRUE(parent.ok()) << parent.error().display_text();

  auto a = server_node("a");
  auto b = server_node("a/b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->parent_id, a->id);
  EXPECT_EQ(*parent, b->id);
  // ctx.folders maps each folder made during the pass to its node id.
  EXPECT_EQ(ctx.folders, (std::map<std::string, int64_t>{{"a", a->id}, {"a/b", b->id}}));
  EXPECT_EQ(entry("a")->node_id, a->id);
  EXPECT_EQ(entry("a/b")->kind, "folder");
  // A path at the top has no parent folder to make, so the result holds nullopt.
  EXPECT_EQ(*ensure_parent(ctx, "top.txt"), std::nullopt);
}

TEST_F(Pass, AnUploadRefusedAsForbiddenLeavesNoEntryAndIsOfferedAgain) {
  // The server is set to answer 403 to a request under /uploads.
  admin({"fail", "/uploads", "403", "1"});
  write("f.txt", "x");

  auto refused = sync();
  // A refused upload leaves the pass successful and only steps over the file; the next pass offers
  // it again.
  ASSERT_TRUE(refused.ok()) << refused.error().display_text();
  EXPECT_FALSE(entry("f.txt").has_value());
  EXPECT_TRUE(server_files().empty());

  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(server_files(), (Files{{"f.txt", "x"}}));
}

TEST_F(Pass, AServerErrorEndsThePassWithItsKindAndTheNextPassGoesOn) {
  write("a.txt", "a");
  write("b.txt", "b");
  admin({"fail", "/uploads", "500", "1"});

  auto failed = sync();
  ASSERT_FALSE(failed.ok());
  // A 500 ends the pass as ErrorKind::Failed with the server-failure text.
  EXPECT_EQ(failed.error().kind, ErrorKind::Failed);
  EXPECT_EQ(failed.error().display_text(), "Временный сбой сервера");
  // The two uploads are in flight together, so either may be the one the
  // server refused; that one is not recorded.
  EXPECT_FALSE(entry("a.txt").has_value() && entry("b.txt").has_value());

  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(server_files(), (Files{{"a.txt", "a"}, {"b.txt", "b"}}));
}

TEST_F(Pass, ThePausedFlagEndsThePassBeforeAnyFile) {
  write("a.txt", "a");
  // The flag is set before the pass starts, so no file is sent, and it is cleared before the
  // server is checked.
  shared().paused = true;
  auto paused = sync();
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error().kind, ErrorKind::Paused);
  shared().paused = false;
  EXPECT_TRUE(server_files().empty());
}

TEST_F(Pass, ProgressTextsReachTheStatusRecord) {
  // A small file in either direction shows its path at once, so the second
  // line moves during a long first sync.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> details;
  };
  const std::vector<Case> cases = {
      {"download", [&] { server_put("новый.txt", "x"); }, {"Скачивание: новый.txt"}},
      {"upload", [&] { write("мой.txt", "y"); }, {"Загрузка: мой.txt (0%)"}},
  };
  std::vector<std::string> details;
  // The listener collects the detail line of every status published from here on.
  shared().events().listen([&](const std::string&, const nlohmann::ordered_json& status) {
    details.push_back(status["detail"].get<std::string>());
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Cleared after each change, so a case compares only the texts of its own pull and pass.
    details.clear();
    ASSERT_TRUE(pull_changes(personal(), client()).ok());
    PassContext ctx(root(), shared(), personal(), client());
    ctx.last_progress = ctx.last_progress.load() - std::chrono::seconds(1);  // as if the pass had begun a while ago
    ASSERT_TRUE(run_pass(ctx).ok());
    // Each case expects exactly one text: a download shows its path, an upload its path with 0%.
    EXPECT_EQ(details, c.details);
  }
}

}  // namespace
}  // namespace korvel::engine::testing
