// Private to the store: RAII handles for SQLite, the per-connection cache of
// prepared statements, and one use of a cached statement.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/store.h"

namespace korvel::store {

struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using ConnectionHandle = std::unique_ptr<sqlite3, CloseConnection>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Writes "<label>: <the connection's last error>" to stderr and ends the
// process at once: no destructors, no further statement on any database.
[[noreturn]] void die(std::string_view label, sqlite3* db);

// The label of the whole-table reads, which have none of their own.
inline constexpr std::string_view kUnexpectedError = "ошибка базы данных";

// The two statements around the store's transactions.
inline constexpr std::string_view kBegin = "BEGIN DEFERRED";
inline constexpr std::string_view kCommit = "COMMIT";

// The open connection and its prepared statements. The engine runs the same
// few statements once per changed path and per pass, so each is prepared once
// and reused for the life of the connection.
struct Database::Connection {
  explicit Connection(ConnectionHandle handle) : db(std::move(handle)) {}

  // The cached statement for `sql`, preparing it on first use; nullptr when it
  // cannot be prepared (the error stays on the connection). `sql` must be a
  // text of static storage: the cache keeps the view as its key.
  sqlite3_stmt* statement(std::string_view sql);

  ConnectionHandle db;
  std::unordered_map<std::string_view, StatementHandle> statements;
};

// One use of a cached statement. Failures are returned; the destructor resets
// the statement and clears its bindings so the next use starts clean.
class Query {
 public:
  Query(Database::Connection& connection, std::string_view sql)
      : db_(connection.db.get()), statement_(connection.statement(sql)) {}
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // False when the statement could not be prepared.
  bool prepared() const { return statement_ != nullptr; }

  bool bind(int index, int64_t value);
  bool bind(int index, bool value) { return bind(index, int64_t{value ? 1 : 0}); }
  bool bind(int index, std::string_view value);
  bool bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  bool bind(int index, const CompactString& value) { return bind(index, value.view()); }
  bool bind(int index, const std::optional<int64_t>& value);
  bool bind(int index, const std::optional<std::string>& value);

  enum class Step { Row, Done, Failed };
  Step step();

  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  bool flag(int column) const { return integer(column) != 0; }
  std::optional<int64_t> optional_integer(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;

  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_;
};

// A statement of an operation that must not fail: any failure to prepare,
// bind or run it ends the process with `label` (see die).
class CheckedQuery {
 public:
  CheckedQuery(Database::Connection& connection, std::string_view sql, std::string_view label)
      : query_(connection, sql), label_(label) {
    if (!query_.prepared()) die(label_, query_.db());
  }

  template <typename T>
  CheckedQuery& bind(int index, const T& value) {
    if (!query_.bind(index, value)) die(label_, query_.db());
    return *this;
  }

  // Runs a statement that returns no rows.
  void run();
  // Steps a select: true with a row ready, false at the end.
  bool next_row();

  // Steps a select to its end, turning each row into a value with `read`.
  template <typename Read>
  auto collect(Read read) {
    std::vector<decltype(read(query_))> rows;
    while (next_row()) rows.push_back(read(query_));
    return rows;
  }

 private:
  Query query_;
  std::string_view label_;
};

// Runs `sql` (possibly several statements) as one batch; ends the process
// with `label` when any of them fails.
void run_batch(Database::Connection& connection, const char* sql, std::string_view label);

}  // namespace korvel::store
