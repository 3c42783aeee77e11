// A downloaded file is recorded only once its content and its name are on
// the disk: its content is flushed before it takes its name, and the
// folders up to the root before its entry is written. Otherwise a power cut
// could leave an empty file, or the old one, under an entry that says the
// new version is synced, and the next pass would send that as the user's
// edit. A flusher that watches the pass checks the order.
#include <set>

#include "engine_fixture.h"
#include "platform/disk_flush.h"

namespace korvel::engine::testing {
namespace {

using Files = std::map<std::string, std::string>;

// What the disk and the records held at one flush.
struct Flush {
  bool folders = false;
  std::set<fs::path> paths;
  Files on_disk;
  std::map<std::string, std::optional<int64_t>> recorded;  // file entries: path → version
};

class WatchingFlusher : public platform::DiskFlusher {
 public:
  explicit WatchingFlusher(EngineTest& test) : test_(test) {}

  Result<void> flush_files(std::span<const fs::path> files) override {
    note(false, files);
    if (fail_files) return TextError{"Input/output error"};
    return platform::disk_flusher().flush_files(files);
  }
  Result<void> flush_folders(std::span<const fs::path> folders) override {
    note(true, folders);
    if (fail_folders) return TextError{"Input/output error"};
    return platform::disk_flusher().flush_folders(folders);
  }

  std::vector<Flush> flushes;
  bool fail_files = false;
  bool fail_folders = false;

 private:
  void note(bool folders, std::span<const fs::path> paths) {
    Flush flush{folders, std::set<fs::path>(paths.begin(), paths.end()), test_.local_files(), {}};
    for (const auto& [path, entry] : test_.entries())
      if (entry.kind == "file") flush.recorded[path] = entry.version_id;
    flushes.push_back(std::move(flush));
  }

  EngineTest& test_;
};

class DurableDownloads : public EngineTest {
 protected:
  EngineResult<void> sync_watched() {
    KORVEL_TRY(pull_changes(personal(), *client_));
    PassContext ctx(root(), shared(), personal(), *client_);
    ctx.flusher = &flusher;
    KORVEL_TRY(run_pass(ctx));
    KORVEL_TRY(outcome_of(ctx.problems));
    return pull_changes(personal(), *client_);
  }

  // `rel` came down with `content` as the server's current version, and the
  // flushes kept the order: content flushed while the path did not hold it
  // yet, then every folder up to the root flushed while the path held it
  // and its entry was not yet written, then the entry.
  void expect_landed_in_order(const std::string& rel, const std::string& content) {
    SCOPED_TRACE(rel);
    auto node = server_node(rel);
    ASSERT_TRUE(node.has_value());
    auto recorded = entry(rel);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->version_id, node->version_id);
    EXPECT_EQ(read(rel), content);

    const auto& flushes = flusher.flushes;
    auto holds_new = [&](const Flush& f) {
      auto it = f.on_disk.find(rel);
      return it != f.on_disk.end() && it->second == content;
    };
    auto records_new = [&](const Flush& f) {
      auto it = f.recorded.find(rel);
      return it != f.recorded.end() && it->second == node->version_id;
    };
    std::size_t names = 0;
    while (names < flushes.size() && !(flushes[names].folders && holds_new(flushes[names]))) ++names;
    ASSERT_LT(names, flushes.size()) << "no folder was flushed after the file took its name";
    EXPECT_FALSE(records_new(flushes[names])) << "recorded before its name was on the disk";
    for (fs::path folder = at(rel).parent_path();; folder = folder.parent_path()) {
      EXPECT_TRUE(flushes[names].paths.contains(folder)) << folder;
      if (folder == root()) break;
    }
    bool content_first = false;
    for (std::size_t i = 0; i < names; ++i)
      content_first = content_first || (!flushes[i].folders && !holds_new(flushes[i]) && !records_new(flushes[i]));
    EXPECT_TRUE(content_first) << "the content was not flushed before it took its name";
  }

  WatchingFlusher flusher{*this};
};

TEST_F(DurableDownloads, NewReplacedAndConflictDownloadsAreOnTheDiskBeforeTheyAreRecorded) {
  server_put("a/one.txt", "one from the drive");
  server_put("a/b/two.txt", "two from the drive");
  server_put("three.txt", "three from the drive");
  auto first = sync_watched();
  ASSERT_TRUE(first.ok()) << first.error().display_text();
  expect_landed_in_order("a/one.txt", "one from the drive");
  expect_landed_in_order("a/b/two.txt", "two from the drive");
  expect_landed_in_order("three.txt", "three from the drive");

  // A new version replaces a synced file; a file changed on both sides
  // keeps the local one as a conflict copy and takes the drive's.
  flusher.flushes.clear();
  server_put("three.txt", "three, second version");
  server_put("a/one.txt", "one, changed on the drive");
  edit("a/one.txt", "one, changed here");
  auto second = sync_watched();
  ASSERT_TRUE(second.ok()) << second.error().display_text();
  expect_landed_in_order("three.txt", "three, second version");
  expect_landed_in_order("a/one.txt", "one, changed on the drive");
  std::size_t copies = 0;
  for (const auto& [path, content] : local_files())
    if (path.find("конфликт") != std::string::npos && content == "one, changed here") ++copies;
  EXPECT_EQ(copies, 1u);
}

TEST_F(DurableDownloads, WhatTheDiskCouldNotFlushIsNotRecordedAndTheNextPassAdoptsIt) {
  server_put("a/one.txt", "one from the drive");
  server_put("two.txt", "two from the drive");
  const struct {
    const char* name;
    bool files;
    bool in_place;
  } cases[] = {{"content", true, false}, {"names", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flusher.fail_files = c.files;
    flusher.fail_folders = !c.files;
    auto failed = sync_watched();
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("Input/output error"), std::string::npos) << failed.error().message;
    EXPECT_FALSE(entry("a/one.txt").has_value());
    EXPECT_FALSE(entry("two.txt").has_value());
    EXPECT_EQ(exists("two.txt"), c.in_place);
  }
  flusher.fail_folders = false;
  ASSERT_TRUE(sync_watched().ok());
  EXPECT_EQ(local_files(), (Files{{"a/one.txt", "one from the drive"}, {"two.txt", "two from the drive"}}));
  EXPECT_EQ(server_files(), local_files());
  for (const char* rel : {"a/one.txt", "two.txt"}) {
    auto recorded = entry(rel);
    ASSERT_TRUE(recorded.has_value()) << rel;
    EXPECT_EQ(recorded->version_id, server_node(rel)->version_id) << rel;
  }
}

}  // namespace
}  // namespace korvel::engine::testing
