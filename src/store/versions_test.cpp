// The write numbers a copy of `remote` or `entries` is checked against: every
// write to a table moves that table's number, reads and other tables move
// nothing, and a commit through another connection moves `others`.
#include <functional>
#include <string>
#include <vector>

#include "store/store_test_support.h"

namespace korvel::store {
namespace {

Entry entry_at(std::string path) {
  return Entry{.path = std::move(path), .node_id = 7, .version_id = 70, .size = 3, .mtime = 11,
               .sha256 = Sha256Digest::from_hex(std::string(64, 'b')), .kind = "file", .missing = false, .restore = false};
}

RemoteNode node(int64_t id) {
  return RemoteNode{.id = id, .parent_id = std::nullopt, .kind = "folder", .name = "n" + std::to_string(id),
                    .version_id = std::nullopt, .sha256 = std::nullopt, .size = 0, .deleted = false};
}

enum class Moves { Nothing, Remote, Entries, Both };

struct Case {
  const char* what;
  std::function<void(Database&)> act;
  Moves moves;
};

TEST_F(StoreTest, EveryWriteMovesTheNumberOfItsTableAndNothingElseDoes) {
  // Rows for the writes below to find.
  db_->put_entry(entry_at("a"));
  db_->put_entry(entry_at("a/b"));
  db_->save_remote_page({node(1)}, 1);
  const std::vector<Case> cases = {
      {"put_entry", [](Database& db) { db.put_entry(entry_at("c")); }, Moves::Entries},
      {"delete_entry", [](Database& db) { db.delete_entry("c"); }, Moves::Entries},
      {"move_entry", [](Database& db) { db.move_entry("a/b", "a/d"); }, Moves::Entries},
      {"move_entry_subtree", [](Database& db) { db.move_entry_subtree("a", "e"); }, Moves::Entries},
      {"move_folder_entries", [](Database& db) { db.move_folder_entries("a", "f"); }, Moves::Entries},
      {"mark_entries", [](Database& db) { db.mark_entries("f", true, false); }, Moves::Entries},
      {"mark_entries, a list", [](Database& db) { db.mark_entries(std::vector<std::string>{"f"}, false, true); },
       Moves::Entries},
      {"save_remote_page", [](Database& db) { db.save_remote_page({node(2)}, 2); }, Moves::Remote},
      {"reset_remote_tree", [](Database& db) { db.reset_remote_tree(); }, Moves::Remote},
      {"reset_sync", [](Database& db) { db.reset_sync(); }, Moves::Both},
      {"a page without nodes", [](Database& db) { db.save_remote_page({}, 3); }, Moves::Nothing},
      {"set_setting", [](Database& db) { db.set_setting("folder", "/x"); }, Moves::Nothing},
      {"the reads", [](Database& db) {
         (void)db.load_entries();
         (void)db.load_entries_by_path();
         (void)db.load_missing_entries();
         (void)db.load_remote_tree();
         (void)db.get_cursor();
       }, Moves::Nothing},
      {"a backup source", [](Database& db) { (void)db.add_backup_source("/src", "src", "folder", 24); },
       Moves::Nothing},
  };
  for (const Case& c : cases) {
    const Database::Versions before = db_->versions();
    c.act(*db_);
    const Database::Versions after = db_->versions();
    const bool remote = c.moves == Moves::Remote || c.moves == Moves::Both;
    const bool entries = c.moves == Moves::Entries || c.moves == Moves::Both;
    EXPECT_EQ(after.remote != before.remote, remote) << c.what;
    EXPECT_EQ(after.entries != before.entries, entries) << c.what;
    EXPECT_EQ(after.others, before.others) << c.what;
  }
}

TEST_F(StoreTest, ACommitThroughAnotherConnectionMovesOthers) {
  const Database::Versions before = db_->versions();
  EXPECT_EQ(db_->versions(), before);
  RawConnection raw(file_);
  raw.exec("UPDATE entries SET missing = 1");  // no rows: still a commit
  raw.exec("INSERT INTO entries (path, node_id, kind, size, mtime) VALUES ('x', 1, 'file', 0, 0)");
  const Database::Versions after = db_->versions();
  EXPECT_NE(after.others, before.others);
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_EQ(db_->versions(), after);
}

}  // namespace
}  // namespace korvel::store
