// The temporary folder ".korvel/tmp" holds nothing once a pass has started:
// what a crash or a failed download left there is removed, and a link put
// in its place leads the removal nowhere.
#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

class TempFolderTest : public EngineTest {
 protected:
  bool temp_is_empty() const {
    std::error_code ec;
    return !fs::exists(at(".korvel/tmp"), ec) || fs::is_empty(at(".korvel/tmp"), ec);
  }
};

TEST_F(TempFolderTest, WhatACrashLeftIsGoneAfterTheNextPass) {
  write(".korvel/tmp/5-3.part", "half of a download");
  write(".korvel/tmp/check-5.part", "a check copy");
  server_put("a.txt", "с диска");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(read("a.txt"), "с диска");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(TempFolderTest, AFailedDownloadLeavesNothingOnceTheNextPassRan) {
  const std::string content(200000, 'x');
  server_put("big.bin", content);
  // The answer is cut off half-way, as a dropped connection would.
  admin({"drop", "/nodes/", "1"});
  ASSERT_FALSE(sync().ok());
  // A new version meanwhile: its download has a name of its own, so the
  // next download would not overwrite the broken one.
  const std::string newer(150000, 'y');
  server_put("big.bin", newer);
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(read("big.bin"), newer);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(TempFolderTest, ALinkInPlaceOfTheTemporaryFolderIsNotFollowed) {
  const fs::path outside = work_->path() / "outside";
  write_file(outside / "keep.txt", "not Korvel's");
  fs::create_directories(at(".korvel"));
  fs::create_directory_symlink(outside, at(".korvel/tmp"));
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(read_file(outside / "keep.txt"), "not Korvel's");
}

}  // namespace
}  // namespace korvel::engine::testing
