#include "db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

namespace korvel::server {
namespace {

namespace fs = std::filesystem;

class DbTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-db-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

// A read may run on the writing connection (always, without reading
// connections; whenever it is free, with them): a write slipped into it is
// refused there as on a reading connection, and the connection still
// writes afterwards.
TEST_P(DbTest, AWriteInAReadIsRefusedWhicheverConnectionServesIt) {
  Db db(dir / "server.db", GetParam());
  {
    auto read = db.read();
    EXPECT_THROW(read.prepare("INSERT INTO companies (name) VALUES ('А')").run(), DbError);
    EXPECT_THROW(read.exec("DELETE FROM companies"), DbError);
  }
  {
    auto write = db.write();
    write.prepare("INSERT INTO companies (name) VALUES ('Б')").run();
    write.commit();
  }
  auto read = db.read();
  auto count = read.prepare("SELECT count(*) FROM companies");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.i64(0), 1);
}

INSTANTIATE_TEST_SUITE_P(Readers, DbTest, ::testing::Values(size_t{0}, size_t{2}));

// With reading connections, a read never waits for a write under way: it
// sees what was committed before.
TEST(DbReaders, AReadDuringAWriteSeesTheLastCommit) {
  std::string pattern = (fs::temp_directory_path() / "korvel-db-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  {
    Db db(dir / "server.db", 2);
    auto write = db.write();
    write.prepare("INSERT INTO companies (name) VALUES ('В')").run();
    int64_t seen = -1;
    std::thread reader([&] {
      auto read = db.read();
      auto count = read.prepare("SELECT count(*) FROM companies");
      if (count.step()) seen = count.i64(0);
    });
    reader.join();
    EXPECT_EQ(seen, 0);
    write.commit();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::server
