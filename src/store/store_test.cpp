/*
 * Exercises Database through its public methods on the file from the StoreTest fixture (db_,
 * file_, dir_) and checks the results either through the same methods or through a second
 * RawConnection that reads the file directly. Helpers build fully filled rows so that any field
 * lost in a round trip fails an equality check. The tests cover opening and schema, settings and
 * cursor parsing, the remote mirror, entries and their path rewrites, the resets, failed reads,
 * and sharing one connection among threads.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "store/entry_statements.h"
#include "store/store_test_support.h"

namespace korvel::store {
namespace {

// The names of all tables, sorted and joined by commas, so that one string comparison checks the
// whole set of tables.
constexpr const char* kTablesQuery =
    "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)";
// The SQL of every schema object, ordered by name: if a reopen added, dropped or altered any table
// or index, this string would differ.
constexpr const char* kSchemaQuery = "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)";

// Sets every field to a value other than its default, so a column that a round trip dropped would
// break equality. version_id is node_id * 10 (node 1 gives 10), and the negative mtime, which is
// not a whole second, checks that sign and nanoseconds survive.
Entry file_entry(std::string path, int64_t node_id) {
  return Entry{.path = std::move(path),
               .node_id = node_id,
               .version_id = node_id * 10,
               .size = 5,
               .mtime = -1'000'000'007,
               .sha256 = Sha256Digest::from_hex(std::string(64, 'a')),
               .kind = "file",
               .missing = false,
               .restore = false};
}

// load_entries promises no order, so comparisons sort the paths first.
std::vector<std::string> sorted_paths(const std::vector<Entry>& entries) {
  std::vector<std::string> paths;
  for (const Entry& entry : entries) paths.push_back(entry.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST_F(StoreTest, OpenCreatesAllTablesInWalModeAndReopenKeepsSchemaAndRows) {
  RawConnection raw(file_);
  EXPECT_EQ(raw.scalar(kTablesQuery), "backup_files,backup_sources,config,entries,landing_intents,recent,remote");
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  const std::string schema = raw.scalar(kSchemaQuery);

  db_->set_setting("email", "ann@example.org");
  db_->put_entry(file_entry("a.txt", 1));
  // Closing the first connection makes the reopen apply the schema to an existing file, which must
  // change neither the schema nor the rows.
  db_.reset();
  db_ = open_store(file_);
  ASSERT_NE(db_, nullptr);

  EXPECT_EQ(raw.scalar(kSchemaQuery), schema);
  EXPECT_EQ(db_->get_setting("email"), "ann@example.org");
  EXPECT_EQ(db_->load_entries(), std::vector<Entry>{file_entry("a.txt", 1)});
}

TEST_F(StoreTest, OpenAcceptsUriFileNames) {
  const std::filesystem::path file = dir_ / "company.db";
  // The "?cache=private" part is a URI parameter, so the file is created at the plain path without
  // the "file:" prefix or the query.
  auto opened = Database::open("file:" + file.string() + "?cache=private");
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  (*opened)->set_setting("scope", "all");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ((*opened)->get_setting("scope"), "all");
}

TEST_F(StoreTest, OpenInMissingFolderFailsWithText) {
  // SQLite does not create missing folders, so open() fails here and reports the failure as a
  // value instead of ending the process.
  auto opened = Database::open(dir_ / "no-such-folder" / "state.db");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().text.find("не удалось открыть базу данных"), std::string::npos) << opened.error().text;
}

TEST_F(StoreTest, SettingsAreUpsertedAndAbsentKeysReadAsNothing) {
  EXPECT_EQ(db_->get_setting("server"), std::nullopt);

  db_->set_setting("server", "https://one.example");
  db_->set_setting("server", "https://two.example");
  EXPECT_EQ(db_->get_setting("server"), "https://two.example");
  RawConnection raw(file_);
  // A count of exactly one row shows that the second set_setting replaced the first rather than
  // adding a second row.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM config WHERE key = 'server'"), "1");

  db_->set_setting("folder", "/home/ann/Korvel");
  // Only "folder" is removed; "server" must survive this call.
  db_->clear_folder_setting();
  EXPECT_EQ(db_->get_setting("folder"), std::nullopt);
  EXPECT_EQ(db_->get_setting("server"), "https://two.example");
}

TEST_F(StoreTest, CursorParsesASignedDecimalOrReadsZero) {
  EXPECT_EQ(db_->get_cursor(), 0) << "absent";
  // The whole text must be a number: a lone or doubled sign, a leading space or trailing letters
  // all read as 0. 9223372036854775808 is one past INT64_MAX and reads as 0, as does one below
  // INT64_MIN.
  const struct {
    const char* stored;
    int64_t expected;
  } cases[] = {
      {"42", 42},
      {"-5", -5},
      {"+7", 7},
      {"0", 0},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"12abc", 0},
      {" 12", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
  };
  for (const auto& c : cases) {
    db_->set_setting("cursor", c.stored);
    EXPECT_EQ(db_->get_cursor(), c.expected) << "stored «" << c.stored << "»";
  }
}

TEST_F(StoreTest, SaveRemotePageStoresNodesAndCursorTogether) {
  // An empty page still stores the cursor, and a negative cursor is kept as the text "-17".
  db_->save_remote_page({}, -17);
  EXPECT_EQ(db_->get_setting("cursor"), "-17");
  EXPECT_EQ(db_->get_cursor(), -17);

  const RemoteNode folder{.id = 1, .parent_id = std::nullopt, .kind = "folder", .name = "Фото", .size = 0};
  RemoteNode photo{.id = 2,
                   .parent_id = 1,
                   .kind = "file",
                   .name = "a.jpg",
                   .version_id = 20,
                   .sha256 = Sha256Digest::from_hex(std::string(64, 'b')),
                   .size = 100};
  // A deleted node is stored but hidden from load_remote_tree; the raw count of 3 below confirms
  // it stays in the table.
  RemoteNode gone{.id = 3, .parent_id = 1, .kind = "file", .name = "old.jpg", .version_id = 30, .size = 1,
                  .deleted = true};
  db_->save_remote_page({folder, photo, gone}, 5);

  EXPECT_EQ(db_->get_cursor(), 5);
  std::vector<RemoteNode> tree = db_->load_remote_tree();
  std::sort(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(tree, (std::vector<RemoteNode>{folder, photo}));
  RawConnection raw(file_);
  EXPECT_EQ(raw.scalar("SELECT deleted FROM remote WHERE id = 3"), "1");

  // The next page moves the photo, gives it a new version and deletes it.
  photo.parent_id = std::nullopt;
  // The upsert must overwrite the parent, version and digest with none, including clearing a
  // digest that was set before.
  photo.version_id = 21;
  photo.sha256 = std::nullopt;
  photo.deleted = true;
  // Clearing deleted on a node that was deleted makes it reappear in the tree.
  gone.deleted = false;
  db_->save_remote_page({photo, gone}, 6);
  tree = db_->load_remote_tree();
  std::sort(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(tree, (std::vector<RemoteNode>{folder, gone}));
  EXPECT_EQ(raw.scalar("SELECT version_id || ',' || deleted || ',' || (parent_id IS NULL) FROM remote WHERE id = 2"),
            "21,1,1");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM remote"), "3");
}

TEST_F(StoreTest, EntriesRoundTripAndUpsertByPath) {
  Entry folder{.path = "Документы", .node_id = 9, .size = 0, .mtime = 0, .kind = "folder"};
  Entry file = file_entry("Документы/план.txt", 10);
  db_->put_entry(folder);
  db_->put_entry(file);

  // Upserting the same path replaces the row: the null digest, both flags and the extreme
  // INT64_MAX mtime must all round trip.
  file.version_id = 11;
  file.sha256 = std::nullopt;
  file.missing = true;
  file.restore = true;
  file.mtime = INT64_MAX;
  db_->put_entry(file);

  std::vector<Entry> entries = db_->load_entries();
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(entries, (std::vector<Entry>{folder, file}));
  auto by_path = db_->load_entries_by_path();
  std::sort(by_path.begin(), by_path.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The key of each pair equals the entry's own path.
  EXPECT_EQ(by_path, (std::vector<std::pair<CompactString, Entry>>{{folder.path, folder}, {file.path, file}}));

  db_->delete_entry("Документы");
  EXPECT_EQ(db_->load_entries(), std::vector<Entry>{file});
}

TEST_F(StoreTest, MoveEntrySubtreeCountsCharactersNotBytes) {
  // Cyrillic letters take two bytes each in UTF-8, so a rewrite that measured the prefix in the
  // wrong unit would cut the new paths in the wrong place. "Фото" itself, "Фото.txt" and
  // "Фотоальбом/x" share the prefix but are not under "Фото/", so they stay put.
  for (const char* path : {"Фото", "Фото/a.jpg", "Фото/2024/b.jpg", "Фотоальбом/x", "Фото.txt"}) {
    db_->put_entry(file_entry(path, 1));
  }
  db_->move_entry_subtree("Фото", "Фото 2024");
  EXPECT_EQ(sorted_paths(db_->load_entries()),
            (std::vector<std::string>{"Фото", "Фото 2024/2024/b.jpg", "Фото 2024/a.jpg", "Фото.txt", "Фотоальбом/x"}));
}

TEST_F(StoreTest, MoveFolderEntriesMovesTheFolderAndEverythingBelowIt) {
  for (const char* path : {"Фото", "Фото/a.jpg", "Фотоальбом", "Фотоальбом/x"}) {
    db_->put_entry(file_entry(path, 1));
  }
  // The folder row and its subtree move together, while the sibling "Фотоальбом" is untouched.
  db_->move_folder_entries("Фото", "Архив/Фото");
  EXPECT_EQ(sorted_paths(db_->load_entries()),
            (std::vector<std::string>{"Архив/Фото", "Архив/Фото/a.jpg", "Фотоальбом", "Фотоальбом/x"}));

  // move_entry renames only the one row: its child "Фотоальбом/x" keeps its old path.
  db_->move_entry("Фотоальбом", "Альбом");
  EXPECT_EQ(sorted_paths(db_->load_entries()),
            (std::vector<std::string>{"Альбом", "Архив/Фото", "Архив/Фото/a.jpg", "Фотоальбом/x"}));
}

TEST_F(StoreTest, MarkEntriesMarksThePathAndItsSubtreeOnly) {
  for (const char* path : {"a", "a/b", "a/b/c", "ab", "b/a"}) db_->put_entry(file_entry(path, 1));

  db_->mark_entries("a", true, false);
  for (const Entry& entry : db_->load_entries()) {
    const bool inside = entry.path == "a" || entry.path.starts_with("a/");
    EXPECT_EQ(entry.missing, inside) << entry.path;
    EXPECT_FALSE(entry.restore) << entry.path;
  }

  // Both flags are set, not merged: "a/b" and "a/b/c" lose missing and gain restore, while "a"
  // keeps missing and "ab" is untouched.
  db_->mark_entries("a/b", false, true);
  for (const Entry& entry : db_->load_entries()) {
    EXPECT_EQ(entry.restore, entry.path.starts_with("a/b")) << entry.path;
    EXPECT_EQ(entry.missing, entry.path == "a") << entry.path;
  }
}

TEST_F(StoreTest, MarkEntriesSearchesThePrimaryKeyInsteadOfWalkingTheTable) {
  RawConnection raw(file_);
  // Column 3 of EXPLAIN QUERY PLAN is the step's text; any step containing SCAN would mean a walk
  // over the whole table.
  const std::vector<std::string> plan = raw.column("EXPLAIN QUERY PLAN " + std::string(kMarkEntries), 3);
  ASSERT_FALSE(plan.empty());
  for (const std::string& step : plan) EXPECT_EQ(step.find("SCAN"), std::string::npos) << step;
}

TEST_F(StoreTest, MarkEntriesOfManyPathsMarksEachSubtreeInOneGo) {
  // Names that sort between "a/" and "a0" or right beside them: "a.txt",
  // "a-b" and "a0" are siblings, not inside «a».
  for (const char* path : {"a", "a/b", "a/b/c", "a.txt", "a-b", "a0", "ab", "Фото", "Фото/1.jpg", "Фотоальбом/x"})
    db_->put_entry(file_entry(path, 1));

  // "absent" matches no row and does not make the call fail; load_missing_entries must then return
  // exactly the rows that were marked.
  db_->mark_entries(std::vector<std::string>{"a", "Фото", "absent"}, true, false);
  for (const Entry& entry : db_->load_entries()) {
    const bool inside = entry.path == "a" || entry.path.starts_with("a/") || entry.path == "Фото" ||
                        entry.path.starts_with("Фото/");
    EXPECT_EQ(entry.missing, inside) << entry.path;
  }
  EXPECT_EQ(sorted_paths(db_->load_missing_entries()),
            (std::vector<std::string>{"a", "a/b", "a/b/c", "Фото", "Фото/1.jpg"}));
  // An empty list changes no row.
  db_->mark_entries(std::vector<std::string>{}, false, true);
  for (const Entry& entry : db_->load_entries()) EXPECT_FALSE(entry.restore) << entry.path;
}

TEST_F(StoreTest, ResetRemoteTreeForgetsTreeAndCursorOnly) {
  db_->save_remote_page({RemoteNode{.id = 1, .kind = "folder", .name = "A"}}, 77);
  db_->put_entry(file_entry("A", 1));
  db_->set_setting("scope", "company");

  // Only the mirror and the cursor go: the entries and other settings must stay.
  db_->reset_remote_tree();

  EXPECT_TRUE(db_->load_remote_tree().empty());
  EXPECT_EQ(db_->get_setting("cursor"), std::nullopt);
  EXPECT_EQ(db_->load_entries(), std::vector<Entry>{file_entry("A", 1)});
  EXPECT_EQ(db_->get_setting("scope"), "company");
}

TEST_F(StoreTest, ResetSyncForgetsSyncStateAndKeepsSourcesAndSettings) {
  const char* kept[] = {"server", "email", "name", "folder", "scope", "device"};
  for (const char* key : kept) db_->set_setting(key, std::string("value of ") + key);
  db_->save_remote_page({RemoteNode{.id = 1, .kind = "folder", .name = "A"}}, 77);
  db_->put_entry(file_entry("A", 1));
  const int64_t id = db_->add_backup_source("/home/ann/Документы", "Документы", "documents", 24);
  db_->set_backup_remote(id, 500);
  db_->start_backup_run(id, 1000);
  db_->finish_backup_run(id, 1001, "error", "Не удалось");
  db_->put_backup_file(id, BackupFile{.path = "a.txt", .size = 1, .mtime = 2, .sha256 = std::string(64, 'c')});

  // The source survives but returns to 'waiting' with no folder id, run times or message, while
  // its file list is emptied and every listed setting is kept.
  db_->reset_sync();

  EXPECT_TRUE(db_->load_remote_tree().empty());
  EXPECT_TRUE(db_->load_entries().empty());
  EXPECT_EQ(db_->get_setting("cursor"), std::nullopt);
  EXPECT_TRUE(db_->load_backup_files(id).empty());
  for (const char* key : kept) EXPECT_EQ(db_->get_setting(key), std::string("value of ") + key) << key;
  const BackupSource reset{.id = id,
                           .path = "/home/ann/Документы",
                           .name = "Документы",
                           .kind = "documents",
                           .every_hours = 24,
                           .state = "waiting",
                           .message = ""};
  EXPECT_EQ(db_->load_backup_sources(), std::vector<BackupSource>{reset});
}

TEST_F(StoreTest, FailedReadsOfSettingsAndTotalsReadAsNothing) {
  db_->set_setting("cursor", "12");
  const int64_t id = db_->add_backup_source("/src", "src", "folder", 24);
  db_->put_backup_file(id, BackupFile{.path = "a", .size = 3, .mtime = 0, .sha256 = "x"});
  ASSERT_EQ(db_->get_cursor(), 12);
  // One file of 3 bytes is present and none is gone.
  ASSERT_EQ(db_->backup_totals(id), (BackupTotals{1, 3, 0}));

  RawConnection raw(file_);
  // Dropping the tables makes the next queries fail. These reads must return absent, 0 and zeros
  // instead of ending the process as a failed write would.
  raw.exec("DROP TABLE config; DROP TABLE backup_files;");

  EXPECT_EQ(db_->get_setting("cursor"), std::nullopt);
  EXPECT_EQ(db_->get_cursor(), 0);
  EXPECT_EQ(db_->backup_totals(id), BackupTotals{});
}

// One connection shared by several threads, as the engine, backup and command
// threads share it: every write lands and every read sees a whole value.
TEST_F(StoreTest, ConcurrentCallersShareOneConnection) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread writes its own key, so the final value of each key is its last round, kRounds
      // - 1 = 49.
      const std::string key = "key" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        db_->set_setting(key, std::to_string(i));
        EXPECT_EQ(db_->get_setting(key), std::to_string(i));
        // Each path key/i is distinct, so no put replaces another, and kThreads * kRounds = 200
        // rows must exist at the end.
        db_->put_entry(file_entry(key + "/" + std::to_string(i), i));
        db_->load_entries();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(db_->get_setting("key" + std::to_string(t)), std::to_string(kRounds - 1));
  }
  EXPECT_EQ(db_->load_entries().size(), size_t{kThreads * kRounds});
}

}  // namespace
}  // namespace korvel::store
