// A failed store operation ends the process with its label. The tests break
// the file behind the store by dropping a table through a second connection,
// so the store's next statement on it fails with "no such table".
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/store.h"
#include "store/store_test_support.h"

namespace korvel::store {
namespace {

struct FatalCase {
  const char* name;
  const char* dropped_table;
  std::function<void(Database&)> operation;
  const char* label;
};

// Runs `operation` once on a healthy database (so its statements are prepared
// and cached), drops the table, then runs it again, which must not return.
void run_against_dropped_table(const std::filesystem::path& file, const FatalCase& c) {
  auto opened = Database::open(file);
  if (!opened.ok()) return;
  c.operation(**opened);
  RawConnection(file).exec(std::string("DROP TABLE ") + c.dropped_table);
  c.operation(**opened);
}

class StoreDeathTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The child of each death test opens its own connection.
    db_.reset();
  }
};

TEST_F(StoreDeathTest, FailedOperationEndsTheProcessWithItsLabel) {
  const RemoteNode node{.id = 1, .kind = "folder", .name = "A"};
  const FatalCase cases[] = {
      {"set_setting", "config", [](Database& db) { db.set_setting("server", "x"); }, "запись настройки"},
      {"clear_folder_setting", "config", [](Database& db) { db.clear_folder_setting(); }, "удаление настройки"},
      {"put_entry", "entries",
       [](Database& db) { db.put_entry(Entry{.path = "a", .node_id = 1, .kind = "file"}); },
       "запись состояния файла"},
      {"move_folder_entries", "entries", [](Database& db) { db.move_folder_entries("a", "b"); }, "перенос записи"},
      {"mark_entries", "entries", [](Database& db) { db.mark_entries("a", true, false); }, "отметка записи"},
      {"save_remote_page node", "remote", [&node](Database& db) { db.save_remote_page({node}, 1); },
       "запись дерева диска"},
      {"save_remote_page cursor", "config", [](Database& db) { db.save_remote_page({}, 1); }, "запись курсора"},
      {"reset_sync", "backup_files", [](Database& db) { db.reset_sync(); }, "сброс синхронизации"},
      {"reset_remote_tree", "remote", [](Database& db) { db.reset_remote_tree(); }, "сброс дерева диска"},
      {"load_entries", "entries", [](Database& db) { db.load_entries(); }, "ошибка базы данных"},
      {"load_backup_sources", "backup_sources", [](Database& db) { db.load_backup_sources(); },
       "ошибка базы данных"},
      {"remove_backup_source", "backup_files", [](Database& db) { db.remove_backup_source(1); },
       "удаление списка файлов копии"},
      {"mark_backup_files_gone", "backup_files",
       [](Database& db) { db.mark_backup_files_gone(1, {"a"}); }, "отметка удалённого"},
      {"finish_backup_run", "backup_sources",
       [](Database& db) { db.finish_backup_run(1, std::nullopt, "ok", ""); }, "итог копии"},
  };
  int index = 0;
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir_ / ("case" + std::to_string(index++) + ".db");
    EXPECT_EXIT(run_against_dropped_table(file, c), ::testing::ExitedWithCode(1),
                std::string("^") + c.label + ": no such table: " + c.dropped_table + "\n$");
  }
}

// A transaction that the process abandons half-way leaves nothing behind.
TEST_F(StoreDeathTest, PageAbandonedBeforeCommitIsNotStored) {
  {
    auto opened = Database::open(file_);
    ASSERT_TRUE(opened.ok());
    (*opened)->save_remote_page({RemoteNode{.id = 1, .kind = "folder", .name = "A"}}, 1);
  }
  EXPECT_EXIT(
      {
        auto opened = Database::open(file_);
        if (opened.ok()) {
          RawConnection(file_).exec("CREATE TRIGGER refuse BEFORE INSERT ON config BEGIN SELECT RAISE(FAIL, 'refused'); END;"
                                    "DELETE FROM config");
          (*opened)->save_remote_page({RemoteNode{.id = 2, .kind = "folder", .name = "B"}}, 2);
        }
      },
      ::testing::ExitedWithCode(1), "^запись курсора: refused\n$");

  auto reopened = Database::open(file_);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->load_remote_tree(), (std::vector<RemoteNode>{{.id = 1, .kind = "folder", .name = "A"}}));
}

// A reset that fails half-way must not leave the mirror emptied while the
// cursor survives: the next feed would resume from the old position.
TEST_F(StoreDeathTest, ResetAbandonedHalfWayKeepsTreeAndCursor) {
  const RemoteNode node{.id = 1, .kind = "folder", .name = "A"};
  {
    auto opened = Database::open(file_);
    ASSERT_TRUE(opened.ok());
    (*opened)->save_remote_page({node}, 9);
  }
  RawConnection(file_).exec("CREATE TRIGGER keep BEFORE DELETE ON config BEGIN SELECT RAISE(FAIL, 'refused'); END");
  EXPECT_EXIT(
      {
        auto opened = Database::open(file_);
        if (opened.ok()) (*opened)->reset_remote_tree();
      },
      ::testing::ExitedWithCode(1), "^сброс дерева диска: refused\n$");
  EXPECT_EXIT(
      {
        auto opened = Database::open(file_);
        if (opened.ok()) (*opened)->reset_sync();
      },
      ::testing::ExitedWithCode(1), "^сброс синхронизации: refused\n$");

  auto reopened = Database::open(file_);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->load_remote_tree(), std::vector<RemoteNode>{node});
  EXPECT_EQ((*reopened)->get_cursor(), 9);
}

}  // namespace
}  // namespace korvel::store
