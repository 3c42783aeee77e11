// Settling a conflict pair a pass made, against the reference server with
// real files: what stays current, where the other content is kept, what a
// change meanwhile or a kill at any step leaves behind.
#include <future>
#include <mutex>
#include <set>

#include "engine_fixture.h"
#include "platform/credentials.h"

namespace korvel::engine::testing {
namespace {

constexpr const char* kPath = "Отчёты/план.txt";
constexpr const char* kMine = "мой план";
constexpr const char* kDrive = "план с другого ПК";
constexpr const char* kThird = "третья правка с другого ПК";

class SettleConflict : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    personal().set_setting("folder", root().string());
    write(kPath, "общий план");
    ASSERT_TRUE(sync().ok());
    server_put(kPath, kDrive);
    edit(kPath, kMine);
    ASSERT_TRUE(sync().ok());
    const std::vector<ConflictPair> pairs = conflict_pairs(root());
    ASSERT_EQ(pairs.size(), 1u);
    copy_ = pairs[0].copy;
    node_ = entry(kPath)->node_id;
    trash_before_ = trash_files();
    first_version_ = *entry(kPath)->version_id;
  }

  Result<void, std::string> settle(KeepChoice keep, const SettleSteps& steps = {}) {
    return settle_conflict(shared(), kPath, copy_, keep, steps);
  }

  // Every content the file's node held from the conflict on, oldest first.
  std::vector<std::string> versions() {
    std::vector<std::string> contents;
    const std::optional<store::RemoteNode> now = server_node(kPath);
    if (!now || !now->version_id) return contents;
    for (int64_t version = first_version_; version <= *now->version_id; ++version) {
      std::string content;
      auto got = client().download_to(node_, version, [&](std::string_view chunk) {
        content += chunk;
        return true;
      });
      if (got) contents.push_back(content);
    }
    return contents;
  }

  static bool holds(const std::map<std::string, std::string>& files, const std::string& content) {
    for (const auto& [name, text] : files)
      if (text == content) return true;
    return false;
  }
  // On the disk under any name, or put in the trash since the conflict (the
  // trash is the test binary's, shared by every case).
  bool on_computer(const std::string& content) {
    std::map<std::string, std::string> trashed;
    for (auto& [name, text] : trash_files())
      if (!trash_before_.count(name)) trashed[name] = text;
    return holds(local_files(), content) || holds(trashed, content);
  }
  // On the drive under any name, or among the file's versions.
  bool on_drive(const std::string& content) {
    const std::vector<std::string> kept = versions();
    return holds(server_files(), content) || std::find(kept.begin(), kept.end(), content) != kept.end();
  }
  bool kept(const std::string& content) { return on_computer(content) || on_drive(content); }

  std::set<std::string> pending_paths() {
    std::set<std::string> paths;
    for (const PendingItem& item : pending_items(shared())) paths.insert(item.path);
    return paths;
  }

  std::string copy_;
  std::map<std::string, std::string> trash_before_;
  int64_t node_ = 0;
  int64_t first_version_ = 0;
};

TEST_F(SettleConflict, EachChoiceKeepsOneContentCurrentAndTheOtherAmongVersionsAndInTheTrash) {
  struct Case {
    KeepChoice keep;
    const char* current;
    const char* trashed;
  };
  for (const Case& c : {Case{KeepChoice::Mine, kMine, kDrive}, Case{KeepChoice::Drive, kDrive, kMine}}) {
    SCOPED_TRACE(c.current);
    if (c.keep == KeepChoice::Drive) {
      // A second conflict on the same file for the second case.
      SetUp();
      if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(settle(c.keep).ok());
    EXPECT_EQ(read(kPath), c.current);
    EXPECT_FALSE(exists(copy_));
    EXPECT_EQ(server_files()[kPath], c.current);
    const std::vector<std::string> contents = versions();
    ASSERT_GE(contents.size(), 2u);
    // The one not kept is a version, under the current one; nothing written over.
    EXPECT_EQ(contents.back(), c.current);
    EXPECT_NE(std::find(contents.begin(), contents.end(), c.trashed), contents.end());
    bool in_trash = false;
    for (const auto& [name, text] : trash_files()) in_trash |= text == c.trashed;
    EXPECT_TRUE(in_trash);
    EXPECT_TRUE(conflict_pairs(root()).empty());

    // The copy's deletion is held, not passed on; the file stays in step.
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(pending_paths(), std::set<std::string>{copy_});
    EXPECT_TRUE(server_files().count(copy_));
    EXPECT_EQ(server_files()[kPath], c.current);
    EXPECT_EQ(read(kPath), c.current);
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(server_files()[kPath], c.current);
  }
}

TEST_F(SettleConflict, BothGivesTheCopyTheNextFreePlainName) {
  write("Отчёты/план 2.txt", "уже есть");
  ASSERT_TRUE(settle(KeepChoice::Both).ok());
  EXPECT_EQ(read("Отчёты/план 3.txt"), kMine);
  EXPECT_EQ(read("Отчёты/план 2.txt"), "уже есть");
  EXPECT_EQ(read(kPath), kDrive);
  EXPECT_FALSE(exists(copy_));
  EXPECT_TRUE(conflict_pairs(root()).empty());
  ASSERT_TRUE(sync().ok());
  const auto files = server_files();
  EXPECT_EQ(files.at("Отчёты/план 3.txt"), kMine);
  EXPECT_FALSE(files.count(copy_));
  EXPECT_TRUE(pending_paths().empty());
}

TEST_F(SettleConflict, AFileChangedWhileSettlingIsRefusedAndNothingIsLost) {
  struct Case {
    KeepChoice keep;
    const char* step;
    std::string changed;
  };
  const std::vector<Case> cases = {{KeepChoice::Mine, "send_mine", ""},
                                   {KeepChoice::Drive, "trash", ""},
                                   {KeepChoice::Mine, "trash", kPath}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    SetUp();
    if (HasFatalFailure()) return;
    const std::string changed = c.changed.empty() ? copy_ : c.changed;
    const std::string before = read(changed);
    // The same number of bytes, so only the content tells the change.
    const std::string after = before == kMine ? "мяу план" : before.substr(0, before.size() - 2) + "!!";
    auto settled = settle(c.keep, [&](std::string_view step) {
      if (step == c.step) edit(changed, after);
      return true;
    });
    ASSERT_FALSE(settled.ok());
    EXPECT_NE(settled.error().find("изменился во время выбора"), std::string::npos) << settled.error();
    EXPECT_EQ(read(changed), after);
    ASSERT_TRUE(sync().ok());
    ASSERT_TRUE(sync().ok());
    // What the user wrote over meanwhile is theirs to lose; all else stays.
    for (const std::string& content : {std::string(kMine), std::string(kDrive), after})
      if (content != before) {
        EXPECT_TRUE(kept(content)) << content;
      }
  }
}

TEST_F(SettleConflict, PathsThatAreNoListedPairAreRefused) {
  fs::create_directories(work_->path() / "вне");
  write_file(work_->path() / "вне" / "план (конфликт, ПК 2026-12-15 10-00).txt", "чужое");
  fs::create_symlink(work_->path() / "вне", at("Ссылка"));
  struct Case {
    std::string path;
    std::string copy;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"../план.txt", "../план (конфликт, ПК 2026-12-15 10-00).txt", "Этот путь не в папке синхронизации"},
      {"/etc/passwd", copy_, "Этот путь не в папке синхронизации"},
      {"Отчёты/./план.txt", copy_, "Этот путь не в папке синхронизации"},
      {"Ссылка/план.txt", "Ссылка/план (конфликт, ПК 2026-12-15 10-00).txt", "больше нет"},
      {"Отчёты/другой.txt", copy_, "больше нет"},
      {kPath, kPath, "больше нет"},
  };
  for (const Case& c : cases) {
    for (KeepChoice keep : {KeepChoice::Mine, KeepChoice::Drive, KeepChoice::Both}) {
      auto settled = settle_conflict(shared(), c.path, c.copy, keep);
      ASSERT_FALSE(settled.ok()) << c.path;
      EXPECT_NE(settled.error().find(c.text), std::string::npos) << settled.error();
    }
  }
  EXPECT_EQ(read(kPath), kDrive);
  EXPECT_EQ(read(copy_), kMine);
  EXPECT_EQ(read_file(work_->path() / "вне" / "план (конфликт, ПК 2026-12-15 10-00).txt"), "чужое");
}

TEST_F(SettleConflict, AnEditOnTheComputerSinceTheConflictIsRefused) {
  edit(kPath, "правка после конфликта");
  auto settled = settle(KeepChoice::Drive);
  ASSERT_FALSE(settled.ok());
  EXPECT_NE(settled.error().find("изменён на компьютере"), std::string::npos) << settled.error();
  EXPECT_EQ(server_files()[kPath], kDrive);
}

TEST_F(SettleConflict, BrokenOffAtAnyStepThePassAndAnotherCallLoseNothing) {
  // `drive_here`: the drive's content was not yet settled away when the
  // kill came, or already lay in the trash, so the computer must still
  // hold it; otherwise the other device's edit replaces it there as any
  // edit on the drive replaces a file in step.
  struct Case {
    KeepChoice keep;
    const char* step;
    bool drive_here;
  };
  const std::vector<Case> cases = {
      {KeepChoice::Mine, "send_mine", false}, {KeepChoice::Mine, "trash", true},
      {KeepChoice::Mine, "rename", true},     {KeepChoice::Mine, "record", true},
      {KeepChoice::Drive, "send_mine", false}, {KeepChoice::Drive, "send_drive", true},
      {KeepChoice::Drive, "trash", false},    {KeepChoice::Both, "rename", false}};
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    if (!first) SetUp();
    first = false;
    if (HasFatalFailure()) return;
    ASSERT_TRUE(settle(c.keep, [&](std::string_view step) { return step != c.step; }).ok());
    // The other device edits the file before the next pass finds what the
    // kill left; then the user chooses again.
    server_put(kPath, kThird);
    ASSERT_TRUE(sync().ok());
    for (const ConflictPair& pair : conflict_pairs(root())) {
      auto again = settle_conflict(shared(), pair.path, pair.copy, c.keep);
      EXPECT_TRUE(again.ok()) << again.error();
    }
    ASSERT_TRUE(sync().ok());
    EXPECT_TRUE(conflict_pairs(root()).empty());
    for (const char* content : {kMine, kDrive, kThird}) EXPECT_TRUE(on_drive(content)) << content;
    EXPECT_TRUE(on_computer(kMine));
    EXPECT_TRUE(on_computer(kThird));
    if (c.drive_here) {
      EXPECT_TRUE(on_computer(kDrive));
    }
    if (c.keep != KeepChoice::Both) {
      EXPECT_EQ(read(kPath), server_files()[kPath]);
    }
  }
}

TEST_F(SettleConflict, AnAnswerLostAfterTheDriveTookTheVersionLosesNothing) {
  // The upload's third request, its completion, is carried out and its
  // answer cut off.
  admin({"pass", "/", "2"});
  admin({"drop", "/", "1"});
  ASSERT_FALSE(settle(KeepChoice::Mine).ok());
  admin({"clear-faults"});
  ASSERT_TRUE(sync().ok());
  for (const char* content : {kMine, kDrive}) {
    EXPECT_TRUE(on_computer(content)) << content;
    EXPECT_TRUE(on_drive(content)) << content;
  }
}

// Whether another thread finds the folder lock taken.
bool taken_elsewhere(std::mutex& lock) {
  return std::async(std::launch::async, [&] {
           if (!lock.try_lock()) return true;
           lock.unlock();
           return false;
         }).get();
}

TEST_F(SettleConflict, ACycleAndASettlingHoldTheFolderLockSoNeverOverlap) {
  bool in_pass = false;
  shared().after_scan = [&] { in_pass = taken_elsewhere(shared().folder_work); };
  const auto credentials = platform::make_memory_store();
  run_cycle(shared(), *credentials);
  EXPECT_TRUE(in_pass);
  bool in_settle = false;
  ASSERT_TRUE(settle(KeepChoice::Both, [&](std::string_view) {
                in_settle = taken_elsewhere(shared().folder_work);
                return true;
              }).ok());
  EXPECT_TRUE(in_settle);
}

}  // namespace
}  // namespace korvel::engine::testing
