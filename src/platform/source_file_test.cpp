#include "platform/source_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/fd_linux.h"
#include "platform/test_support.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

// What opening `relative` below the folder gave: the content read, or
// "busy", or "failed".
std::string opened(const SourceFolder& folder, const std::string& relative, const OpenWriters& writers) {
  auto file = SourceFile::open(folder, relative, writers);
  if (!file.ok()) return file.error().kind == SourceFileError::Kind::Busy ? "busy" : "failed";
  std::string content(64, '\0');
  auto got = file->read(content.data(), content.size());
  return got.ok() ? content.substr(0, *got) : "failed";
}

TEST(SourceFile, OpensAlongThePathFromItsFolderWithoutFollowingAnyLink) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "source";
  fs::create_directories(root / "sub");
  fs::create_directories(dir.path() / "outside");
  testing::write_file(root / "sub" / "a.txt", "inside");
  testing::write_file(dir.path() / "outside" / "a.txt", "outside");
  fs::create_directory_symlink(dir.path() / "outside", root / "swapped");
  fs::create_symlink(root / "sub" / "a.txt", root / "sub" / "link.txt");
  auto folder = SourceFolder::open(root);
  ASSERT_TRUE(folder.ok());
  const OpenWriters none;
  const std::pair<const char*, const char*> cases[] = {
      {"sub/a.txt", "inside"},     {"swapped/a.txt", "failed"}, {"sub/link.txt", "failed"},
      {"sub/../sub/a.txt", "failed"}, {"missing.txt", "failed"},  {"sub", "failed"},
  };
  for (const auto& [relative, expected] : cases) EXPECT_EQ(opened(*folder, relative, none), expected) << relative;
}

// Closing any descriptor of a file drops this process's POSIX locks on it,
// so a file this process had open when the picture was taken is busy and is
// not opened at all.
TEST(SourceFile, AFileThisProcessHasOpenIsBusy) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "mine.db", "mine");
  testing::write_file(dir.path() / "free.txt", "free");
  UniqueFd mine(::open((dir.path() / "mine.db").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(mine.valid());
  auto folder = SourceFolder::open(dir.path());
  ASSERT_TRUE(folder.ok());
  const OpenWriters writers = OpenWriters::gather();
  EXPECT_EQ(opened(*folder, "mine.db", writers), "busy");
  EXPECT_EQ(opened(*folder, "free.txt", writers), "free");
}

}  // namespace
}  // namespace korvel::platform
