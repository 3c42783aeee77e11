/*
 * Exercises the backup tables through the StoreTest fixture's database: adding and listing
 * sources, per-source upserts and their totals, the bookkeeping of a run, removing a source, and
 * how folder and account resets treat the backup rows and the write fences. Two helpers build
 * comparable values: backup_file derives every field from the path and size, and sorted puts files
 * in path order, since load_backup_files returns rows in stored order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store/store_test_support.h"

namespace korvel::store {
namespace {

// mtime is size times 1000 and the digest a fixed 64-character string, so two calls with the same
// arguments compare equal and a changed size alone tells two rows apart.
BackupFile backup_file(std::string path, int64_t size) {
  return BackupFile{.path = std::move(path), .size = size, .mtime = size * 1000, .sha256 = std::string(64, 'd')};
}

std::vector<BackupFile> sorted(std::vector<BackupFile> files) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

TEST_F(StoreTest, BackupSourcesAreAddedWithDefaultsAndListedInIdOrder) {
  const int64_t documents = db_->add_backup_source("/home/ann/Документы", "Документы", "documents", 24);
  const int64_t base = db_->add_backup_source("/srv/1c/Бухгалтерия", "Бухгалтерия", "1c", 24);
  // Ids rise with each add, which is what lets the expected list below put documents first.
  EXPECT_GT(base, documents);

  db_->set_backup_every(documents, 6);
  db_->set_backup_remote(base, 900);

  // No call here sets state or message, so 'waiting' and the empty message are the values a new
  // source starts with; documents has no remote_id because only base got one.
  EXPECT_EQ(db_->load_backup_sources(),
            (std::vector<BackupSource>{
                {.id = documents,
                 .path = "/home/ann/Документы",
                 .name = "Документы",
                 .kind = "documents",
                 .every_hours = 6,
                 .state = "waiting",
                 .message = ""},
                {.id = base,
                 .path = "/srv/1c/Бухгалтерия",
                 .name = "Бухгалтерия",
                 .kind = "1c",
                 .every_hours = 24,
                 .remote_id = 900,
                 .state = "waiting",
                 .message = ""},
            }));
}

TEST_F(StoreTest, BackupFilesAreUpsertedPerSourceAndTotalled) {
  const int64_t one = db_->add_backup_source("/one", "one", "folder", 24);
  const int64_t two = db_->add_backup_source("/two", "two", "folder", 24);
  db_->put_backup_file(one, backup_file("a.txt", 10));
  db_->put_backup_file(one, backup_file("b.txt", 20));
  db_->put_backup_file(one, backup_file("c.txt", 40));
  db_->put_backup_file(two, backup_file("a.txt", 1000));
  BackupFile changed = backup_file("a.txt", 15);
  changed.sha256 = std::string(64, 'e');
  db_->put_backup_file(one, changed);

  // never-copied.txt has no row and changes nothing, and the empty list that follows is a no-op.
  db_->mark_backup_files_gone(one, {"c.txt", "never-copied.txt"});
  db_->mark_backup_files_gone(one, {});

  BackupFile gone = backup_file("c.txt", 40);
  gone.gone = true;
  EXPECT_EQ(sorted(db_->load_backup_files(one)), (std::vector<BackupFile>{changed, backup_file("b.txt", 20), gone}));
  EXPECT_EQ(db_->load_backup_files(two), std::vector<BackupFile>{backup_file("a.txt", 1000)});
  // Trace: a.txt was rewritten to 15 bytes, b.txt holds 20 and c.txt is gone, so files 2, bytes 15
  // + 20 = 35, gone 1; source two is untouched by all of it, and an unknown source gives all
  // zeros.
  EXPECT_EQ(db_->backup_totals(one), (BackupTotals{.files = 2, .bytes = 35, .gone = 1}));
  EXPECT_EQ(db_->backup_totals(two), (BackupTotals{.files = 1, .bytes = 1000, .gone = 0}));
  EXPECT_EQ(db_->backup_totals(12345), BackupTotals{});

  // A file that comes back is copied again and counts as present.
  db_->put_backup_file(one, backup_file("c.txt", 41));
  // c.txt is put again with gone false and 41 bytes, so it counts once more: files 3, bytes 15 +
  // 20 + 41 = 76, gone 0.
  EXPECT_EQ(db_->backup_totals(one), (BackupTotals{.files = 3, .bytes = 76, .gone = 0}));
}

TEST_F(StoreTest, BackupRunRecordsStartAndKeepsLastOkWithoutSuccess) {
  const int64_t id = db_->add_backup_source("/one", "one", "folder", 24);
  db_->start_backup_run(id, 1000);
  BackupSource source = db_->load_backup_sources().at(0);
  EXPECT_EQ(source.last_run, 1000);
  EXPECT_EQ(source.state, "running");
  EXPECT_EQ(source.last_ok, std::nullopt);

  db_->finish_backup_run(id, 1100, "ok", "Готово");
  db_->start_backup_run(id, 2000);
  // The new run's start cleared the earlier "Готово".
  EXPECT_EQ(db_->load_backup_sources().at(0).message, "");
  db_->finish_backup_run(id, std::nullopt, "offline", "Нет связи с сервером");

  source = db_->load_backup_sources().at(0);
  EXPECT_EQ(source.last_run, 2000);
  // The failed run passed no time, so last_ok keeps the 1100 of the earlier success.
  EXPECT_EQ(source.last_ok, 1100);
  EXPECT_EQ(source.state, "offline");
  EXPECT_EQ(source.message, "Нет связи с сервером");
}

TEST_F(StoreTest, RemovingABackupSourceDeletesItsFilesOnly) {
  const int64_t one = db_->add_backup_source("/one", "one", "folder", 24);
  const int64_t two = db_->add_backup_source("/two", "two", "folder", 24);
  db_->put_backup_file(one, backup_file("a.txt", 10));
  db_->put_backup_file(two, backup_file("a.txt", 20));

  db_->remove_backup_source(one);

  ASSERT_EQ(db_->load_backup_sources().size(), 1u);
  EXPECT_EQ(db_->load_backup_sources().at(0).id, two);
  RawConnection raw(file_);
  // A raw count on the database file shows no rows left under the removed id, checked apart from
  // the store's own readers.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM backup_files WHERE source_id = " + std::to_string(one)), "0");
  EXPECT_EQ(db_->load_backup_files(two), std::vector<BackupFile>{backup_file("a.txt", 20)});
}

// A new sync folder and a sign-out forget the sync state, never the backup's
// file lists: they belong to the device and the account, and losing them
// sends every file of every source again.
TEST_F(StoreTest, AFolderResetForgetsTheSyncStateAndKeepsTheBackupWhole) {
  db_->save_remote_page({RemoteNode{.id = 1, .kind = "folder", .name = "A"}}, 77);
  db_->put_entry(Entry{.path = "A", .node_id = 1, .kind = "folder"});
  const int64_t id = db_->add_backup_source("/home/ann/Документы", "Документы", "folder", 1);
  db_->set_backup_remote(id, 500);
  db_->start_backup_run(id, 1000);
  db_->finish_backup_run(id, 1001, "ok", "");
  db_->put_backup_file(id, backup_file("a.txt", 10));
  // The sources are saved before the reset so the whole rows, remote_id and run times included,
  // can be compared after it.
  const std::vector<BackupSource> sources = db_->load_backup_sources();

  db_->reset_folder_sync();

  EXPECT_TRUE(db_->load_remote_tree().empty());
  EXPECT_TRUE(db_->load_entries().empty());
  EXPECT_EQ(db_->get_setting("cursor"), std::nullopt);
  EXPECT_EQ(db_->load_backup_files(id), std::vector<BackupFile>{backup_file("a.txt", 10)});
  EXPECT_EQ(db_->load_backup_sources(), sources);
}

// The backup thread's fence (scope Account) holds through a folder reset
// made elsewhere and breaks with another account's reset; the engine's
// (scope Sync) breaks with either.
TEST_F(StoreTest, AFolderResetBreaksSyncFencesOnlyAndAnAccountResetBreaksBoth) {
  const int64_t id = db_->add_backup_source("/one", "one", "folder", 1);
  WriteFence backup(*db_, WriteFence::Scope::Account);
  // The reset runs on another thread and is joined before the check, so it has finished and was
  // made outside the thread that holds the fence.
  std::thread([&] { db_->reset_folder_sync(); }).join();
  EXPECT_FALSE(backup.broken());
  db_->put_backup_file(id, backup_file("kept.txt", 1));
  EXPECT_EQ(db_->load_backup_files(id).size(), 1u) << "the backup's writes go on";
  {
    // The inner scope ends the sync fence before the account reset, so only the backup fence is
    // examined after it.
    WriteFence sync(*db_);
    std::thread([&] { db_->reset_folder_sync(); }).join();
    EXPECT_TRUE(sync.broken());
  }
  std::thread([&] { db_->reset_sync(); }).join();
  EXPECT_TRUE(backup.broken());
  db_->put_backup_file(id, backup_file("stale.txt", 1));
  // An empty list shows both that stale.txt was not written through the broken fence and that
  // kept.txt did not outlast the account reset.
  EXPECT_TRUE(db_->load_backup_files(id).empty());
}

}  // namespace
}  // namespace korvel::store
