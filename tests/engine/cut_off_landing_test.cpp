// A download that took its name but whose entry was never written (the
// program was killed between the two, or the disk refused to flush the
// name) is known by the next pass as the drive version it is: a newer
// version on the drive then simply comes down, and only a file changed on
// the computer since is kept as a conflict copy.
#include "engine_fixture.h"
#include "platform/disk_flush.h"

namespace korvel::engine::testing {
namespace {

using Files = std::map<std::string, std::string>;

// Flushes like the real disk, but refuses the folders' flush while armed:
// the batch's renames are done and its entries are not written.
class NamesRefused : public platform::DiskFlusher {
 public:
  Result<void> flush_files(std::span<const fs::path> files) override {
    return platform::disk_flusher().flush_files(files);
  }
  Result<void> flush_folders(std::span<const fs::path>) override { return TextError{"Input/output error"}; }
};

class CutOffLanding : public EngineTest {
 protected:
  // A pass whose downloads land but are not recorded.
  void sync_cut_off() {
    ASSERT_TRUE(pull_changes(personal(), *client_).ok());
    NamesRefused refused;
    PassContext ctx(root(), shared(), personal(), *client_);
    ctx.flusher = &refused;
    (void)run_pass(ctx);
  }

  std::size_t conflict_copies() {
    std::size_t copies = 0;
    for (const auto& [path, content] : local_files()) {
      if (path.find("конфликт") != std::string::npos) ++copies;
    }
    return copies;
  }
};

// What happens between the cut-off landing and the next pass.
enum class Then { Nothing, DriveMovesOn, EditedHereAndDriveMovesOn, RenameUndoneAndDriveMovesOn };

TEST_F(CutOffLanding, TheNextPassKnowsTheLandedVersionAndKeepsOnlyRealEditsAside) {
  const struct {
    const char* name;
    bool synced_before;  // the device had recorded an older version
    Then then;
    const char* expected;       // at the path afterwards
    const char* expected_copy;  // the conflict copy's content, if one is made
  } cases[] = {
      {"drive unchanged", true, Then::Nothing, "second", nullptr},
      {"drive unchanged, new file", false, Then::Nothing, "second", nullptr},
      {"drive moved on", true, Then::DriveMovesOn, "third", nullptr},
      {"drive moved on, new file", false, Then::DriveMovesOn, "third", nullptr},
      {"edited after the rename", true, Then::EditedHereAndDriveMovesOn, "third", "edited here"},
      {"edited after the rename, new file", false, Then::EditedHereAndDriveMovesOn, "third", "edited here"},
      {"rename not done", true, Then::RenameUndoneAndDriveMovesOn, "third", nullptr},
      {"rename not done, new file", false, Then::RenameUndoneAndDriveMovesOn, "third", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "case" + std::to_string(++n) + "/doc.txt";
    if (c.synced_before) {
      server_put(rel, "first");
      ASSERT_TRUE(sync().ok());
      ASSERT_EQ(read(rel), "first");
    }
    const auto before = entry(rel);
    server_put(rel, "second");
    sync_cut_off();
    ASSERT_EQ(read(rel), "second");
    ASSERT_EQ(entry(rel), before) << "the landing was recorded after all";

    if (c.then == Then::EditedHereAndDriveMovesOn) edit(rel, "edited here");
    if (c.then == Then::RenameUndoneAndDriveMovesOn) {
      if (c.synced_before) {
        edit(rel, "first");
      } else {
        fs::remove(at(rel));
      }
    }
    if (c.then != Then::Nothing) server_put(rel, "third");

    auto synced = sync();
    ASSERT_TRUE(synced.ok()) << synced.error().display_text();
    Files expected{{rel, c.expected}};
    Files here;
    for (const auto& [path, content] : local_files()) {
      if (path.starts_with(fs::path(rel).parent_path().string() + "/")) here[path] = content;
    }
    if (c.expected_copy) {
      ASSERT_EQ(here.size(), 2u);
      for (const auto& [path, content] : here) {
        if (path != rel) {
          EXPECT_EQ(content, c.expected_copy) << path;
        }
      }
    } else {
      EXPECT_EQ(here, expected);
    }
    EXPECT_EQ(read(rel), c.expected);
    auto recorded = entry(rel);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->version_id, server_node(rel)->version_id);
  }
  // Every copy made is on the drive too, and nothing else was sent.
  EXPECT_EQ(server_files(), local_files());
  EXPECT_EQ(conflict_copies(), 2u);
}

}  // namespace
}  // namespace korvel::engine::testing
