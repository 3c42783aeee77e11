// The scan that looks only where the watcher saw changes, against a whole
// walk of the same tree: real files in a temporary folder, the real watcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "common/product.h"
#include "engine/local_scan.h"
#include "platform/test_support.h"

namespace korvel::engine {
namespace {

namespace fs = std::filesystem;

// What a scan hands out: the path map and the paths that could not be read. The defaulted ==
// compares both, so sizes and mtimes must agree as well as paths.
struct Views {
  LocalMap local;
  std::set<std::string> unreadable;
  bool operator==(const Views&) const = default;
};

// Used by gtest to print a failed comparison: each path, with a slash for folders, its size and
// mtime, then the unreadable marks.
void PrintTo(const Views& views, std::ostream* out) {
  for (const auto& [rel, item] : views.local)
    *out << "\n  " << rel << (item.is_folder ? "/" : "") << " " << item.size << " " << item.mtime;
  for (const std::string& rel : views.unreadable) *out << "\n  unreadable " << rel;
}

// Writes `content` to `path`, making the folders above it.
void put(const fs::path& path, const std::string& content) {
  // Later steps write into folders that do not exist yet, such as made/inner.
  fs::create_directories(path.parent_path());
  platform::testing::write_file(path, content);
}

void set_mtime(const fs::path& path, fs::file_time_type time) { fs::last_write_time(path, time); }

// The tree every case starts from, with a folder outside the root to move in.
void make_tree(const fs::path& root, const fs::path& outside) {
  // Files sit at depths one to five. The outside folder is not under the root, so anything moved
  // in from it arrives without events for its contents.
  put(root / "top.txt", "top");
  put(root / "a" / "one.txt", "one");
  put(root / "a" / "b" / "two.txt", "two");
  put(root / "c" / "three.txt", "three");
  put(root / "deep" / "x" / "y" / "z" / "four.txt", "four");
  // The personal scan skips this folder at the top, while the company scanner uses it as its own
  // root.
  put(root / product::kCompanyFolder / "shared.txt", "shared");
  put(outside / "m" / "n" / "moved.txt", "moved");
  put(outside / "m" / "top-of-m.txt", "m");
}

// A named change to the live tree. Steps are cumulative: each relies on what earlier ones left,
// such as a/uno.txt from the rename.
struct Step {
  const char* what;
  std::function<void(const fs::path& root, const fs::path& outside)> change;
};

// The a/.korvel steps rely on merge looking at every deeper folder named .korvel whole on each
// scan, since only the top one is skipped.
const Step kSteps[] = {
    {"new file", [](auto& r, auto&) { put(r / "a" / "new.txt", "new"); }},
    {"edit in place", [](auto& r, auto&) { put(r / "a" / "one.txt", "one, longer now"); }},
    {"same-size edit with the old time",
     [](auto& r, auto&) {
       // "three" and "THREE" are both five bytes, and the old time is put back, so size and mtime
       // are unchanged.
       const auto before = fs::last_write_time(r / "c" / "three.txt");
       put(r / "c" / "three.txt", "THREE");
       set_mtime(r / "c" / "three.txt", before);
     }},
    {"delete", [](auto& r, auto&) { fs::remove(r / "a" / "b" / "two.txt"); }},
    {"rename within a folder", [](auto& r, auto&) { fs::rename(r / "a" / "one.txt", r / "a" / "uno.txt"); }},
    {"rename across folders", [](auto& r, auto&) { fs::rename(r / "c" / "three.txt", r / "a" / "b" / "three.txt"); }},
    {"folder created with content",
     [](auto& r, auto&) {
       // made is new to the base, so merge walks it whole rather than building on nothing.
       put(r / "made" / "inner" / "f.txt", "f");
       put(r / "made" / "g.txt", "g");
     }},
    {"folder moved in from outside", [](auto& r, auto& o) { fs::rename(o / "m", r / "c" / "m"); }},
    {"change inside the folder moved in", [](auto& r, auto&) { put(r / "c" / "m" / "n" / "later.txt", "l"); }},
    {"folder moved within the tree", [](auto& r, auto&) { fs::rename(r / "c" / "m", r / "deep" / "m"); }},
    {"change inside the folder moved within",
     [](auto& r, auto&) { put(r / "deep" / "m" / "n" / "after-move.txt", "a"); }},
    {"folder deleted", [](auto& r, auto&) { fs::remove_all(r / "made"); }},
    {"a file replaced by a folder",
     [](auto& r, auto&) {
       // top.txt was a file in the base, so the folder now at its path is walked whole.
       fs::remove(r / "top.txt");
       put(r / "top.txt" / "inside.txt", "i");
     }},
    {"and back",
     [](auto& r, auto&) {
       fs::remove_all(r / "top.txt");
       put(r / "top.txt", "top again");
     }},
    {"a folder replaced by a file",
     [](auto& r, auto&) {
       // No folder is found at a/b, so its parent a is listed instead, and whatever the base held
       // below a/b is dropped.
       fs::remove_all(r / "a" / "b");
       put(r / "a" / "b", "b is a file");
     }},
    {"symbolic links",
     [](auto& r, auto&) {
       // scan_folder does not follow links and keeps only files and folders; a partial scan must
       // treat both links the same way.
       fs::create_directory_symlink(r / "deep", r / "a" / "link-to-folder");
       fs::create_symlink(r / "a" / "uno.txt", r / "c" / "link-to-file");
     }},
    {"permissions",
     [](auto& r, auto&) {
       // Both items stay readable, and deep/x stays listable; only write is taken away. TearDown
       // adds the rights back so the temporary folder can be removed.
       fs::permissions(r / "a" / "uno.txt", fs::perms::owner_read);
       fs::permissions(r / "deep" / "x", fs::perms::owner_read | fs::perms::owner_exec);
     }},
    {"a deep change",
     [](auto& r, auto&) {
       // deep/x/y/z keeps its own rights, so writing here still works after the previous step.
       put(r / "deep" / "x" / "y" / "z" / "four.txt", "four, edited");
       put(r / "deep" / "x" / "y" / "z" / "five.txt", "five");
     }},
    {"names never synced", [](auto& r, auto&) {
       put(r / "a" / "~$lock.docx", "l");
       // A folder whose name ends in .tmp is left out together with everything below it.
       put(r / "a" / "work.tmp" / "x.txt", "x");
       put(r / "c" / "Thumbs.db", "t");
     }},
    {"a synced folder named like the service folder", [](auto& r, auto&) { put(r / "a" / ".korvel" / "s.txt", "s"); }},
    {"a change inside it", [](auto& r, auto&) { put(r / "a" / ".korvel" / "t.txt", "t"); }},
    {"the service folder and the company folder",
     [](auto& r, auto&) {
       // The personal scanner skips both at the top; the company scanner, rooted in the company
       // folder, must see more.txt.
       put(r / ".korvel" / "tmp" / "part", "p");
       put(r / product::kCompanyFolder / "more.txt", "m");
     }},
    {"nothing changed", [](auto&, auto&) {}},
};

// Each case gets a fresh tree, a real watcher on the root, and FolderScans built on it, which
// provides a personal and a company scanner.
class PartialScan : public ::testing::Test {
 protected:
  void SetUp() override {
    make_tree(root_, outside_);
    // The callback is empty: each case scans when it chooses.
    auto watcher = platform::FolderWatcher::start(root_, [] {});
    ASSERT_TRUE(watcher.ok()) << watcher.error().text;
    watcher_ = std::move(watcher).value();
    scans_ = std::make_unique<FolderScans>(watcher_.get());
  }

  void TearDown() override {
    // Rights taken away in a case would keep the folder from being removed.
    std::error_code ignored;
    // Errors go to an error_code so a bad entry cannot throw. Links are skipped because
    // fs::permissions would act on their targets.
    for (auto it = fs::recursive_directory_iterator(dir_.path(), ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }

  // One scan through the scanner, its views given back as a pass does.
  Views scan(LocalScan& scanner, const fs::path& root, AccessMode mode) {
    // give_back moves the views back into the scanner, so a copy is taken first. The scanner gets
    // back exactly what it lent, with nothing dropped, and keeps it as its base.
    Views views;
    scanner.scan(root, mode, views.local, views.unreadable);
    Views copy = views;
    scanner.give_back(views.local, views.unreadable);
    return copy;
  }

  // The reference: a whole walk with no scanner state.
  static Views walk(const fs::path& root, AccessMode mode) {
    Views views;
    views.local = scan_local(root, mode, &views.unreadable);
    return views;
  }

  platform::testing::TempDir dir_;
  // Members are initialised in declaration order, so dir_ already exists here.
  fs::path root_ = dir_.path() / "root";
  fs::path outside_ = dir_.path() / "outside";
  std::unique_ptr<platform::FolderWatcher> watcher_;
  // Declared after watcher_, so it is destroyed first; it is given the watcher's raw pointer.
  std::unique_ptr<FolderScans> scans_;
};

// After one whole scan each, every step is applied in turn. Both scanners must match a fresh walk
// without falling back to a whole walk, even when a change lies outside the company root.
TEST_F(PartialScan, EveryChangeSeenOnlyWhereItHappenedGivesWhatAWholeWalkGives) {
  LocalScan& personal = scans_->personal();
  LocalScan& company = scans_->company();
  const fs::path company_root = root_ / product::kCompanyFolder;
  EXPECT_EQ(scan(personal, root_, AccessMode::Personal), walk(root_, AccessMode::Personal));
  EXPECT_TRUE(personal.last_was_whole()) << "the first scan walks everything";
  EXPECT_EQ(scan(company, company_root, AccessMode::CompanyEditable), walk(company_root, AccessMode::CompanyEditable));
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    step.change(root_, outside_);
    EXPECT_EQ(scan(personal, root_, AccessMode::Personal), walk(root_, AccessMode::Personal));
    EXPECT_FALSE(personal.last_was_whole());
    EXPECT_EQ(scan(company, company_root, AccessMode::CompanyEditable),
              walk(company_root, AccessMode::CompanyEditable));
    EXPECT_FALSE(company.last_was_whole());
  }
}

// Each step is tested against a base that has only ever seen one whole walk, not a string of
// partial scans.
TEST_F(PartialScan, EachChangeAloneAfterAWholeWalk) {
  const size_t count = std::size(kSteps);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(kSteps[i].what);
    // Rights come back before the tree is removed, and the old watcher is gone before SetUp starts
    // a new one.
    TearDown();
    watcher_.reset();
    fs::remove_all(root_);
    fs::remove_all(outside_);
    SetUp();
    // The steps before this one make the tree it expects.
    for (size_t before = 0; before < i; ++before) kSteps[before].change(root_, outside_);
    LocalScan& personal = scans_->personal();
    scan(personal, root_, AccessMode::Personal);
    ASSERT_TRUE(personal.last_was_whole());
    kSteps[i].change(root_, outside_);
    EXPECT_EQ(scan(personal, root_, AccessMode::Personal), walk(root_, AccessMode::Personal));
    EXPECT_FALSE(personal.last_was_whole());
  }
}

// walk_everything makes only the next scan a whole one; the scan after it is partial again.
TEST_F(PartialScan, AfterSleepEverythingIsWalkedAndThenOnlyTheChangesAgain) {
  LocalScan& personal = scans_->personal();
  scan(personal, root_, AccessMode::Personal);
  scans_->walk_everything();
  put(root_ / "a" / "new.txt", "n");
  EXPECT_EQ(scan(personal, root_, AccessMode::Personal), walk(root_, AccessMode::Personal));
  EXPECT_TRUE(personal.last_was_whole());
  put(root_ / "a" / "newer.txt", "n");
  EXPECT_EQ(scan(personal, root_, AccessMode::Personal), walk(root_, AccessMode::Personal));
  EXPECT_FALSE(personal.last_was_whole());
}

// A new folder now stands at the root path, so the record cannot cover it: the scan walks whole,
// and the scans report the root as lost.
TEST_F(PartialScan, TheRootReplacedIsWalkedWholeAndAsksForANewWatcher) {
  LocalScan& personal = scans_->personal();
  scan(personal, root_, AccessMode::Personal);
  fs::rename(root_, dir_.path() / "old-root");
  put(root_ / "fresh.txt", "f");
  EXPECT_EQ(scan(personal, root_, AccessMode::Personal), walk(root_, AccessMode::Personal));
  EXPECT_TRUE(personal.last_was_whole());
  EXPECT_TRUE(scans_->root_lost());
}

// One row goes missing with no dropped paths named, so give_back distrusts the view and drops the
// base; the next scan walks whole even though nothing changed.
TEST_F(PartialScan, AViewChangedWhileLentIsNotBuiltOn) {
  LocalScan& personal = scans_->personal();
  Views views;
  personal.scan(root_, AccessMode::Personal, views.local, views.unreadable);
  views.local.erase("top.txt");
  personal.give_back(views.local, views.unreadable);
  EXPECT_EQ(scan(personal, root_, AccessMode::Personal), walk(root_, AccessMode::Personal));
  EXPECT_TRUE(personal.last_was_whole());
}

// The view shrinks and the missing folder is named, so the base is kept and "a" becomes a place
// the merge looks at whole, restoring what was taken out.
TEST_F(PartialScan, FoldersAPassTookOutAreLookedAtAgain) {
  LocalScan& personal = scans_->personal();
  Views views;
  personal.scan(root_, AccessMode::Personal, views.local, views.unreadable);
  // As a pass takes a folder left out of this computer out of its views.
  views.local.erase_if([](const auto& item) { return item.first == "a" || item.first.starts_with("a/"); });
  personal.give_back(views.local, views.unreadable, {"a"});
  EXPECT_EQ(scan(personal, root_, AccessMode::Personal), walk(root_, AccessMode::Personal));
  EXPECT_FALSE(personal.last_was_whole());
}

// What the watcher's record says decides how much is looked at: a record
// that cannot be trusted (the kernel's queue overflowed, a folder could not
// be watched) means the whole root; a lost watch means that folder whole.
TEST(PartialScanRecord, AnUntrustedRecordWalksEverythingAndALostWatchItsFolder) {
  platform::testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  make_tree(root, dir.path() / "outside");
  platform::FolderChanges next;
  // No watcher here: each scan takes the pending record and leaves an empty one, so a record is
  // used only once.
  LocalScan scanner([&] { return std::exchange(next, {}); });
  Views views;
  scanner.scan(root, AccessMode::Personal, views.local, views.unreadable);
  ASSERT_TRUE(scanner.last_was_whole());

  // Unseen by the record: a partial scan keeps the old view, which is how
  // the test tells which kind of scan ran.
  put(root / "a" / "b" / "unseen.txt", "u");
  // A lost watch on a/b makes merge walk that folder whole, which finds unseen.txt although
  // nothing recorded it.
  next.trees.insert("a/b");
  scanner.scan(root, AccessMode::Personal, views.local, views.unreadable);
  EXPECT_FALSE(scanner.last_was_whole());
  EXPECT_TRUE(views.local.count("a/b/unseen.txt")) << "the lost watch's folder is looked at whole";

  put(root / "c" / "unseen.txt", "u");
  // scan gives the lent views back itself before it starts. With nothing recorded, the base is
  // handed out again unchanged.
  scanner.scan(root, AccessMode::Personal, views.local, views.unreadable);
  EXPECT_FALSE(views.local.count("c/unseen.txt")) << "nothing recorded, nothing looked at";

  // An untrusted record walks the whole root, which finally picks up c/unseen.txt.
  next.everything = true;
  scanner.scan(root, AccessMode::Personal, views.local, views.unreadable);
  EXPECT_TRUE(scanner.last_was_whole());
  EXPECT_TRUE(views.local.count("c/unseen.txt"));
  scanner.give_back(views.local, views.unreadable);
}

}  // namespace
}  // namespace korvel::engine
