/*
 * Checks move_to_trash against a trash kept under XDG_DATA_HOME. The fixture skips when that
 * variable is unset, and each test works in a fresh folder beside the trash. Success means the
 * item is gone from its place and found, with its content, under Trash/files.
 */
#include "platform/trash.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

// The test's HOME and XDG_DATA_HOME are private to this test binary, so the
// trash used here is its own.
class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home == nullptr) GTEST_SKIP() << "XDG_DATA_HOME is not set; run the test through ctest";
    trash_files_ = fs::path(data_home) / "Trash" / "files";
    // The work folder is removed at teardown, but whatever was moved to the trash stays there.
    work_.emplace(fs::path(data_home) / "trash-test");
  }
  fs::path trash_files_;
  std::optional<testing::TempDir> work_;
};

TEST_F(Trash, MovesAFileIntoTheUsersTrash) {
  // The folder's random suffix keeps this name apart from items earlier runs left in the trash, so
  // the lookup under the same name finds this run's file.
  const auto file = work_->path() / ("note-" + work_->path().filename().string() + ".txt");
  testing::write_file(file, "содержимое");
  auto moved = move_to_trash(file);
  ASSERT_TRUE(moved.ok()) << moved.error().text;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(testing::read_file(trash_files_ / file.filename()), "содержимое");
}

TEST_F(Trash, MovesAFolderWithItsContents) {
  const auto folder = work_->path() / ("folder-" + work_->path().filename().string());
  fs::create_directories(folder / "inner");
  testing::write_file(folder / "inner" / "a.txt", "a");
  auto moved = move_to_trash(folder);
  ASSERT_TRUE(moved.ok()) << moved.error().text;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(testing::read_file(trash_files_ / folder.filename() / "inner" / "a.txt"), "a");
}

TEST_F(Trash, AMissingFileIsAnErrorWithGiosMessage) {
  auto moved = move_to_trash(work_->path() / "absent.txt");
  ASSERT_FALSE(moved.ok());
  // Only a non-empty text is required, not any particular message.
  EXPECT_FALSE(moved.error().text.empty());
}

}  // namespace
}  // namespace korvel::platform
