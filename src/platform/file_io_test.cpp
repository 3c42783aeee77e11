/*
 * Tests flush_to_disk: a written file flushes and keeps its content, and a missing file fails with
 * the system's own text for ENOENT.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

TEST(FlushToDisk, FlushesAFileAndNamesWhatStopsIt) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "done.part", "downloaded bytes");
  EXPECT_TRUE(flush_to_disk(dir.path() / "done.part").ok());
  EXPECT_EQ(testing::read_file(dir.path() / "done.part"), "downloaded bytes");

  auto missing = flush_to_disk(dir.path() / "gone.part");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, std::strerror(ENOENT));
}

}  // namespace
}  // namespace korvel::platform
