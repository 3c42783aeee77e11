/*
 * Tests rename_no_replace. A file and a folder with contents move onto free names without error.
 * With a file, an empty folder or a dangling link at the target, it answers file_exists and leaves
 * both sides unchanged. A missing source gives the system's own code.
 */
#include "platform/rename.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(RenameNoReplace, MovesAnItemOntoAFreeName) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.txt", "a");
  fs::create_directories(dir.path() / "folder" / "inner");
  // A default error_code, meaning no error, converts to false.
  EXPECT_FALSE(rename_no_replace(dir.path() / "a.txt", dir.path() / "b.txt"));
  EXPECT_FALSE(rename_no_replace(dir.path() / "folder", dir.path() / "moved"));
  EXPECT_EQ(testing::read_file(dir.path() / "b.txt"), "a");
  EXPECT_TRUE(fs::is_directory(dir.path() / "moved" / "inner"));
  EXPECT_FALSE(fs::exists(dir.path() / "a.txt"));
}

TEST(RenameNoReplace, NeverReplacesWhatIsAtTheTarget) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& target);
  };
  const Case cases[] = {
      {"a file", [](const fs::path& t) { testing::write_file(t, "theirs"); }},
      {"an empty folder", [](const fs::path& t) { fs::create_directory(t); }},
      {"a link to nowhere", [](const fs::path& t) { fs::create_symlink("nowhere", t); }},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh folder, so one case's leftovers cannot occupy the next case's target.
    testing::TempDir dir;
    testing::write_file(dir.path() / "mine.txt", "mine");
    const fs::path target = dir.path() / "target";
    c.make(target);
    // symlink_status looks at the link itself; a link-following check would see nothing at a
    // dangling link.
    const fs::file_type before = fs::symlink_status(target).type();
    EXPECT_EQ(rename_no_replace(dir.path() / "mine.txt", target), std::errc::file_exists) << c.what;
    EXPECT_EQ(testing::read_file(dir.path() / "mine.txt"), "mine") << c.what;
    EXPECT_EQ(fs::symlink_status(target).type(), before) << c.what;
  }
}

TEST(RenameNoReplace, AnswersTheSystemsErrorForAMissingSource) {
  testing::TempDir dir;
  EXPECT_EQ(rename_no_replace(dir.path() / "absent", dir.path() / "b"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace korvel::platform
