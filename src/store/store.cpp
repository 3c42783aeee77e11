// Opening a database, the settings and the sync tables (`remote`, `entries`).
// The backup tables are in backup_tables.cpp.
#include <charconv>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "store/entry_statements.h"
#include "store/landing_table.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace korvel::store {
namespace {

// A connection waits up to five seconds for a lock held by another connection before a statement
// fails as busy, which then ends the process through die.
constexpr int kBusyTimeoutMs = 5000;

// Applied on every open; a table that exists already stays as it is. In WAL
// mode, synchronous NORMAL flushes at checkpoints, not at every commit: the
// database stays consistent through a power cut, which may take back only
// the last commits (a file then looks not yet synced and is adopted again).
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS remote (id INTEGER PRIMARY KEY, parent_id INTEGER, kind TEXT NOT NULL,"
    " name TEXT NOT NULL, version_id INTEGER, sha256 TEXT, size INTEGER NOT NULL, deleted INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS entries (path TEXT PRIMARY KEY, node_id INTEGER NOT NULL, kind TEXT NOT NULL,"
    " version_id INTEGER, sha256 TEXT, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
    " missing INTEGER NOT NULL DEFAULT 0, restore INTEGER NOT NULL DEFAULT 0);\n"
    // Every cycle lists the held deletions; without this index that read
    // walks every record of a large tree.
    "CREATE INDEX IF NOT EXISTS entries_missing ON entries (path) WHERE missing <> 0;\n"
    "CREATE TABLE IF NOT EXISTS backup_sources (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,"
    " name TEXT NOT NULL, kind TEXT NOT NULL, every_hours INTEGER NOT NULL, remote_id INTEGER,"
    " last_run INTEGER, last_ok INTEGER, state TEXT NOT NULL DEFAULT 'waiting', message TEXT NOT NULL DEFAULT '');\n"
    "CREATE TABLE IF NOT EXISTS backup_files (source_id INTEGER NOT NULL, path TEXT NOT NULL,"
    " size INTEGER NOT NULL, mtime INTEGER NOT NULL, sha256 TEXT NOT NULL, gone INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (source_id, path));\n"
    // Older builds open a file with this table and leave it alone.
    "CREATE TABLE IF NOT EXISTS recent (id INTEGER PRIMARY KEY, time INTEGER NOT NULL, path TEXT NOT NULL,"
    " action TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS landing_intents (path TEXT PRIMARY KEY, node_id INTEGER NOT NULL,"
    " version_id INTEGER, sha256 TEXT NOT NULL, size INTEGER NOT NULL);\n";

constexpr std::string_view kGetSetting = "SELECT value FROM config WHERE key = ?1";
constexpr std::string_view kSetSetting =
    "INSERT INTO config (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2";
constexpr std::string_view kDeleteSetting = "DELETE FROM config WHERE key = ?1";

// Clears the mirror of the drive, the entries, the events, the landing intents and the cursor,
// leaving other settings, so get_cursor then reads 0 and the feed starts over.
constexpr const char* kResetFolderSync =
    "DELETE FROM remote; DELETE FROM entries; DELETE FROM recent; DELETE FROM landing_intents;"
    " DELETE FROM config WHERE key = 'cursor';";
// Forgets the uploaded file records and each source's remote link and run state, while the sources
// themselves stay listed.
constexpr const char* kResetBackup =
    "DELETE FROM backup_files; UPDATE backup_sources SET remote_id = NULL, last_run = NULL, last_ok = NULL,\n"
    "state = 'waiting', message = '';";
// Settings that belong to the account rather than the device: the drive
// folders left out of this computer.
constexpr const char* kResetAccountSettings = "DELETE FROM config WHERE key = 'left_out_folders';";
// Drops only the mirror and its cursor; the entries stay as they were.
constexpr const char* kResetRemoteTree = "DELETE FROM remote; DELETE FROM config WHERE key = 'cursor';";

// Updating every column keeps one row per server node id. Deleted nodes stay as rows with deleted
// set, and kLoadRemoteTree leaves them out.
constexpr std::string_view kPutRemote =
    "INSERT INTO remote (id, parent_id, kind, name, version_id, sha256, size, deleted)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "ON CONFLICT(id) DO UPDATE SET parent_id = ?2, kind = ?3, name = ?4, version_id = ?5,\n"
    "sha256 = ?6, size = ?7, deleted = ?8";
constexpr std::string_view kPutCursor =
    "INSERT INTO config (key, value) VALUES ('cursor', ?1) ON CONFLICT(key) DO UPDATE SET value = ?1";
constexpr std::string_view kLoadRemoteTree =
    "SELECT id, parent_id, kind, name, version_id, sha256, size FROM remote WHERE deleted = 0";

// entry_of reads columns by position, so both selects must keep this column order.
constexpr std::string_view kLoadEntries =
    "SELECT path, node_id, kind, version_id, sha256, size, mtime, missing, restore FROM entries";
constexpr std::string_view kLoadMissingEntries =
    "SELECT path, node_id, kind, version_id, sha256, size, mtime, missing, restore FROM entries WHERE missing <> 0";
constexpr std::string_view kPutEntry =
    "INSERT INTO entries (path, node_id, kind, version_id, sha256, size, mtime, missing, restore)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
    "ON CONFLICT(path) DO UPDATE SET node_id = ?2, kind = ?3, version_id = ?4, sha256 = ?5,\n"
    "size = ?6, mtime = ?7, missing = ?8, restore = ?9";
constexpr std::string_view kDeleteEntry = "DELETE FROM entries WHERE path = ?1";
constexpr std::string_view kMoveEntry = "UPDATE entries SET path = ?2 WHERE path = ?1";
// ?1 is the old prefix with its slash, ?2 the new prefix and ?3 the position just past the old
// prefix in characters. Moving "a" to "b": "a/x.txt" starts with "a/", substr(path, 3) is "x.txt",
// and the row becomes "b/x.txt".
constexpr std::string_view kMoveEntrySubtree =
    "UPDATE entries SET path = ?2 || substr(path, ?3) WHERE substr(path, 1, length(?1)) = ?1";

// SQLite changes this value when another connection commits to the file, not when this connection
// commits.
constexpr std::string_view kDataVersion = "PRAGMA data_version";

constexpr std::string_view kCursorKey = "cursor";
constexpr std::string_view kFolderKey = "folder";

// Characters (code points) of UTF-8 text, counted as SQLite's length() and
// substr() count them: every byte that does not continue a sequence.
int64_t character_count(std::string_view text) {
  int64_t count = 0;
  for (char byte : text) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// A signed 64-bit decimal with an optional leading sign and nothing else.
int64_t parse_cursor(std::string_view text) {
  // std::from_chars takes a leading '-' but not '+', so a '+' is stripped here. "+-5" would then
  // parse as -5, and a lone "+" would leave nothing, so both are rejected.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return 0;
  }
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Overflow, empty text or any trailing byte gives 0, the same as having no cursor at all.
  if (error != std::errc() || stop != end) return 0;
  return value;
}

// Renames only the row at exactly old_path. If a row already holds new_path, the primary key makes
// the update fail and run ends the process.
void move_entry_locked(Database::Connection& c, const std::string& old_path, const std::string& new_path) {
  CheckedQuery(c, kMoveEntry, "перенос записи").bind(1, old_path).bind(2, new_path).run();
}

void move_entry_subtree_locked(Database::Connection& c, const std::string& old_path, const std::string& new_path) {
  // The slash on both prefixes keeps a move of "a" from also touching "ab/x".
  const std::string old_prefix = old_path + "/";
  const std::string new_prefix = new_path + "/";
  CheckedQuery(c, kMoveEntrySubtree, "перенос вложенных записей")
      .bind(1, old_prefix)
      .bind(2, new_prefix)
      .bind(3, character_count(old_prefix) + 1)
      .run();
}

// '0' is the character right after '/', so path + "/" and path + "0" bound the range of text that
// begins with path + "/".
void mark_entries_locked(Database::Connection& c, const std::string& path, bool missing, bool restore) {
  CheckedQuery(c, kMarkEntries, "отметка записи")
      .bind(1, path)
      .bind(2, missing)
      .bind(3, restore)
      .bind(4, path + "/")
      .bind(5, path + "0")
      .run();
}

// The kind is stored as its name text and the digest as hex, the forms entry_of reads back.
void put_entry_locked(Database::Connection& c, const Entry& entry) {
  CheckedQuery(c, kPutEntry, "запись состояния файла")
      .bind(1, entry.path)
      .bind(2, entry.node_id)
      .bind(3, entry.kind.name())
      .bind(4, entry.version_id)
      .bind(5, hex_of(entry.sha256))
      .bind(6, entry.size)
      .bind(7, entry.mtime)
      .bind(8, entry.missing)
      .bind(9, entry.restore)
      .run();
}

void delete_entry_locked(Database::Connection& c, const std::string& path) {
  CheckedQuery(c, kDeleteEntry, "удаление состояния").bind(1, path).run();
}

// The fences the current thread holds: each database with what breaks the
// fence and the count of those resets seen when it was raised. Fences nest,
// the latest last.
struct HeldFence {
  // The database the fence guards, compared by address.
  const Database* db;
  // Which resets break the fence: Account counts only account-wide resets, any other scope counts
  // every reset.
  WriteFence::Scope scope;
  // The reset count of that scope when the fence was raised or last brought up to date.
  uint64_t seen;
};
// Per thread, so a fence only affects writes made by the thread that raised it.
thread_local std::vector<HeldFence> t_fences;

}  // namespace

Database::Database(OpenKey, std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

// resets_ grows on every reset and account_resets_ only on account-wide ones. A Sync fence
// therefore breaks on either kind, an Account fence only on a reset that reaches the account.
uint64_t Database::resets_locked(WriteFence::Scope scope) const {
  return scope == WriteFence::Scope::Account ? account_resets_ : resets_;
}

// True when any of this thread's fences on this database saw a count that has since moved. Every
// write checks this first and, when it is true, returns without writing anything.
bool Database::fenced_out_locked() const {
  for (const HeldFence& fence : t_fences) {
    if (fence.db == this && fence.seen != resets_locked(fence.scope)) return true;
  }
  return false;
}

// Runs after the reset has committed, still under the lock.
void Database::count_reset_locked(WriteFence::Scope reaches) {
  ++resets_;
  if (reaches == WriteFence::Scope::Account) ++account_resets_;
  // The thread's own reset keeps its fences whole.
  for (HeldFence& fence : t_fences) {
    if (fence.db == this) fence.seen = resets_locked(fence.scope);
  }
}

WriteFence::WriteFence(Database& db, Scope scope) : db_(db) {
  std::lock_guard lock(db_.mu_);
  // The count is read under the lock, so a reset either comes before the fence, which then does
  // not break, or after it, which breaks it.
  t_fences.push_back({&db_, scope, db_.resets_locked(scope)});
}

// Takes the count from an existing Mark rather than reading it now, so a reset that came after the
// Mark was taken breaks this fence as well.
WriteFence::WriteFence(Database& db, Mark joined) : db_(db) { t_fences.push_back({&db_, joined.scope, joined.resets}); }

// Returns the earliest fence this thread holds on db, since the scan runs from the front.
std::optional<WriteFence::Mark> WriteFence::held(const Database& db) {
  for (const HeldFence& fence : t_fences) {
    if (fence.db == &db) return Mark{fence.seen, fence.scope};
  }
  return std::nullopt;
}

WriteFence::~WriteFence() {
  // Removes this database's latest fence, matching the nesting. std::next(it).base() is the
  // forward iterator to the element that the reverse iterator it points at.
  for (auto it = t_fences.rbegin(); it != t_fences.rend(); ++it) {
    if (it->db == &db_) {
      t_fences.erase(std::next(it).base());
      return;
    }
  }
}

// Lets a caller find out before starting work that its writes would now be dropped.
bool WriteFence::broken() {
  std::lock_guard lock(db_.mu_);
  return db_.fenced_out_locked();
}

Database::~Database() = default;

Result<std::unique_ptr<Database>, TextError> Database::open(const std::filesystem::path& file) {
  // SQLite's own connection mutex is off: the Database's lock already
  // serialises every use of the connection.
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_URI also lets the name be given as a "file:" URI.
  const int opened = sqlite3_open_v2(file.c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
  // Owns the handle from here on, so a half-opened connection is closed on
  // every failure below.
  ConnectionHandle db(raw);
  auto failure = [&] {
    // Called while db is still alive, so the message comes from this connection before it closes.
    return TextError{"не удалось открыть базу данных " + file.string() + ": " + sqlite3_errmsg(db.get())};
  };
  if (opened != SQLITE_OK) return failure();
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // The schema runs on every open, so a file written without the later tables gains them here.
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return failure();
  return std::make_unique<Database>(OpenKey{}, std::make_unique<Connection>(std::move(db)));
}

std::optional<std::string> Database::get_setting(const std::string& key) {
  std::lock_guard lock(mu_);
  Query query(*connection_, kGetSetting);
  // A missing key, a failed prepare or a failed bind all give nullopt here instead of ending the
  // process.
  if (!query.prepared() || !query.bind(1, key) || query.step() != Query::Step::Row) return std::nullopt;
  return query.text(0);
}

void Database::set_setting(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  CheckedQuery(*connection_, kSetSetting, "запись настройки").bind(1, key).bind(2, value).run();
}

void Database::clear_folder_setting() {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  CheckedQuery(*connection_, kDeleteSetting, "удаление настройки").bind(1, kFolderKey).run();
}

int64_t Database::get_cursor() {
  // A cursor that is absent or does not parse reads as 0.
  const std::optional<std::string> stored = get_setting(std::string(kCursorKey));
  return stored ? parse_cursor(*stored) : 0;
}

// The resets run their statements inside one transaction so that a failure
// half-way (the process then ends) can never leave the mirror emptied while
// the cursor survives: the next feed would then start from the old position
// and the pass would take every file as deleted on the server.
void Database::reset_sync() { reset(WriteFence::Scope::Account); }

void Database::reset_folder_sync() { reset(WriteFence::Scope::Sync); }

// Both counters move so that copies of the mirror or the entries loaded before the reset are seen
// as stale; the fences are counted only after the commit.
void Database::reset(WriteFence::Scope reaches) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  constexpr std::string_view label = "сброс синхронизации";
  CheckedQuery(*connection_, kBegin, label).run();
  run_batch(*connection_, kResetFolderSync, label);
  // An account-wide reset also forgets the backup state and the settings that belong to the
  // account.
  if (reaches == WriteFence::Scope::Account) {
    run_batch(*connection_, kResetBackup, label);
    run_batch(*connection_, kResetAccountSettings, label);
  }
  CheckedQuery(*connection_, kCommit, label).run();
  ++remote_writes_;
  ++entry_writes_;
  count_reset_locked(reaches);
}

void Database::reset_remote_tree() {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  constexpr std::string_view label = "сброс дерева диска";
  CheckedQuery(*connection_, kBegin, label).run();
  run_batch(*connection_, kResetRemoteTree, label);
  CheckedQuery(*connection_, kCommit, label).run();
  ++remote_writes_;
}

// Nodes and cursor commit together, so the stored cursor never runs ahead of the nodes it covers.
// The cursor is kept as decimal text, the form parse_cursor reads back.
void Database::save_remote_page(const std::vector<RemoteNode>& nodes, int64_t cursor) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  Connection& c = *connection_;
  CheckedQuery(c, kBegin, "транзакция").run();
  for (const RemoteNode& node : nodes) {
    // Deleted nodes are written as rows too, with their flag set.
    CheckedQuery(c, kPutRemote, "запись дерева диска")
        .bind(1, node.id)
        .bind(2, node.parent_id)
        .bind(3, node.kind.name())
        .bind(4, node.name)
        .bind(5, node.version_id)
        .bind(6, hex_of(node.sha256))
        .bind(7, node.size)
        .bind(8, node.deleted)
        .run();
  }
  CheckedQuery(c, kPutCursor, "запись курсора").bind(1, std::to_string(cursor)).run();
  CheckedQuery(c, kCommit, "сохранение изменений").run();
  // A page that only moves the cursor leaves the tree as it was.
  if (!nodes.empty()) ++remote_writes_;
}

// remote and entries count this connection's own writes, while others is SQLite's data_version,
// which moves with commits by other connections. A caller compares two Versions to tell whether a
// copy it loaded is still current.
Database::Versions Database::versions() {
  std::lock_guard lock(mu_);
  Query query(*connection_, kDataVersion);
  if (!query.prepared() || query.step() != Query::Step::Row) {
    // Unknown: the numbers move, so no copy read before or after is trusted.
    ++remote_writes_;
    ++entry_writes_;
    return Versions{.remote = remote_writes_, .entries = entry_writes_, .others = -1};
  }
  return Versions{.remote = remote_writes_, .entries = entry_writes_, .others = query.integer(0)};
}

std::vector<RemoteNode> Database::load_remote_tree() {
  std::lock_guard lock(mu_);
  // deleted is always false here because kLoadRemoteTree selects only rows with deleted = 0.
  return CheckedQuery(*connection_, kLoadRemoteTree, kUnexpectedError).collect([](const Query& row) {
    return RemoteNode{
        .id = row.integer(0),
        .parent_id = row.optional_integer(1),
        .kind = row.text(2),
        .name = row.text(3),
        .version_id = row.optional_integer(4),
        .sha256 = digest_of_hex(row.optional_text(5)),
        .size = row.integer(6),
        .deleted = false,
    };
  });
}

namespace {

// Reads by the column positions of kLoadEntries: 0 path, 1 node_id, 2 kind, 3 version_id, 4
// sha256, 5 size, 6 mtime, 7 missing, 8 restore.
Entry entry_of(const Query& row) {
  return Entry{
      .path = row.text(0),
      .node_id = row.integer(1),
      .version_id = row.optional_integer(3),
      .size = row.integer(5),
      .mtime = row.integer(6),
      .sha256 = digest_of_hex(row.optional_text(4)),
      .kind = row.text(2),
      .missing = row.flag(7),
      .restore = row.flag(8),
  };
}

}  // namespace

std::vector<Entry> Database::load_entries() {
  std::lock_guard lock(mu_);
  return CheckedQuery(*connection_, kLoadEntries, kUnexpectedError).collect(entry_of);
}

std::vector<std::pair<CompactString, Entry>> Database::load_entries_by_path() {
  std::lock_guard lock(mu_);
  return CheckedQuery(*connection_, kLoadEntries, kUnexpectedError).collect([](const Query& row) {
    Entry entry = entry_of(row);
    // The key is a copy of the path, taken before the entry is moved into the pair.
    CompactString path = entry.path;
    return std::pair<CompactString, Entry>(std::move(path), std::move(entry));
  });
}

std::vector<Entry> Database::load_missing_entries() {
  std::lock_guard lock(mu_);
  return CheckedQuery(*connection_, kLoadMissingEntries, kUnexpectedError).collect(entry_of);
}

// A single statement with no event and no explicit transaction, so SQLite commits it by itself.
void Database::put_entry(const Entry& entry) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  put_entry_locked(*connection_, entry);
  ++entry_writes_;
}

void Database::put_entry(const Entry& entry, const RecentEvent& event) {
  write_with_event(event, true, [&](Connection& c) { put_entry_locked(c, entry); });
}

// An empty batch returns before taking the lock. Otherwise all the entries, the drops of their
// landing intents and the events commit in one transaction, and the trim runs once after all the
// events. A path given twice ends with its last record.
void Database::put_entries(const std::vector<EntryChange>& changes) {
  if (changes.empty()) return;
  std::vector<RecentEvent> events;
  events.reserve(changes.size());
  for (const EntryChange& change : changes) events.push_back(change.event);
  write_with_events(events, true, [&](Connection& c) {
    for (const EntryChange& change : changes) {
      put_entry_locked(c, change.entry);
      drop_landing_intent_locked(c, change.entry.path.view());
    }
  });
}

void Database::delete_entry(const std::string& path, const RecentEvent& event) {
  write_with_event(event, true, [&](Connection& c) { delete_entry_locked(c, path); });
}

void Database::mark_entries(const std::string& path, bool missing, bool restore, const RecentEvent& event) {
  write_with_event(event, true, [&](Connection& c) { mark_entries_locked(c, path, missing, restore); });
}

// Like put_entry without an event, this is a single statement that commits by itself and adds no
// recent event.
void Database::delete_entry(const std::string& path) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  delete_entry_locked(*connection_, path);
  ++entry_writes_;
}

void Database::move_entry(const std::string& old_path, const std::string& new_path) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  move_entry_locked(*connection_, old_path, new_path);
  ++entry_writes_;
}

void Database::move_entry_subtree(const std::string& old_path, const std::string& new_path) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  move_entry_subtree_locked(*connection_, old_path, new_path);
  ++entry_writes_;
}

// Moves the folder's own row first and then every row under it, as two statements.
void Database::move_folder_entries(const std::string& old_path, const std::string& new_path) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  move_entry_locked(*connection_, old_path, new_path);
  move_entry_subtree_locked(*connection_, old_path, new_path);
  ++entry_writes_;
}

void Database::mark_entries(const std::string& path, bool missing, bool restore) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  mark_entries_locked(*connection_, path, missing, restore);
  ++entry_writes_;
}

// All the marks share one transaction and one bump of entry_writes_; an empty list returns before
// taking the lock.
void Database::mark_entries(const std::vector<std::string>& paths, bool missing, bool restore) {
  if (paths.empty()) return;
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  Connection& c = *connection_;
  CheckedQuery(c, kBegin, "транзакция").run();
  for (const std::string& path : paths) mark_entries_locked(c, path, missing, restore);
  CheckedQuery(c, kCommit, "сохранение отметок").run();
  ++entry_writes_;
}

}  // namespace korvel::store
