/*
 * Tests FolderWatcher by counting its on_change calls. Each test shapes the tree, starts the
 * watcher, changes the tree, and then expects either a report within kReported or silence for
 * kQuiet. settle() separates two steps of one test, so a report caused by the first step is not
 * taken for one caused by the second. The last two tests read take_changes() directly instead of
 * the counter.
 */
#include "platform/watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

// A change is expected within kReported; "nothing reported" is judged after
// kQuiet of silence.
constexpr auto kReported = 5s;
// kQuiet serves twice: as the silence that proves nothing was reported, and as settle()'s pause.
constexpr auto kQuiet = 500ms;

class Watcher : public ::testing::Test {
 protected:
  void start() {
    // The callback runs on the watcher's thread; CallCounter guards its count with a mutex, so
    // hit() may race the test's waits.
    auto watcher = FolderWatcher::start(root_, [this] { changes_.hit(); });
    ASSERT_TRUE(watcher.ok()) << watcher.error().text;
    watcher_ = std::move(watcher).value();
  }

  // Waits until the watcher has had time to take in what just happened
  // (new watches added), then forgets the changes counted so far.
  void settle() {
    // The pause lets the watcher add watches for new folders and report the extra change a
    // non-empty new folder gives. Resetting the counter only afterwards keeps those late reports
    // out of the next check.
    std::this_thread::sleep_for(kQuiet);
    changes_.reset();
  }

  bool reported() { return changes_.wait_for_at_least(1, kReported); }
  bool silent() { return !changes_.wait_for_at_least(1, kQuiet); }

  testing::TempDir dir_;
  // root_ is initialised from dir_, which works only because dir_ is declared first and so is
  // constructed first.
  fs::path root_ = dir_.path();
  testing::CallCounter changes_;
  // Declared last, watcher_ is destroyed first: its thread is joined while changes_ and the
  // folder, both used by the callback's `this`, still exist.
  std::unique_ptr<FolderWatcher> watcher_;
};

TEST_F(Watcher, ReportsAChangeInAFolderMadeAfterStart) {
  start();
  fs::create_directories(root_ / "a" / "b");
  // The report may come from creating the folders alone; the second write after settle() is what
  // proves "b" itself is watched.
  write_file(root_ / "a" / "b" / "new.txt", "1");
  EXPECT_TRUE(reported());
  settle();
  write_file(root_ / "a" / "b" / "new.txt", "2");
  EXPECT_TRUE(reported()) << "the new nested folder is watched";
}

TEST_F(Watcher, ReportsChangesInFoldersThatExistedAtStart) {
  fs::create_directories(root_ / "deep" / "er");
  start();
  write_file(root_ / "deep" / "er" / "f.txt", "x");
  EXPECT_TRUE(reported());
  settle();
  fs::remove(root_ / "deep" / "er" / "f.txt");
  EXPECT_TRUE(reported());
}

TEST_F(Watcher, TenQuickWritesReportAtLeastOnce) {
  start();
  // The ten writes may come in as any number of events; at least one report is required, not ten.
  for (int i = 0; i < 10; ++i) write_file(root_ / "burst.txt", std::to_string(i));
  EXPECT_TRUE(reported());
}

TEST_F(Watcher, IgnoresEverythingInsideServiceFolders) {
  fs::create_directories(root_ / "sub");
  start();
  fs::create_directories(root_ / ".korvel" / "tmp");
  // A nested ".korvel" two levels below a watched folder must be ignored as well as the one at the
  // root.
  fs::create_directories(root_ / "sub" / ".korvel" / "tmp" / "deeper");
  for (int i = 0; i < 5; ++i) {
    write_file(root_ / ".korvel" / "tmp" / "download.part", std::to_string(i));
    write_file(root_ / "sub" / ".korvel" / "tmp" / "deeper" / "x", std::to_string(i));
  }
  // A rename inside the service folder must stay silent too, not only writes.
  fs::rename(root_ / ".korvel" / "tmp" / "download.part", root_ / ".korvel" / "tmp" / "renamed.part");
  EXPECT_TRUE(silent()) << changes_.count() << " changes reported";
}

TEST_F(Watcher, ServiceFolderThatExistedAtStartIsIgnoredToo) {
  fs::create_directories(root_ / ".korvel" / "tmp");
  start();
  write_file(root_ / ".korvel" / "tmp" / "t", "x");
  EXPECT_TRUE(silent());
  write_file(root_ / "visible.txt", "x");
  // The report after the silence shows the watcher is alive, so the silence meant ignoring rather
  // than a dead watcher.
  EXPECT_TRUE(reported());
}

TEST_F(Watcher, DoesNotFollowLinkedFolders) {
  testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), root_ / "link");
  start();
  // The file changes only under the link's target, which lies outside the tree; a report would
  // mean the link was followed.
  write_file(outside.path() / "f.txt", "x");
  EXPECT_TRUE(silent());
}

TEST_F(Watcher, WatchesAFolderTreeMovedIn) {
  testing::TempDir outside;
  fs::create_directories(outside.path() / "tree" / "sub");
  write_file(outside.path() / "tree" / "sub" / "f.txt", "x");
  start();
  // The tree arrives whole by a rename, with its subfolder already inside; the later write checks
  // that "sub" got its own watch.
  fs::rename(outside.path() / "tree", root_ / "tree");
  EXPECT_TRUE(reported());
  settle();
  write_file(root_ / "tree" / "sub" / "f.txt", "y");
  EXPECT_TRUE(reported());
}

TEST_F(Watcher, ForgetsAFolderMovedOut) {
  testing::TempDir outside;
  fs::create_directories(root_ / "leaving" / "sub");
  start();
  fs::rename(root_ / "leaving", outside.path() / "left");
  EXPECT_TRUE(reported());
  settle();
  // Both the folder that left and its subfolder must have lost their watches.
  write_file(outside.path() / "left" / "sub" / "f.txt", "x");
  write_file(outside.path() / "left" / "g.txt", "x");
  EXPECT_TRUE(silent());
}

TEST_F(Watcher, FolderRenamedInsideTheTreeKeepsReporting) {
  fs::create_directories(root_ / "old" / "sub");
  start();
  fs::rename(root_ / "old", root_ / "new");
  EXPECT_TRUE(reported());
  settle();
  write_file(root_ / "new" / "sub" / "f.txt", "x");
  EXPECT_TRUE(reported());
}

TEST_F(Watcher, FolderRenamedIntoTheServiceFolderFallsSilent) {
  fs::create_directories(root_ / "work" / "sub");
  fs::create_directories(root_ / ".korvel");
  start();
  // Moving into ".korvel" counts as a change, because "work" leaves the synced part of the tree,
  // yet its contents are ignored from then on.
  fs::rename(root_ / "work", root_ / ".korvel" / "work");
  EXPECT_TRUE(reported()) << "the folder left the synced part of the tree";
  settle();
  write_file(root_ / ".korvel" / "work" / "sub" / "f.txt", "x");
  EXPECT_TRUE(silent());
}

TEST_F(Watcher, RefusesAMissingRoot) {
  auto watcher = FolderWatcher::start(root_ / "absent", [] {});
  ASSERT_FALSE(watcher.ok());
  // The error text must name the path that was refused.
  EXPECT_NE(watcher.error().text.find("absent"), std::string::npos);
}

}  // namespace
}  // namespace korvel::platform

namespace korvel::platform {
namespace {

TEST_F(Watcher, RecordsWhereTheChangesWere) {
  fs::create_directories(root_ / "a" / "b");
  start();
  // The first take after start() always says everything, whatever has happened since.
  EXPECT_TRUE(watcher_->take_changes().everything) << "nothing is known before the first look";
  write_file(root_ / "a" / "b" / "f.txt", "1");
  testing::TempDir outside;
  fs::create_directories(outside.path() / "new" / "inner");
  fs::rename(outside.path() / "new", root_ / "new");
  fs::create_directories(root_ / ".korvel");
  write_file(root_ / ".korvel" / "part", "p");
  // Events already queued are read by the take itself.
  const FolderChanges changes = watcher_->take_changes();
  EXPECT_FALSE(changes.everything);
  // "" stands for the root, whose direct entries changed; "a" is absent because only "a/b" gained
  // a file. The write under ".korvel" adds nothing.
  EXPECT_EQ(changes.folders, (std::set<std::string>{"", "a/b"}));
  // The moved-in "new" is listed as a tree to look at whole, and its "inner" is covered by it.
  EXPECT_EQ(changes.trees, (std::set<std::string>{"new"}));
  // A second take right away returns a fresh, empty record that is not marked everything.
  const FolderChanges none = watcher_->take_changes();
  EXPECT_FALSE(none.everything);
  EXPECT_TRUE(none.folders.empty() && none.trees.empty());
}

TEST_F(Watcher, TheRootMovedAwayIsLostForGood) {
  start();
  (void)watcher_->take_changes();
  fs::rename(root_, root_.string() + "-moved");
  const FolderChanges changes = watcher_->take_changes();
  EXPECT_TRUE(changes.everything && changes.root_lost);
  // root_lost is reported again on every later take, not only once.
  EXPECT_TRUE(watcher_->take_changes().root_lost);
  // The root is moved back so TempDir's removal at teardown finds it.
  fs::rename(root_.string() + "-moved", root_);
}

}  // namespace
}  // namespace korvel::platform
