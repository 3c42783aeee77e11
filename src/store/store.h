// store: the program's two SQLite databases (personal `state.db`, company
// `company.db`), which share one schema.
//
// A Database is one SQLite connection guarded by its own lock; every method is
// one named operation with a fixed SQL text, run under that lock from start to
// end, so any thread may call any method. Rows are copied out before the lock
// is released.
//
// Errors: writes are treated as infallible. When a statement of a write fails,
// the process ends at once (std::_Exit(1), no unwinding, no further statement)
// after writing "<store label>: <database error>" to stderr. The whole-table
// reads (load_*) end the same way with a generic diagnostic. get_setting,
// get_cursor and backup_totals never fail towards the caller: a failure reads
// as absent, 0 or zeros. Only open() reports an error as a value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/compact_string.h"
#include "common/optional_id.h"
#include "common/result.h"
#include "common/sha256_digest.h"

namespace korvel::store {

// What a mirror node or a record is: a file, a folder, or a kind the server
// may add later, which is neither. One byte in the row instead of a string;
// the database and the server keep the text ("file", "folder"), read and
// written through name() and the constructors from text.
class NodeKind {
 public:
  enum Value : uint8_t { Other, File, Folder };
  constexpr NodeKind() = default;
  constexpr NodeKind(Value value) : value_(value) {}  // NOLINT: a kind is its value
  // "file" and "folder" read as those kinds; any other text as Other.
  constexpr NodeKind(std::string_view text)  // NOLINT: rows and tests name kinds as text
      : value_(text == "file" ? File : text == "folder" ? Folder : Other) {}
  constexpr NodeKind(const char* text) : NodeKind(std::string_view(text)) {}          // NOLINT
  NodeKind(const std::string& text) : NodeKind(std::string_view(text)) {}              // NOLINT
  constexpr std::string_view name() const {
    return value_ == File ? "file" : value_ == Folder ? "folder" : "other";
  }
  constexpr bool operator==(const NodeKind&) const = default;
  constexpr bool operator==(std::string_view text) const { return *this == NodeKind(text); }
  constexpr bool operator==(const char* text) const { return *this == NodeKind(text); }

 private:
  Value value_ = Other;
};

// One row of `remote`, the mirror of the server's node tree.
struct RemoteNode {
  int64_t id = 0;
  OptionalId parent_id;  // none for a node at the top
  NodeKind kind;
  CompactString name;
  OptionalId version_id;  // none for folders
  std::optional<Sha256Digest> sha256;  // none when the server gave no digest (or text that is none)
  int64_t size = 0;
  bool deleted = false;
  bool operator==(const RemoteNode&) const = default;
};

// One row of `entries`: what the engine last saw and did for a local path.
// The one-byte fields come last, after the digest, so that a record a pass
// keeps for every synced file has no padding between its fields.
struct Entry {
  CompactString path;  // relative to the synced root, components joined by "/"
  int64_t node_id = 0;
  OptionalId version_id;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970-01-01 00:00 UTC
  std::optional<Sha256Digest> sha256;
  NodeKind kind;
  bool missing = false;
  bool restore = false;
  bool operator==(const Entry&) const = default;
};

// One row of `recent`: something sync did to a path, for the user's list of
// recent changes.
struct RecentEvent {
  int64_t time = 0;    // milliseconds since 1970-01-01 00:00 UTC
  std::string path;    // as the user sees it (company paths under «Файлы компании»)
  std::string action;  // "sent", "received", "trash", "held" or "conflict"
  bool operator==(const RecentEvent&) const = default;
};

// An entry to write together with the event that tells of it.
struct EntryChange {
  Entry entry;
  RecentEvent event;
};

// A download about to take its name: the drive's node and version whose
// content (digest and size) is moving to `path`. Written before the rename
// and dropped with the entry that records the download, so a file found at
// `path` after a kill between the two is known to be that drive version.
struct LandingIntent {
  std::string path;
  int64_t node_id = 0;
  std::optional<int64_t> version_id;
  Sha256Digest sha256;
  int64_t size = 0;
  bool operator==(const LandingIntent&) const = default;
};

// How many events `recent` keeps; older ones are dropped as new ones come.
inline constexpr int64_t kRecentKept = 100;

// One row of `backup_sources`. Times are seconds since 1970-01-01 00:00 UTC.
struct BackupSource {
  int64_t id = 0;
  std::string path;  // absolute local path of the folder
  std::string name;
  std::string kind;
  int64_t every_hours = 0;
  std::optional<int64_t> remote_id;
  std::optional<int64_t> last_run;
  std::optional<int64_t> last_ok;
  std::string state;  // 'waiting' for a new source
  std::string message;
  bool operator==(const BackupSource&) const = default;
};

// One row of `backup_files` without its source id.
struct BackupFile {
  std::string path;  // relative to the source folder
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970-01-01 00:00 UTC
  std::string sha256;
  bool gone = false;
  bool operator==(const BackupFile&) const = default;
};

// Totals of one backup source's file list.
struct BackupTotals {
  int64_t files = 0;  // files present
  int64_t bytes = 0;  // bytes of the files present
  int64_t gone = 0;   // files gone from the source folder
  bool operator==(const BackupTotals&) const = default;
};

class Database;

// Guards one thread's writes against a reset made by another thread: while
// the fence lives, the settings, mirror, `entries` and backup writes its
// thread makes to the database are dropped once a reset that breaks it has
// run there after the fence was raised (by another thread; the fenced
// thread's own reset keeps its fence whole). The engine raises one per cycle
// (scope Sync: any reset breaks it) and the backup thread one per pass
// (scope Account: only reset_sync, for another account, breaks it, since the
// backup's lists outlive a new sync folder and a sign-out), so work that
// began before never writes into the state that replaced the one it read.
// Reads are not affected. Lives on the stack of the thread it guards.
class WriteFence {
 public:
  enum class Scope { Sync, Account };
  // What a fence saw when it was raised.
  struct Mark {
    uint64_t resets = 0;
    Scope scope = Scope::Sync;
  };

  explicit WriteFence(Database& db, Scope scope = Scope::Sync);
  // Joins a fence another thread holds: a helper thread doing part of that
  // thread's work raises this one with that fence's mark, and it breaks
  // with that fence.
  WriteFence(Database& db, Mark joined);
  ~WriteFence();
  // The mark of the calling thread's outermost fence on `db`, if it holds
  // one.
  static std::optional<Mark> held(const Database& db);
  WriteFence(const WriteFence&) = delete;
  WriteFence& operator=(const WriteFence&) = delete;

  // True once another thread made a reset that breaks the fence after it
  // was raised.
  bool broken();

 private:
  Database& db_;
};

class Database {
 public:
  // Opens or creates `file` read-write (a "file:" URI is accepted), waits up
  // to 5000 ms on a busy lock, and applies the schema (WAL mode, its tables
  // created if missing). The error text carries SQLite's description.
  static Result<std::unique_ptr<Database>, TextError> open(const std::filesystem::path& file);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Settings (`config`).
  std::optional<std::string> get_setting(const std::string& key);
  void set_setting(const std::string& key, const std::string& value);
  // Removes the "folder" setting.
  void clear_folder_setting();
  // The "cursor" setting as a signed 64-bit decimal ("+7" reads as 7); 0 when
  // it is absent, not fully a number or out of range.
  int64_t get_cursor();

  // Forgets the remote tree, all entries, the cursor and all backup file
  // lists; backup sources stay but lose their folder id, run times and
  // message and return to 'waiting'; the folders left out of this computer
  // ("left_out_folders") are forgotten. Other settings survive. Breaks every
  // other thread's WriteFence on this database. For another account or
  // server.
  void reset_sync();
  // Forgets the remote tree, all entries and the cursor, and keeps the
  // backup tables whole: the backup's file lists belong to the device and
  // the account, not to the sync folder. For a new sync folder and a
  // sign-out. Breaks the other threads' fences of scope Sync only.
  void reset_folder_sync();
  // Forgets the remote tree and the cursor only.
  void reset_remote_tree();
  // Upserts one feed page (deleted nodes kept with deleted = 1) and stores
  // `cursor`, all in one transaction.
  void save_remote_page(const std::vector<RemoteNode>& nodes, int64_t cursor);
  // Every node not marked deleted (their `deleted` is false).
  std::vector<RemoteNode> load_remote_tree();

  std::vector<Entry> load_entries();
  // Only the rows marked missing, without reading the others into memory.
  std::vector<Entry> load_missing_entries();
  // Every row paired with its path, for a map by path built without a
  // second copy of the rows.
  std::vector<std::pair<CompactString, Entry>> load_entries_by_path();
  void put_entry(const Entry& entry);
  void delete_entry(const std::string& path);
  // Renames one row's path.
  void move_entry(const std::string& old_path, const std::string& new_path);
  // Rewrites every path under "old_path/" to lie under "new_path/".
  void move_entry_subtree(const std::string& old_path, const std::string& new_path);
  // move_entry then move_entry_subtree under one hold of the lock: a local
  // folder was moved or renamed.
  void move_folder_entries(const std::string& old_path, const std::string& new_path);
  // Sets both flags on `path` and every row under "path/"; a search of the
  // primary key, not a walk over the table.
  void mark_entries(const std::string& path, bool missing, bool restore);
  // The same for each of `paths`, in one transaction.
  void mark_entries(const std::vector<std::string>& paths, bool missing, bool restore);

  // put_entry, delete_entry and mark_entries with `event` added to `recent`
  // in the same transaction: a crash never leaves an event for a change
  // whose record it took back.
  void put_entry(const Entry& entry, const RecentEvent& event);
  // put_entry(entry, event) for each change, all in one transaction: a batch
  // of finished transfers costs one commit instead of one each. The landing
  // intents of those paths go in the same transaction.
  void put_entries(const std::vector<EntryChange>& changes);

  // Landing intents (landing_table.cpp). Each write is one transaction and
  // replaces an intent at the same path; the resets drop them all.
  void put_landing_intents(const std::vector<LandingIntent>& intents);
  std::vector<LandingIntent> load_landing_intents();
  void drop_landing_intents(const std::vector<std::string>& paths);
  void delete_entry(const std::string& path, const RecentEvent& event);
  void mark_entries(const std::string& path, bool missing, bool restore, const RecentEvent& event);
  // Adds an event that has no entry of its own. Each addition drops the
  // events beyond the newest kRecentKept.
  void add_recent(const RecentEvent& event);
  // The newest kRecentKept events, newest (last added) first.
  std::vector<RecentEvent> load_recent();

  // How far `remote` and `entries` have been written. The numbers move with
  // every write this connection makes to either table and with every commit
  // another connection makes to the file, so a copy of a table read after
  // taking them still holds exactly while they compare equal.
  struct Versions {
    uint64_t remote = 0;   // writes to `remote` through this connection
    uint64_t entries = 0;  // writes to `entries` through this connection
    int64_t others = 0;    // SQLite's data_version: commits by other connections
    bool operator==(const Versions&) const = default;
  };
  Versions versions();

  // Backup tables (personal database only). Returns the new row's id.
  int64_t add_backup_source(const std::string& path, const std::string& name, const std::string& kind,
                            int64_t every_hours);
  // Deletes the source's file list, then the source.
  void remove_backup_source(int64_t id);
  void set_backup_every(int64_t id, int64_t hours);
  void set_backup_remote(int64_t id, int64_t remote_id);
  // Every source, in id order.
  std::vector<BackupSource> load_backup_sources();
  // Zeros when the query fails.
  BackupTotals backup_totals(int64_t source_id);
  std::vector<BackupFile> load_backup_files(int64_t source_id);
  void put_backup_file(int64_t source_id, const BackupFile& file);
  // Writes the rows in one transaction: a commit costs more than a row.
  void put_backup_files(int64_t source_id, const std::vector<BackupFile>& files);
  // Marks the listed paths gone, in one transaction.
  void mark_backup_files_gone(int64_t source_id, const std::vector<std::string>& paths);
  // Records the run's start (seconds) and sets state 'running', message ''.
  void start_backup_run(int64_t id, int64_t now_seconds);
  // Sets state and message; `ok_time` replaces last_ok only when present.
  void finish_backup_run(int64_t id, std::optional<int64_t> ok_time, const std::string& state,
                         const std::string& message);

  // The SQLite connection and its prepared statements; defined and used
  // inside the store only.
  struct Connection;

 private:
  // Only open() can name the key, so only open() builds a Database.
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  Database(OpenKey, std::unique_ptr<Connection> connection);

 private:
  friend class WriteFence;
  // True when the calling thread holds a WriteFence on this database that a
  // reset has broken. Called with mu_ held.
  bool fenced_out_locked() const;
  // The resets so far that break a fence of `scope`. Called with mu_ held.
  uint64_t resets_locked(WriteFence::Scope scope) const;
  // reset_folder_sync, and reset_sync when `reaches` is Account: the sync
  // state, and the backup's with it, forgotten in one transaction.
  void reset(WriteFence::Scope reaches);
  // Counts a reset that breaks the fences of scope Sync, and of scope
  // Account too when `reaches` is Account, and keeps the calling thread's
  // own fences whole. Called with mu_ held.
  void count_reset_locked(WriteFence::Scope reaches);
  // Runs `write` and adds `events` in their order, in one transaction under
  // the lock; an entries write when `entries` is true.
  void write_with_events(const std::vector<RecentEvent>& events, bool entries,
                         const std::function<void(Connection&)>& write);
  void write_with_event(const RecentEvent& event, bool entries, const std::function<void(Connection&)>& write);

  std::mutex mu_;
  std::unique_ptr<Connection> connection_;  // guarded by mu_
  uint64_t resets_ = 0;                     // resets of either kind so far; guarded by mu_
  uint64_t account_resets_ = 0;             // reset_sync calls so far; guarded by mu_
  uint64_t remote_writes_ = 0;              // guarded by mu_
  uint64_t entry_writes_ = 0;               // guarded by mu_
};

}  // namespace korvel::store
