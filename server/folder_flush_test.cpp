/*
 * Checks that only real folders can be flushed, that a parent is flushed only after a new folder,
 * and that a completed upload flushes its blob's folders before its version appears in the change
 * feed. Each test works in its own temporary folder, removed afterwards.
 */
#include "folder_flush.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "admin.h"
#include "service.h"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;

class FolderFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-folder-flush-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

TEST_F(FolderFlushTest, OnlyARealFolderIsFlushed) {
  fs::create_directories(dir / "blobs" / "ab");
  std::ofstream(dir / "file") << "x";
  const struct {
    fs::path path;
    bool flushed;
  } cases[] = {{dir / "blobs" / "ab", true}, {dir / "blobs", true}, {dir / "missing", false}, {dir / "file", false}};
  for (const auto& c : cases) EXPECT_EQ(flush_folder(c.path), c.flushed) << c.path;
}

TEST_F(FolderFlushTest, ANewFolderIsFlushedInItsParentToo) {
  const fs::path folder = dir / "blobs" / "ab";
  // With created false only the folder itself is flushed; with true its parent, dir/blobs, follows
  // it in that order.
  for (const bool created : {false, true}) {
    std::vector<fs::path> flushed;
    EXPECT_TRUE(flush_new_name(folder, created, [&](const fs::path& f) {
      flushed.push_back(f);
      return true;
    }));
    std::vector<fs::path> expected{folder};
    if (created) expected.push_back(dir / "blobs");
    EXPECT_EQ(flushed, expected) << created;
  }
  // When the first flush fails the whole call is false, and the parent is never flushed.
  EXPECT_FALSE(flush_new_name(folder, true, [](const fs::path&) { return false; }));
}

// A completed upload's blob is renamed into blobs/xx/; its folder (and
// blobs/ when xx is new) reaches the disk before the version is committed.
TEST_F(FolderFlushTest, AnUploadsBlobNameIsFlushedBeforeItsVersionIsRecorded) {
  ASSERT_EQ(run_admin(dir, 1000, {"add-user", "a@example.com", "secret-password"}), 0);
  std::vector<fs::path> flushed;
  std::vector<bool> recorded_at_flush;
  // Set once the service exists; the flush callback only runs during the upload, after that.
  Service* running = nullptr;
  Caller caller;
  Options options;
  options.data = dir;
  options.pbkdf2_iterations = 1000;
  options.part_bytes = 128 * 1024;
  // Wraps the real flush and records, at each call, the folder and whether the feed already lists
  // big.bin, that is, whether the version was already committed.
  options.folder_flush = [&](const fs::path& folder) {
    flushed.push_back(folder);
    auto page = running->changes(caller, "0");
    recorded_at_flush.push_back(page && page->dump().find("big.bin") != std::string::npos);
    return flush_folder(folder);
  };
  Service service(options);
  running = &service;
  auto login = service.login(R"({"email":"a@example.com","password":"secret-password","totp":null})");
  ASSERT_TRUE(login.ok());
  auto who = service.authenticate("Bearer " + (*login)["token"].get<std::string>());
  ASSERT_TRUE(who.ok());
  caller = *who;

  // Larger than what the server keeps in its database, so it is a blob.
  const std::string content(100 * 1024, 'k');
  auto session = service.create_upload(caller, R"({"name":"big.bin","size":102400,"parent_id":null})");
  ASSERT_TRUE(session.ok()) << session.error().detail;
  const std::string id = (*session)["id"].get<std::string>();
  auto part = service.put_part(caller, id, "0", Service::PartBody{static_cast<int64_t>(content.size()),
                                                                   [&](const UploadFiles::PieceSink& sink) {
                                                                     return sink(content);
                                                                   }});
  ASSERT_TRUE(part.ok()) << part.error().detail;
  auto done = service.complete_upload(caller, id);
  ASSERT_TRUE(done.ok()) << done.error().detail;

  ASSERT_FALSE(flushed.empty());
  // The first flush is the blob's folder under blobs; that folder was new, so blobs itself is
  // flushed second, and nothing else.
  EXPECT_EQ(flushed[0].parent_path(), dir / "blobs");
  EXPECT_EQ(flushed, (std::vector<fs::path>{flushed[0], dir / "blobs"}));
  // No flush saw big.bin in the feed: the names were durable before the version was recorded.
  EXPECT_EQ(recorded_at_flush, std::vector<bool>(flushed.size(), false));
  auto page = service.changes(caller, "0");
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->dump().find("big.bin"), std::string::npos);
}

}  // namespace
}  // namespace korvel::server
