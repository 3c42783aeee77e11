// When the trash refuses an item deleted on the server, its record stays so
// that the next pass tries again, instead of uploading the item back. The
// trash is made to refuse by a data folder whose "Trash" is a plain file; it
// is set before anything asks GIO for the data folder, which GIO reads once.
#include <unistd.h>

#include <cstdlib>

#include "engine_fixture.h"
#include "platform/trash.h"

namespace korvel::engine::testing {
namespace {

const fs::path kDataHome = [] {
  const char* home = std::getenv("HOME");
  fs::path data = fs::path(home ? home : fs::temp_directory_path().c_str()) /
                  ("trash-refused-" + std::to_string(::getpid()));
  fs::create_directories(data);
  write_file(data / "Trash", "a file where the trash folder would be");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  return data;
}();

class TrashRefused : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    write("probe", "x");
    ASSERT_FALSE(platform::move_to_trash(at("probe")).ok()) << "the trash was expected to refuse here";
    fs::remove(at("probe"));
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(kDataHome, ignored);
  }
};

TEST_F(TrashRefused, AFileDeletedOnTheServerStaysRecordedAndIsNotUploadedBack) {
  write("f.txt", "unchanged");
  ASSERT_TRUE(sync().ok());
  server_delete({entry("f.txt")->node_id});

  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(read("f.txt"), "unchanged");
  EXPECT_TRUE(entry("f.txt").has_value());

  ASSERT_TRUE(sync().ok());
  EXPECT_TRUE(server_files().empty());
  EXPECT_TRUE(entry("f.txt").has_value());
}

TEST_F(TrashRefused, AnEmptyFolderDeletedOnTheServerStaysRecordedAndIsNotMadeAgain) {
  fs::create_directories(at("empty"));
  ASSERT_TRUE(sync().ok());
  server_delete({entry("empty")->node_id});

  ASSERT_TRUE(sync().ok());
  EXPECT_TRUE(fs::is_directory(at("empty")));
  EXPECT_TRUE(entry("empty").has_value());

  ASSERT_TRUE(sync().ok());
  EXPECT_FALSE(server_node("empty").has_value());
  EXPECT_TRUE(entry("empty").has_value());
}

}  // namespace
}  // namespace korvel::engine::testing
