// The computer-backup tables (`backup_sources`, `backup_files`), used on the
// personal database only.
#include <string_view>

#include "store/sqlite.h"
#include "store/store.h"

namespace korvel::store {
namespace {

// The new row takes the table's own values for the columns not named here; the tests read them
// back as state 'waiting' and an empty message, with no remote_id, last_run or last_ok.
constexpr std::string_view kAddSource =
    "INSERT INTO backup_sources (path, name, kind, every_hours) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDeleteSourceFiles = "DELETE FROM backup_files WHERE source_id = ?1";
constexpr std::string_view kDeleteSource = "DELETE FROM backup_sources WHERE id = ?1";
constexpr std::string_view kSetEvery = "UPDATE backup_sources SET every_hours = ?2 WHERE id = ?1";
constexpr std::string_view kSetRemote = "UPDATE backup_sources SET remote_id = ?2 WHERE id = ?1";
constexpr std::string_view kLoadSources =
    "SELECT id, path, name, kind, every_hours, remote_id, last_run, last_ok, state, message\n"
    "FROM backup_sources ORDER BY id";
// Both read every row of a source, so they scan the table in its stored
// order ("+source_id" keeps SQLite off the key index): rows are written in
// whatever order files are copied, and fetching each one through the index
// jumps across the whole file, about ten times slower at 100,000 rows than
// one pass over the table, even with a few other sources in it.
constexpr std::string_view kTotals =
    "SELECT COUNT(*) FILTER (WHERE gone = 0), COALESCE(SUM(size) FILTER (WHERE gone = 0), 0), "
    "COUNT(*) FILTER (WHERE gone = 1)\n"
    "FROM backup_files WHERE +source_id = ?1";
constexpr std::string_view kLoadFiles =
    "SELECT path, size, mtime, sha256, gone FROM backup_files WHERE +source_id = ?1";
// The upsert keys on (source_id, path): the same relative path under two sources is two rows, and
// putting a path again overwrites all four values, so a file once marked gone comes back as
// present when put with gone false.
constexpr std::string_view kPutFile =
    "INSERT INTO backup_files (source_id, path, size, mtime, sha256, gone) VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(source_id, path) DO UPDATE SET size = ?3, mtime = ?4, sha256 = ?5, gone = ?6";
// Paths that have no row for the source match nothing and pass without error, so callers may send
// paths that were never copied.
constexpr std::string_view kMarkGone = "UPDATE backup_files SET gone = 1 WHERE source_id = ?1 AND path = ?2";
// A run's start clears the previous message, so a finished run's text does not show while the next
// one runs.
constexpr std::string_view kStartRun =
    "UPDATE backup_sources SET last_run = ?2, state = 'running', message = '' WHERE id = ?1";
// COALESCE keeps the earlier last_ok when ?2 is NULL: finishing with 1100 and later with no time
// leaves last_ok at 1100 while state and message still change.
constexpr std::string_view kFinishRun =
    "UPDATE backup_sources SET last_ok = COALESCE(?2, last_ok), state = ?3, message = ?4 WHERE id = ?1";

}  // namespace

int64_t Database::add_backup_source(const std::string& path, const std::string& name, const std::string& kind,
                                    int64_t every_hours) {
  std::lock_guard lock(mu_);
  CheckedQuery(*connection_, kAddSource, "добавление папки в копию")
      .bind(1, path)
      .bind(2, name)
      .bind(3, kind)
      .bind(4, every_hours)
      .run();
  // The row id is read under the same lock as the insert, so no other insert through this Database
  // can come between the two and change it.
  return sqlite3_last_insert_rowid(connection_->db.get());
}

void Database::remove_backup_source(int64_t id) {
  std::lock_guard lock(mu_);
  // The source's file rows are deleted before the source itself; neither this nor set_backup_every
  // checks fenced_out_locked(), unlike the other writers here.
  CheckedQuery(*connection_, kDeleteSourceFiles, "удаление списка файлов копии").bind(1, id).run();
  CheckedQuery(*connection_, kDeleteSource, "удаление папки из копии").bind(1, id).run();
}

void Database::set_backup_every(int64_t id, int64_t hours) {
  std::lock_guard lock(mu_);
  CheckedQuery(*connection_, kSetEvery, "расписание копии").bind(1, id).bind(2, hours).run();
}

void Database::set_backup_remote(int64_t id, int64_t remote_id) {
  std::lock_guard lock(mu_);
  // With fenced_out_locked() true the call returns without writing and without telling the caller.
  if (fenced_out_locked()) return;
  CheckedQuery(*connection_, kSetRemote, "папка копии").bind(1, id).bind(2, remote_id).run();
}

std::vector<BackupSource> Database::load_backup_sources() {
  std::lock_guard lock(mu_);
  // Rows come in id order, which is also the order of adding since ids rise with each add; columns
  // that may be NULL are read as optionals.
  return CheckedQuery(*connection_, kLoadSources, kUnexpectedError).collect([](const Query& row) {
    return BackupSource{
        .id = row.integer(0),
        .path = row.text(1),
        .name = row.text(2),
        .kind = row.text(3),
        .every_hours = row.integer(4),
        .remote_id = row.optional_integer(5),
        .last_run = row.optional_integer(6),
        .last_ok = row.optional_integer(7),
        .state = row.text(8),
        .message = row.text(9),
    };
  });
}

BackupTotals Database::backup_totals(int64_t source_id) {
  std::lock_guard lock(mu_);
  Query query(*connection_, kTotals);
  // Any failure to prepare, bind or step yields an all-zero BackupTotals instead of an error. An
  // aggregate without GROUP BY returns one row even for an unknown source, and COALESCE turns its
  // NULL sum into 0, so such an id also gives zeros.
  if (!query.prepared() || !query.bind(1, source_id) || query.step() != Query::Step::Row) return {};
  return BackupTotals{.files = query.integer(0), .bytes = query.integer(1), .gone = query.integer(2)};
}

std::vector<BackupFile> Database::load_backup_files(int64_t source_id) {
  std::lock_guard lock(mu_);
  return CheckedQuery(*connection_, kLoadFiles, kUnexpectedError).bind(1, source_id).collect([](const Query& row) {
    return BackupFile{
        .path = row.text(0),
        .size = row.integer(1),
        .mtime = row.integer(2),
        .sha256 = row.text(3),
        .gone = row.flag(4),
    };
  });
}

// One file goes through the batch path, taking the same fence check and transaction.
void Database::put_backup_file(int64_t source_id, const BackupFile& file) { put_backup_files(source_id, {file}); }

void Database::put_backup_files(int64_t source_id, const std::vector<BackupFile>& files) {
  std::lock_guard lock(mu_);
  // An empty batch returns before kBegin, so no empty transaction is opened.
  if (fenced_out_locked() || files.empty()) return;
  Connection& c = *connection_;
  // Every upsert sits between kBegin and kCommit, so the batch is written together instead of row
  // by row.
  CheckedQuery(c, kBegin, "транзакция").run();
  for (const BackupFile& file : files) {
    CheckedQuery(c, kPutFile, "запись файла копии")
        .bind(1, source_id)
        .bind(2, file.path)
        .bind(3, file.size)
        .bind(4, file.mtime)
        .bind(5, file.sha256)
        .bind(6, file.gone)
        .run();
  }
  CheckedQuery(c, kCommit, "сохранение файлов копии").run();
}

void Database::mark_backup_files_gone(int64_t source_id, const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  Connection& c = *connection_;
  // Unlike put_backup_files there is no empty check, so an empty list still runs kBegin and
  // kCommit with nothing between them.
  CheckedQuery(c, kBegin, "транзакция").run();
  for (const std::string& path : paths) {
    CheckedQuery(c, kMarkGone, "отметка удалённого").bind(1, source_id).bind(2, path).run();
  }
  CheckedQuery(c, kCommit, "сохранение отметок").run();
}

void Database::start_backup_run(int64_t id, int64_t now_seconds) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  CheckedQuery(*connection_, kStartRun, "начало копии").bind(1, id).bind(2, now_seconds).run();
}

void Database::finish_backup_run(int64_t id, std::optional<int64_t> ok_time, const std::string& state,
                                 const std::string& message) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  CheckedQuery(*connection_, kFinishRun, "итог копии")
      .bind(1, id)
      .bind(2, ok_time)
      .bind(3, state)
      .bind(4, message)
      .run();
}

}  // namespace korvel::store
