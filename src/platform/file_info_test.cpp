#include "platform/file_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FileInfo, ReportsKindSizeAndTimeWithoutFollowingLinks) {
  TempDir dir;
  fs::path file = dir.path() / "a.txt";
  std::ofstream(file) << "hello";
  auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(file, stamp);
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(file, dir.path() / "link");

  auto info = lstat_info(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileInfo::Kind::File);
  EXPECT_EQ(info->size, 5);
  auto expected = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::file_clock::to_sys(stamp).time_since_epoch())
                      .count();
  EXPECT_EQ(info->mtime, expected);

  EXPECT_EQ(lstat_info(dir.path() / "sub")->kind, FileInfo::Kind::Folder);
  EXPECT_EQ(lstat_info(dir.path() / "link")->kind, FileInfo::Kind::Link);
  EXPECT_FALSE(lstat_info(dir.path() / "missing"));
}

}  // namespace
}  // namespace korvel::platform
