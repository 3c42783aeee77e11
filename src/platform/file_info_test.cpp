/*
 * Tests lstat_info and list_folder on a temp tree holding a file with a set time, a folder, live
 * and dangling links, a FIFO and a name with an odd byte. Listing must report each direct item
 * once with what lstat says, without following links or entering subfolders. A link at the listed
 * folder itself is followed. A missing folder or a plain file answers the system's error without
 * any visit.
 */
#include "platform/file_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FileInfo, ReportsKindSizeAndTimeWithoutFollowingLinks) {
  TempDir dir;
  fs::path file = dir.path() / "a.txt";
  std::ofstream(file) << "hello";
  // Five hours back, so the time checked is the one set here and not the moment the file was
  // written.
  auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(file, stamp);
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(file, dir.path() / "link");

  auto info = lstat_info(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileInfo::Kind::File);
  EXPECT_EQ(info->size, 5);
  // Converts the file clock's stamp to the system clock and counts nanoseconds since the epoch,
  // the unit FileInfo::mtime uses.
  auto expected = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::file_clock::to_sys(stamp).time_since_epoch())
                      .count();
  EXPECT_EQ(info->mtime, expected);

  EXPECT_EQ(lstat_info(dir.path() / "sub")->kind, FileInfo::Kind::Folder);
  EXPECT_EQ(lstat_info(dir.path() / "link")->kind, FileInfo::Kind::Link);
  EXPECT_FALSE(lstat_info(dir.path() / "missing"));
}

TEST(FileInfo, ListsAFolderWithWhatAnLstatOfEachItemSays) {
  TempDir dir;
  const fs::path top = dir.path() / "top";
  fs::create_directory(top);
  std::ofstream(top / "a.txt") << "hello";
  // A name with a byte outside ASCII, so listing must pass raw names through.
  const std::string odd_name = std::string("bad-\xff-name");
  std::ofstream(top / odd_name) << "xy";
  fs::create_directory(top / "sub");
  std::ofstream(top / "sub" / "deeper.txt") << "not listed";
  fs::create_symlink(top / "a.txt", top / "link");
  // A link to nothing is still reported as a Link, since links are never followed.
  fs::create_symlink(top / "missing", top / "dangling");
  // A FIFO must come back as Other, and lstat reads it without opening it, so the listing does not
  // block.
  ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);

  std::map<std::string, FileInfo> seen;
  const std::error_code error = list_folder(top, [&](std::string_view name, const std::optional<FileInfo>& info) {
    // Every item must carry info, and emplace failing would mean a name was visited twice.
    ASSERT_TRUE(info) << name;
    EXPECT_TRUE(seen.emplace(std::string(name), *info).second) << name;
  });
  EXPECT_FALSE(error);

  using Kind = FileInfo::Kind;
  // A size of -1 marks sizes that are not compared; sub/deeper.txt is absent from the table, which
  // checks that subfolders are not entered.
  const std::map<std::string, std::pair<Kind, int64_t>> expected = {
      {"a.txt", {Kind::File, 5}}, {odd_name, {Kind::File, 2}}, {"sub", {Kind::Folder, -1}},
      {"link", {Kind::Link, -1}}, {"dangling", {Kind::Link, -1}}, {"pipe", {Kind::Other, -1}}};
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& [name, want] : expected) {
    ASSERT_TRUE(seen.count(name)) << name;
    EXPECT_EQ(seen[name].kind, want.first) << name;
    if (want.second >= 0) {
      EXPECT_EQ(seen[name].size, want.second) << name;
    }
  }
  // The same size and time as a plain lstat of the path.
  EXPECT_EQ(seen["a.txt"].mtime, lstat_info(top / "a.txt")->mtime);

  // A link at the folder itself is followed, as opening it by path does.
  fs::create_directory_symlink(top, dir.path() / "via-link");
  // Listing through the link must visit the same six items as listing top directly.
  int through_link = 0;
  EXPECT_FALSE(list_folder(dir.path() / "via-link", [&](std::string_view, const std::optional<FileInfo>&) {
    ++through_link;
  }));
  EXPECT_EQ(through_link, static_cast<int>(expected.size()));
}

TEST(FileInfo, ListingAFolderThatIsNoneAnswersTheSystemsError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // A missing name must give no_such_file_or_directory and a plain file not_a_directory, and the
  // visit function must never run for either.
  const std::pair<const char*, std::errc> cases[] = {{"missing", std::errc::no_such_file_or_directory},
                                                     {"file", std::errc::not_a_directory}};
  for (const auto& [name, want] : cases) {
    bool visited = false;
    const std::error_code error =
        list_folder(dir.path() / name, [&](std::string_view, const std::optional<FileInfo>&) { visited = true; });
    EXPECT_EQ(error, want) << name;
    EXPECT_FALSE(visited) << name;
  }
}

}  // namespace
}  // namespace korvel::platform
