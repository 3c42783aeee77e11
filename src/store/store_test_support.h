// Test fixture of the store: a fresh temporary folder per test and a second,
// raw SQLite connection to look at (or damage) the file behind the store.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store/store.h"

namespace korvel::store {

// Readable rows in failure messages.
template <typename T>
void print_optional(std::ostream* out, const std::optional<T>& value) {
  if (value) {
    *out << *value;
  } else {
    *out << "NULL";
  }
}
inline void PrintTo(const RemoteNode& n, std::ostream* out) {
  *out << "{id " << n.id << ", parent ";
  print_optional(out, n.parent_id.optional());
  *out << ", " << n.kind.name() << " «" << n.name << "», version ";
  print_optional(out, n.version_id.optional());
  *out << ", sha256 ";
  print_optional(out, hex_of(n.sha256));
  *out << ", size " << n.size << ", deleted " << n.deleted << "}";
}
inline void PrintTo(const Entry& e, std::ostream* out) {
  *out << "{«" << e.path << "», node " << e.node_id << ", " << e.kind.name() << ", version ";
  print_optional(out, e.version_id.optional());
  *out << ", sha256 ";
  print_optional(out, hex_of(e.sha256));
  *out << ", size " << e.size << ", mtime " << e.mtime << ", missing " << e.missing << ", restore " << e.restore
       << "}";
}
inline void PrintTo(const BackupSource& s, std::ostream* out) {
  *out << "{id " << s.id << ", «" << s.path << "», «" << s.name << "», " << s.kind << ", every " << s.every_hours
       << ", remote ";
  print_optional(out, s.remote_id);
  *out << ", last_run ";
  print_optional(out, s.last_run);
  *out << ", last_ok ";
  print_optional(out, s.last_ok);
  *out << ", " << s.state << " «" << s.message << "»}";
}
inline void PrintTo(const BackupFile& f, std::ostream* out) {
  *out << "{«" << f.path << "», size " << f.size << ", mtime " << f.mtime << ", " << f.sha256 << ", gone " << f.gone
       << "}";
}
inline void PrintTo(const BackupTotals& t, std::ostream* out) {
  *out << "{files " << t.files << ", bytes " << t.bytes << ", gone " << t.gone << "}";
}

// A second connection to the same file, as another process would have.
class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open failed: " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawConnection() { sqlite3_close_v2(db_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Column `column` of every row, as text.
  std::vector<std::string> column(const std::string& sql, int column) {
    sqlite3_stmt* statement = nullptr;
    std::vector<std::string> values;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return values;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      values.emplace_back(text ? text : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
  }

  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

  // The first column of the first row as text ("NULL" for a null, "" for no row).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return {};
    }
    std::string result;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      result = text ? text : "NULL";
    }
    sqlite3_finalize(statement);
    return result;
  }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "state.db";
    db_ = open_store(file_);
    ASSERT_NE(db_, nullptr);
  }

  void TearDown() override {
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::unique_ptr<Database> open_store(const std::filesystem::path& file) {
    auto opened = Database::open(file);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().text);
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::unique_ptr<Database> db_;
};

}  // namespace korvel::store
