#include "db.h"

#include <unordered_map>

namespace korvel::server {
namespace {

[[noreturn]] void throw_error(sqlite3* db, std::string_view what) {
  throw DbError(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The whole schema. Node and version ids come from one AUTOINCREMENT each,
// so personal and company nodes share one id space and an id alone says
// which tree a node lives in. `tree` is "u<user id>" or "c<company id>".
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL,
  password_salt TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  password_iterations INTEGER NOT NULL,
  totp_secret TEXT,
  vault TEXT
);
CREATE TABLE IF NOT EXISTS backup_codes (
  user_id INTEGER NOT NULL REFERENCES users(id),
  code_hash TEXT NOT NULL,
  PRIMARY KEY (user_id, code_hash)
);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS companies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS members (
  user_id INTEGER PRIMARY KEY REFERENCES users(id),
  company_id INTEGER NOT NULL REFERENCES companies(id),
  editable INTEGER NOT NULL,
  scope TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS member_readonly (
  user_id INTEGER NOT NULL,
  folder_id INTEGER NOT NULL,
  PRIMARY KEY (user_id, folder_id)
);
CREATE TABLE IF NOT EXISTS trees (
  tree TEXT PRIMARY KEY,
  seq INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS nodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tree TEXT NOT NULL,
  parent_id INTEGER,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  version_id INTEGER,
  sha256 TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  seq INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS nodes_live_name
  ON nodes (tree, coalesce(parent_id, 0), name) WHERE deleted = 0;
CREATE INDEX IF NOT EXISTS nodes_feed ON nodes (tree, seq);
CREATE INDEX IF NOT EXISTS nodes_children ON nodes (parent_id);
CREATE TABLE IF NOT EXISTS versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  node_id INTEGER NOT NULL REFERENCES nodes(id),
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  created_at TEXT NOT NULL
);
-- Which device sent each version, 0 for the drive's web pages. A table of
-- its own so that databases made before it keep working: their versions
-- have no row here, and their sender is unknown.
CREATE TABLE IF NOT EXISTS version_devices (
  version_id INTEGER PRIMARY KEY,
  device_id INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS uploads (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  parent_id INTEGER,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT,
  base_version_id INTEGER,
  if_absent INTEGER NOT NULL,
  part_bytes INTEGER NOT NULL,
  parts INTEGER NOT NULL,
  touched_at INTEGER NOT NULL
);
DROP TABLE IF EXISTS upload_parts;
-- Contents of small files, by SHA-256, kept here rather than as files of the
-- content store; and the one part of a small upload session until its
-- completion moves it to small_contents.
CREATE TABLE IF NOT EXISTS small_contents (
  sha256 TEXT PRIMARY KEY,
  bytes BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS small_parts (
  upload_id TEXT PRIMARY KEY,
  bytes BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS confirmations (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  node_ids TEXT NOT NULL,
  required TEXT NOT NULL,
  done TEXT NOT NULL,
  state TEXT NOT NULL,
  failure TEXT,
  email_code_hash TEXT,
  wrong_codes INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS mail (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL,
  code TEXT NOT NULL,
  sent_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS faults (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  prefix TEXT NOT NULL,
  action TEXT NOT NULL,
  status INTEGER NOT NULL,
  remaining INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS counters (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
)sql";

// Opens `file` for the request threads, which never wait long on a lock:
// a writer of another process holds it only for its short transactions.
sqlite3* open_handle(const std::filesystem::path& file) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = handle ? sqlite3_errmsg(handle) : "out of memory";
    sqlite3_close(handle);
    throw DbError("open " + file.string() + ": " + message);
  }
  sqlite3_busy_timeout(handle, 5000);
  return handle;
}

}  // namespace

struct Connection {
  explicit Connection(sqlite3* opened) : handle(opened) {}
  ~Connection() {
    for (auto& [sql, statements] : idle) {
      for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL outside any Stmt (set-up, and the schema); throws on failure.
  void run(const std::string& sql, std::string_view what) {
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw_error(handle, what);
  }

  sqlite3* handle;
  std::mutex mu;  // guards handle, idle and every statement on them
  // Looked up by the SQL text as given, without copying it into a string.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Prepared statements not in use, by SQL text. A statement in use is out of
  // the list, so the same text may be open twice (a loop inside a loop). No
  // list is removed before the connection closes, so a borrowed statement
  // may keep a pointer to its own.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle;

  std::vector<sqlite3_stmt*>& idle_for(std::string_view sql) {
    auto found = idle.find(sql);
    if (found == idle.end()) found = idle.emplace(std::string(sql), std::vector<sqlite3_stmt*>()).first;
    return found->second;
  }
};

Stmt::Stmt(Connection& connection, std::string_view sql, bool reads_only)
    : db_(connection.handle), idle_(&connection.idle_for(sql)) {
  if (!idle_->empty()) {
    stmt_ = idle_->back();
    idle_->pop_back();
  } else if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                                nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    throw_error(db_, "prepare");
  }
  if (reads_only && sqlite3_stmt_readonly(stmt_) == 0) {
    idle_->push_back(stmt_);
    throw DbError("a write in a read transaction: " + std::string(sql));
  }
}

Stmt::~Stmt() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  try {
    idle_->push_back(stmt_);
  } catch (...) {
    sqlite3_finalize(stmt_);
  }
}

Stmt& Stmt::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw_error(db_, "bind");
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    throw_error(db_, "bind");
  return *this;
}

Stmt& Stmt::bind_blob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    throw_error(db_, "bind");
  return *this;
}

Stmt& Stmt::bind(int index, std::optional<int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

Stmt& Stmt::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw_error(db_, "bind");
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_error(db_, "step");
}

void Stmt::run() {
  while (step()) {
  }
}

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Stmt::i64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::optional<int64_t> Stmt::opt_i64(int column) const {
  if (is_null(column)) return std::nullopt;
  return i64(column);
}

std::string Stmt::text(int column) const { return column_bytes(sqlite3_column_text(stmt_, column), column); }

std::string Stmt::blob(int column) const { return column_bytes(sqlite3_column_blob(stmt_, column), column); }

std::string Stmt::column_bytes(const void* data, int column) const {
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Tx::Tx(Db& db, Mode mode) : connection_(db.take(mode)), lock_(connection_.mu, std::adopt_lock), mode_(mode) {
  // BEGIN and COMMIT go through the statement cache like any other SQL.
  prepare(mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN").run();
  open_ = true;
}

Tx::~Tx() {
  if (open_) sqlite3_exec(connection_.handle, "ROLLBACK", nullptr, nullptr, nullptr);
}

// A read may run on the writing connection, which would take a write: it
// fails loudly instead, as on a reading connection.
Stmt Tx::prepare(std::string_view sql) { return Stmt(connection_, sql, mode_ == Mode::Read); }

void Tx::exec(std::string_view sql) {
  if (mode_ == Mode::Read) throw DbError("a write in a read transaction: " + std::string(sql));
  connection_.run(std::string(sql), "exec");
}

int64_t Tx::last_insert_id() const { return sqlite3_last_insert_rowid(connection_.handle); }

int Tx::changes() const { return sqlite3_changes(connection_.handle); }

void Tx::commit() {
  prepare("COMMIT").run();
  open_ = false;
}

Db::Db(const std::filesystem::path& file, size_t readers) : writer_(std::make_unique<Connection>(open_handle(file))) {
  writer_->run("PRAGMA journal_mode=WAL", "schema");
  writer_->run("PRAGMA synchronous=NORMAL", "schema");
  writer_->run("PRAGMA foreign_keys=ON", "schema");
  // Each checkpoint flushes the log and the database file; letting the log
  // grow to about 40 MiB first makes them rarer, and a page written many
  // times between two of them is copied once.
  writer_->run("PRAGMA wal_autocheckpoint=10000", "schema");
  // Two processes may create the schema at once; the write lock orders them.
  writer_->run("BEGIN IMMEDIATE;" + std::string(kSchema) + "COMMIT;", "schema");
  for (size_t i = 0; i < readers; ++i) {
    readers_.push_back(std::make_unique<Connection>(open_handle(file)));
    // A write slipped into a read transaction fails loudly instead of
    // racing the writing connection.
    readers_.back()->run("PRAGMA query_only=ON", "schema");
  }
}

Db::~Db() = default;

Connection& Db::take(Tx::Mode mode) {
  // A read takes the writing connection whenever it is free. Its page cache
  // still holds what it wrote itself, while a reading connection drops its
  // whole cache at the first read after any commit and races the writer for
  // a snapshot of the log (SQLite then sleeps and retries); those costs grew
  // with every small file sent. A reading connection serves a read only
  // while a write is under way, so reads never queue behind one.
  if (mode == Tx::Mode::Write || readers_.empty()) {
    writer_->mu.lock();
    return *writer_;
  }
  if (writer_->mu.try_lock()) return *writer_;
  const size_t first = next_reader_.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < readers_.size(); ++i) {
    Connection& reader = *readers_[(first + i) % readers_.size()];
    if (reader.mu.try_lock()) return reader;
  }
  Connection& reader = *readers_[first % readers_.size()];
  reader.mu.lock();
  return reader;
}

}  // namespace korvel::server
