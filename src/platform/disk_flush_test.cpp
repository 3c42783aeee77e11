/*
 * Tests the disk flusher on a real batch: forty files are flushed together, renamed into two
 * nested folders, those folders and their parent flushed, and every content read back. Empty spans
 * must succeed. A missing file, a missing folder, or a file given as a folder must fail with the
 * system's own error text.
 */
#include "platform/disk_flush.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(DiskFlusher, FlushesAGroupOfFilesAndTheFoldersTheyWereRenamedInto) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "tmp");
  fs::create_directories(dir.path() / "a" / "b");
  std::vector<fs::path> written;
  for (int i = 0; i < 40; ++i) {
    written.push_back(dir.path() / "tmp" / (std::to_string(i) + ".part"));
    // File i holds i*1000 copies of one letter cycling through a to z. For example, file 27 is
    // 27000 'b's and file 0 is empty, so a mix-up between files shows in the read-back.
    testing::write_file(written.back(), std::string(static_cast<size_t>(i) * 1000, static_cast<char>('a' + i % 26)));
  }
  ASSERT_TRUE(disk_flusher().flush_files(written).ok());
  std::vector<fs::path> placed;
  for (size_t i = 0; i < written.size(); ++i) {
    // Odd indices go into a and even ones into a/b, so both folders receive renames.
    placed.push_back(dir.path() / (i % 2 ? "a" : "a/b") / ("f" + std::to_string(i)));
    fs::rename(written[i], placed.back());
  }
  const std::vector<fs::path> folders{dir.path() / "a", dir.path() / "a" / "b", dir.path()};
  ASSERT_TRUE(disk_flusher().flush_folders(folders).ok());
  for (size_t i = 0; i < placed.size(); ++i)
    EXPECT_EQ(testing::read_file(placed[i]), std::string(i * 1000, static_cast<char>('a' + i % 26)));
  EXPECT_TRUE(disk_flusher().flush_files({}).ok());
  EXPECT_TRUE(disk_flusher().flush_folders({}).ok());
}

TEST(DiskFlusher, NamesWhatStopsAGroup) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "here", "x");
  const struct {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    int error;
  } cases[] = {
      {{dir.path() / "here", dir.path() / "gone"}, {}, ENOENT},
      {{}, {dir.path(), dir.path() / "gone"}, ENOENT},
      {{}, {dir.path() / "here"}, ENOTDIR},
  };
  for (const auto& c : cases) {
    // A case without files exercises flush_folders and the others flush_files; the error text must
    // equal strerror of the expected code.
    auto flushed = c.files.empty() ? disk_flusher().flush_folders(c.folders) : disk_flusher().flush_files(c.files);
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error().text, std::strerror(c.error));
  }
}

}  // namespace
}  // namespace korvel::platform
