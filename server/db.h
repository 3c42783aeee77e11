// SQLite access for the drive server: one writing connection per process,
// shared by the request threads behind its mutex, and a few reading
// connections that serve read transactions side by side with it and with
// each other (WAL). Prepared statements are kept on each connection and
// reused, so a request parses no SQL after the first of its kind.
//
// Statements run only inside a `Tx`, which holds its connection's mutex and
// an open SQLite transaction for its lifetime, so a request's reads and
// writes are one consistent step even while the admin command line writes to
// the same file from another process (WAL mode, busy timeout). A failed
// SQLite call throws `DbError`; the request edge turns it into a 500 answer,
// and the transaction is rolled back by `Tx`'s destructor.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::server {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Db;
// One SQLite connection with its statement cache (db.cpp).
struct Connection;

// A prepared statement borrowed from the connection's cache for the life of
// one `Tx`; it goes back, reset, when destroyed.
class Stmt {
 public:
  // With `reads_only`, SQL that would write is refused (DbError).
  Stmt(Connection& connection, std::string_view sql, bool reads_only = false);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1, as in SQLite.
  Stmt& bind(int index, int64_t value);
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, std::optional<int64_t> value);
  Stmt& bind_null(int index);
  // Binds bytes as a BLOB: no text encoding is assumed.
  Stmt& bind_blob(int index, std::string_view bytes);

  // Advances to the next row; false when there is none (the statement is done).
  bool step();
  // Runs a statement that returns no rows.
  void run();

  bool is_null(int column) const;
  int64_t i64(int column) const;
  std::optional<int64_t> opt_i64(int column) const;
  std::string text(int column) const;
  std::string blob(int column) const;

 private:
  // The bytes at `data` that `column` of the current row holds (none for NULL).
  std::string column_bytes(const void* data, int column) const;

  sqlite3* db_;
  // The cache's list for this SQL text, where the statement goes back.
  std::vector<sqlite3_stmt*>* idle_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One transaction holding the connection's mutex. Commit explicitly;
// otherwise the destructor rolls back.
class Tx {
 public:
  enum class Mode { Read, Write };
  Tx(Db& db, Mode mode);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Stmt prepare(std::string_view sql);
  void exec(std::string_view sql);
  int64_t last_insert_id() const;
  int changes() const;
  void commit();

 private:
  Connection& connection_;
  std::unique_lock<std::mutex> lock_;  // adopts the lock Db took to pick the connection
  Mode mode_;
  bool open_ = false;
};

class Db {
 public:
  // Opens (creating when missing) the database file and brings its schema to
  // the current version. With `readers` 0, read transactions take the
  // writing connection too.
  explicit Db(const std::filesystem::path& file, size_t readers = 0);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Tx read() { return Tx(*this, Tx::Mode::Read); }
  Tx write() { return Tx(*this, Tx::Mode::Write); }

 private:
  friend class Tx;
  // The connection for a transaction of `mode`, its mutex locked. For a
  // read: the writing connection when it is free, else a reading connection
  // that is free, else the next one in turn once it is.
  Connection& take(Tx::Mode mode);

  std::unique_ptr<Connection> writer_;
  std::vector<std::unique_ptr<Connection>> readers_;
  std::atomic<size_t> next_reader_{0};
};

}  // namespace korvel::server
