/*
 * Implements the store's SQLite helpers: the fatal error path, the per-connection cache of
 * prepared statements, Query's binding, stepping and column reads, and CheckedQuery's stepping
 * that ends the process on failure. A Query takes its statement from the connection's cache, and
 * its destructor puts the statement back in a reusable state for the next Query of the same text.
 */
#include "store/sqlite.h"

#include <cstdio>
#include <cstdlib>

namespace korvel::store {

// The message is built whole and written with one fwrite, then flushed, because _Exit does not
// flush stdio buffers.
void die(std::string_view label, sqlite3* db) {
  std::string line(label);
  line += ": ";
  line += sqlite3_errmsg(db);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

sqlite3_stmt* Database::Connection::statement(std::string_view sql) {
  auto found = statements.find(sql);
  if (found != statements.end()) return found->second.get();
  sqlite3_stmt* raw = nullptr;
  // SQLITE_OK with a null statement happens for text holding no statement, such as an empty
  // string; that counts as a failure too, and finalizing a null statement does nothing.
  if (sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                         nullptr) != SQLITE_OK ||
      raw == nullptr) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  // The map keeps the caller's view as its key, which is why the text must outlive the connection.
  return statements.emplace(sql, StatementHandle(raw)).first->second.get();
}

Query::~Query() {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

bool Query::bind(int index, int64_t value) {
  return sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
}

bool Query::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after the bind.
  return sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
         SQLITE_OK;
}

bool Query::bind(int index, const std::optional<int64_t>& value) {
  if (!value) return sqlite3_bind_null(statement_, index) == SQLITE_OK;
  return bind(index, *value);
}

bool Query::bind(int index, const std::optional<std::string>& value) {
  if (!value) return sqlite3_bind_null(statement_, index) == SQLITE_OK;
  return bind(index, std::string_view(*value));
}

Query::Step Query::step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return Step::Row;
    case SQLITE_DONE:
      return Step::Done;
    default:
      return Step::Failed;
  }
}

std::optional<int64_t> Query::optional_integer(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

std::string Query::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // A NULL column gives a null pointer and reads as an empty string; the byte count is taken after
  // the text call, which is the order SQLite requires.
  if (data == nullptr) return {};
  return std::string(data, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::string> Query::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

void CheckedQuery::run() {
  if (query_.step() != Query::Step::Done) die(label_, query_.db());
}

bool CheckedQuery::next_row() {
  switch (query_.step()) {
    case Query::Step::Row:
      return true;
    case Query::Step::Done:
      return false;
    case Query::Step::Failed:
      break;
  }
  // A failed step leaves the switch and ends the process here; die never returns, so no value
  // follows.
  die(label_, query_.db());
}

void run_batch(Database::Connection& connection, const char* sql, std::string_view label) {
  // sqlite3_exec runs the statements of sql in turn and stops at the first that fails.
  if (sqlite3_exec(connection.db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(label, connection.db.get());
}

}  // namespace korvel::store
