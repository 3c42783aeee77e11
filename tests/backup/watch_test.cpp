// Re-runs of a source the service has watched since its last run: a quiet
// source is not walked again, and every kind of change, a new process, a run
// that did not end well and rows reset for another account make the next
// run walk it whole.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "backup_fixture.h"

namespace korvel::backup::testing {
namespace {

constexpr int64_t kNow = 3'000'000;
// A row given a size its file does not have: a walk puts it right, a run
// that relies on the watcher leaves it.
constexpr int64_t kWrongSize = 999'999;

class WatchTest : public BackupTest {
 public:
  // A source `name` with two files, copied once.
  int64_t copied_docs(const std::string& name = "Docs") {
    put(name + "/still.txt", "still");
    put(name + "/sub/b.txt", "beta");
    int64_t id = add_source(name);
    run(id, kNow);
    EXPECT_EQ(source(id).state, "ok");
    return id;
  }

  // Gives the row of still.txt the wrong size.
  void spoil_row(int64_t id) {
    store::BackupFile row = files(id).at("still.txt");
    row.size = kWrongSize;
    personal().put_backup_file(id, row);
  }

  // Spoils the row, runs at `now` and answers whether the run walked.
  bool walked(int64_t id, int64_t now) {
    spoil_row(id);
    run(id, now);
    EXPECT_EQ(source(id).state, "ok");
    return files(id).at("still.txt").size != kWrongSize;
  }

  // A new service, as after the program started again.
  void restart() {
    service_ = std::make_shared<BackupService>(shared_, work_->path() / "backup-tmp", work_->path());
  }
};

std::string sha(const std::string& content) {
  engine::testing::TempFolder dir;
  engine::testing::write_file(dir.path() / "f", content);
  return engine::file_sha256(dir.path() / "f").value();
}

TEST_F(WatchTest, AQuietSourceIsNotWalkedAgainAndEachChangeMakesTheNextRunWalk) {
  int64_t id = copied_docs();
  EXPECT_FALSE(walked(id, kNow + 60)) << "nothing changed since the walk of the first run";
  // The watcher's view is all the run has: the spoiled row stays.
  EXPECT_EQ(files(id).at("still.txt").size, kWrongSize);

  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"same size, new content and time",
       [&] {
         put("Docs/sub/b.txt", "BETA");
         fs::last_write_time(folder("Docs/sub/b.txt"),
                             fs::last_write_time(folder("Docs/sub/b.txt")) + std::chrono::seconds(10));
       },
       [&] { EXPECT_EQ(drive()["Docs/sub/b.txt"], sha("BETA")); }},
      {"a file in a new folder", [&] { put("Docs/new/deep/c.txt", "gamma"); },
       [&] { EXPECT_EQ(drive()["Docs/new/deep/c.txt"], sha("gamma")); }},
      {"a file deleted", [&] { fs::remove(folder("Docs/sub/b.txt")); },
       [&] { EXPECT_TRUE(files(id).at("sub/b.txt").gone); }},
      {"a folder moved in from outside",
       [&] {
         put("Outside/d.txt", "delta");
         fs::rename(folder("Outside"), folder("Docs/new/deep/moved"));
       },
       [&] { EXPECT_EQ(drive()["Docs/new/deep/moved/d.txt"], sha("delta")); }},
  };
  int64_t now = kNow + 120;
  for (const Case& c : cases) {
    c.change();
    EXPECT_TRUE(walked(id, now += 60)) << c.what;
    c.check();
    EXPECT_FALSE(walked(id, now += 60)) << c.what << ": quiet again afterwards";
  }
}

TEST_F(WatchTest, WhatTheServiceCouldNotHaveSeenIsWalked) {
  struct Case {
    const char* name;  // of the source, and what happens after its first run
    std::function<void(int64_t id)> before;
  };
  const Case cases[] = {
      {"changed while no service watched",
       [&](int64_t) {
         service_.reset();
         put("changed while no service watched/still.txt", "STILL");
         restart();
       }},
      {"rows reset for another account", [&](int64_t) { personal().reset_sync(); }},
      {"the run before failed",
       [&](int64_t id) {
         put("the run before failed/sub/b.txt", "beta, edited");
         refuse_uploads();
         run(id, kNow + 30);
         admin({"clear-faults"});
         EXPECT_EQ(source(id).state, "error");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    int64_t id = copied_docs(name);
    c.before(id);
    if (files(id).count("still.txt")) spoil_row(id);
    run(id, kNow + 60);
    EXPECT_EQ(source(id).state, "ok");
    auto rows = files(id);
    for (const char* rel : {"still.txt", "sub/b.txt"}) {
      const fs::path file = folder(name + "/" + rel);
      EXPECT_EQ(rows[rel].size, static_cast<int64_t>(fs::file_size(file))) << rel;
      EXPECT_EQ(rows[rel].sha256, engine::file_sha256(file).value()) << rel;
      EXPECT_EQ(drive()[name + "/" + rel], engine::file_sha256(file).value()) << rel;
    }
  }
}

}  // namespace
}  // namespace korvel::backup::testing
