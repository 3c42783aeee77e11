// Passes whose scan looks only where the folder watcher saw changes, against
// the real server: after each change, a pass over a whole walk of the folder
// finds nothing more to do, so both reached the same decisions.
#include <chrono>
#include <functional>
#include <thread>

#include "engine/kept_views.h"
#include "engine/local_scan.h"
#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

struct Change {
  const char* what;
  std::function<void(EngineTest&)> apply;
};

const Change kChanges[] = {
    {"new file", [](EngineTest& t) { t.write("a/new.txt", "новый"); }},
    {"edit in place", [](EngineTest& t) { t.edit("a/one.txt", "первый, правленый"); }},
    {"delete", [](EngineTest& t) { fs::remove(t.at("a/b/two.txt")); }},
    {"rename within a folder", [](EngineTest& t) { fs::rename(t.at("a/new.txt"), t.at("a/renamed.txt")); }},
    {"rename across folders", [](EngineTest& t) { fs::rename(t.at("c/three.txt"), t.at("a/b/three.txt")); }},
    {"folder created with content",
     [](EngineTest& t) {
       t.write("made/inner/f.txt", "f");
       t.write("made/g.txt", "g");
     }},
    {"folder moved in from outside",
     [](EngineTest& t) {
       const fs::path outside = t.root().parent_path() / "outside";
       fs::create_directories(outside / "m" / "n");
       write_file(outside / "m" / "n" / "moved.txt", "принесённый");
       fs::rename(outside / "m", t.at("c/m"));
     }},
    {"folder deleted", [](EngineTest& t) { fs::remove_all(t.at("made")); }},
    {"a deep change", [](EngineTest& t) { t.write("deep/x/y/z/five.txt", "пять"); }},
    {"symbolic link", [](EngineTest& t) { fs::create_directory_symlink(t.at("deep"), t.at("a/link")); }},
};

class PartialScanPass : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto watcher = platform::FolderWatcher::start(root(), [] {});
    ASSERT_TRUE(watcher.ok()) << watcher.error().text;
    watcher_ = std::move(watcher).value();
    scans_ = std::make_unique<FolderScans>(watcher_.get());
  }

  // Feed, a pass scanning through the watcher's record, feed.
  EngineResult<void> partial_sync() {
    KORVEL_TRY(pull_changes(personal(), client()));
    PassContext ctx(root(), shared(), personal(), client());
    ctx.local_scan = &scans_->personal();
    KORVEL_TRY(run_pass(ctx));
    last_skipped_ = ctx.skipped;
    KORVEL_TRY(outcome_of(ctx.problems));
    return pull_changes(personal(), client());
  }

  // Runs partial passes until one ends at once because nothing changed.
  void settle() {
    for (int n = 0; n < 5; ++n) {
      ASSERT_TRUE(partial_sync().ok());
      if (last_skipped_) return;
    }
    FAIL() << "no pass found the folder unchanged";
  }

  // Changes made after a pass that found nothing to do: each must be seen,
  // and a whole walk after it must find nothing more.
  void expect_each_seen(const std::vector<Change>& changes) {
    for (const Change& change : changes) {
      SCOPED_TRACE(change.what);
      settle();
      change.apply(*this);
      ASSERT_TRUE(partial_sync().ok());
      EXPECT_FALSE(last_skipped_);
      const EntryMap entries_after = entries();
      const auto server_after = server_files();
      ASSERT_TRUE(sync().ok());  // a whole walk
      EXPECT_EQ(entries(), entries_after);
      EXPECT_EQ(server_files(), server_after);
    }
  }

  bool last_skipped_ = false;

  std::unique_ptr<platform::FolderWatcher> watcher_;
  std::unique_ptr<FolderScans> scans_;
};

TEST_F(PartialScanPass, AWholeWalkAfterEachChangeFindsNothingMoreToDo) {
  write("a/one.txt", "первый");
  write("a/b/two.txt", "второй");
  write("c/three.txt", "третий");
  write("deep/x/y/z/four.txt", "четвёртый");
  ASSERT_TRUE(partial_sync().ok());
  ASSERT_TRUE(scans_->personal().last_was_whole());
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.what);
    change.apply(*this);
    ASSERT_TRUE(partial_sync().ok());
    EXPECT_FALSE(scans_->personal().last_was_whole());
    const EntryMap entries_after = entries();
    const auto server_after = server_files();
    ASSERT_TRUE(sync().ok());  // a whole walk
    EXPECT_EQ(entries(), entries_after);
    EXPECT_EQ(server_files(), server_after);
  }
  // The deleted file and folder are held, not passed on.
  EXPECT_TRUE(server_files().count("a/b/two.txt"));
  EXPECT_TRUE(server_files().count("made/g.txt"));
  EXPECT_TRUE(server_files().count("c/m/n/moved.txt"));
  EXPECT_TRUE(server_files().count("deep/x/y/z/five.txt"));
}

TEST_F(PartialScanPass, APassAfterOneThatFoundNothingStillSeesEveryChange) {
  personal().set_setting("folder", root().string());
  write("a/one.txt", "первый");
  write("a/b/two.txt", "второй");
  write("c/three.txt", "третий");
  write("deep/x/y/z/four.txt", "четвёртый");
  ASSERT_TRUE(partial_sync().ok());
  expect_each_seen(std::vector<Change>(std::begin(kChanges), std::end(kChanges)));
  expect_each_seen({
      {"another device adds a file", [](EngineTest& t) { t.server_put("c/с диска.txt", "с диска"); }},
      {"another device edits a file", [](EngineTest& t) { t.server_put("a/one.txt", "правка с диска"); }},
      {"another device deletes a file",
       [](EngineTest& t) { t.server_delete({t.server_node("c/с диска.txt")->id}); }},
      {"a folder left out", [](EngineTest& t) { ASSERT_TRUE(set_left_out_folders(t.shared(), {"deep"}).ok()); }},
      {"the folder taken back", [](EngineTest& t) { ASSERT_TRUE(set_left_out_folders(t.shared(), {}).ok()); }},
      {"a held deletion given back", [](EngineTest& t) { restore(t.shared(), {"a/b/two.txt"}); }},
  });
  EXPECT_EQ(read("a/one.txt"), "правка с диска");
  EXPECT_FALSE(exists("c/с диска.txt"));
  EXPECT_EQ(read("a/b/two.txt"), "второй");
  EXPECT_EQ(read("deep/x/y/z/five.txt"), "пять");
}

// Paths too long to live inside a CompactString are held once: the views a
// pass keeps for the next share each path's text with the local view, and
// so does the local view of a later whole walk.
TEST_F(PartialScanPass, TheKeptViewsHoldEachLongPathOnce) {
  personal().set_setting("folder", root().string());
  const std::vector<std::string> long_paths = {"папка с длинным именем/файл с длинным именем.txt",
                                               "папка с длинным именем/второй длинный файл.txt",
                                               "a/a rather long name of a file.txt"};
  for (const std::string& path : long_paths) write(path, path);
  write("a/short.txt", "короткий");
  settle();

  KeptViews* kept = shared().kept_views(personal());
  ASSERT_NE(kept, nullptr);
  RemoteMap remote;
  LiveIds live_ids;
  EntryMap entries;
  ASSERT_TRUE(kept->take_remote(personal().versions(), remote, live_ids));
  ASSERT_TRUE(kept->take_entries(personal().versions(), entries));
  auto expect_shared = [&](const LocalMap& local) {
    for (const std::string& path : long_paths) {
      SCOPED_TRACE(path);
      const auto at_local = local.find(path);
      const auto at_remote = remote.find(path);
      const auto at_entries = entries.find(path);
      ASSERT_NE(at_local, local.end());
      ASSERT_NE(at_remote, remote.end());
      ASSERT_NE(at_entries, entries.end());
      EXPECT_TRUE(at_remote->first.shares_text_with(at_local->first));
      EXPECT_TRUE(at_entries->first.shares_text_with(at_local->first));
      EXPECT_TRUE(at_entries->second.path.shares_text_with(at_local->first));
    }
  };

  LocalMap local;
  std::set<std::string> unreadable;
  scans_->personal().scan(root(), AccessMode::Personal, local, unreadable);
  expect_shared(local);
  scans_->personal().walk_everything();
  scans_->personal().scan(root(), AccessMode::Personal, local, unreadable);
  ASSERT_TRUE(scans_->personal().last_was_whole());
  expect_shared(local);
  // A change the watcher reports is merged into the last scan, whose rows
  // keep their keys.
  write("b/another.txt", "ещё");
  for (int n = 0; n < 100 && local.count("b/another.txt") == 0; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    scans_->personal().scan(root(), AccessMode::Personal, local, unreadable);
  }
  ASSERT_TRUE(local.count("b/another.txt"));
  ASSERT_FALSE(scans_->personal().last_was_whole());
  expect_shared(local);
}

}  // namespace
}  // namespace korvel::engine::testing
