// Folders left out of this computer, against the real server and real
// files: what leaves, what never comes, what is explained, what comes back.
#include <algorithm>
#include <utility>

#include "common/product.h"
#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

using Files = std::map<std::string, std::string>;

class Selective : public EngineTest {
 protected:
  // Two folders synced both ways: «Проекты» (left out in the cases) and
  // «Фото», which must stay exactly as it is.
  void SetUp() override {
    EngineTest::SetUp();
    // Without a server and a folder there is nowhere to write.
    if (HasFatalFailure()) return;
    // The choice is checked against the sync folder the program has set.
    personal().set_setting("folder", root().string());
    write("Проекты/план.txt", "план");
    write("Проекты/2024/отчёт.txt", "отчёт");
    write("Фото/кот.jpg", "кот");
    ASSERT_TRUE(sync().ok());
    drive_before_ = server_files();
  }

  Result<void, std::string> leave_out(const std::vector<std::string>& paths) {
    return set_left_out_folders(shared(), paths);
  }

  Files files_under(const Files& files, const std::string& folder) {
    Files out;
    for (const auto& [path, content] : files) {
      if (path.rfind(folder + "/", 0) == 0) out.emplace(path, content);
    }
    return out;
  }

  bool recorded_under(const std::string& folder) {
    for (const auto& [path, entry] : entries()) {
      if (path == folder || path.rfind(folder + "/", 0) == 0) return true;
    }
    return false;
  }

  Files drive_before_;
};

TEST_F(Selective, LeftOutLeavesTheComputerWithoutTouchingTheDriveOrHoldingAnything) {
  const Files trash_before = trash_files();
  ASSERT_TRUE(leave_out({"Проекты"}).ok());
  EXPECT_EQ(left_out_folders(personal()), std::vector<std::string>{"Проекты"});
  ASSERT_TRUE(sync().ok());

  EXPECT_FALSE(exists("Проекты"));
  EXPECT_EQ(local_files(), (Files{{"Фото/кот.jpg", "кот"}}));
  EXPECT_EQ(server_files(), drive_before_);
  EXPECT_TRUE(pending_items(shared()).empty());
  EXPECT_FALSE(recorded_under("Проекты"));
  // Nothing went to the trash either: the drive holds every byte.
  EXPECT_EQ(trash_files(), trash_before);
  // Another pass changes nothing.
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(server_files(), drive_before_);
  EXPECT_TRUE(pending_items(shared()).empty());
}

TEST_F(Selective, WhatAnotherDeviceDoesUnderALeftOutFolderStaysOnTheDrive) {
  ASSERT_TRUE(leave_out({"Проекты"}).ok());
  ASSERT_TRUE(sync().ok());
  server_put("Проекты/новый.txt", "новый");
  server_put("Проекты/план.txt", "план v2");
  ASSERT_TRUE(sync().ok());
  EXPECT_FALSE(exists("Проекты"));
  EXPECT_FALSE(recorded_under("Проекты"));
  EXPECT_EQ(files_under(server_files(), "Проекты"),
            (Files{{"Проекты/2024/отчёт.txt", "отчёт"}, {"Проекты/новый.txt", "новый"}, {"Проекты/план.txt", "план v2"}}));

  // A file another device moves from a synced folder into the left-out one
  // leaves this computer too, rather than being sent again as new.
  server_move(entry("Фото/кот.jpg")->node_id, "Проекты/кот.jpg");
  ASSERT_TRUE(sync().ok());
  EXPECT_TRUE(local_files().empty());
  EXPECT_EQ(server_files().count("Фото/кот.jpg"), 0u);
  EXPECT_EQ(server_files().at("Проекты/кот.jpg"), "кот");
}

TEST_F(Selective, AFolderWithAnythingNotYetSentCannotBeLeftOut) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* named;  // the item the refusal names
    std::function<void()> settle = [] {};  // besides a sync, what lets it go
  };
  const std::vector<Case> cases = {
      {"new file", [&] { write("Проекты/новый.txt", "новый"); }, "Проекты/новый.txt"},
      {"edited file", [&] { edit("Проекты/план.txt", "план правка"); }, "Проекты/план.txt"},
      {"new folder", [&] { fs::create_directories(at("Проекты/пустая")); }, "Проекты/пустая"},
      {"held deletion",
       [&] {
         fs::remove(at("Проекты/2024/отчёт.txt"));
         ASSERT_TRUE(sync().ok());
       },
       "Проекты/2024/отчёт.txt", [&] { restore(shared(), {"Проекты/2024/отчёт.txt"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto refused = leave_out({"Фото", "Проекты"});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("В папке «Проекты» есть изменения, ещё не отправленные на диск"), std::string::npos)
        << refused.error();
    EXPECT_NE(refused.error().find(c.named), std::string::npos) << refused.error();
    EXPECT_TRUE(left_out_folders(personal()).empty());
    // Once it is sent (or, for the held deletion, brought back) the folder
    // can go.
    c.settle();
    ASSERT_TRUE(sync().ok());
    drive_before_ = server_files();
  }
  ASSERT_TRUE(leave_out({"Проекты"}).ok());
  ASSERT_TRUE(sync().ok());
  EXPECT_FALSE(exists("Проекты"));
  EXPECT_EQ(server_files(), drive_before_);
}

TEST_F(Selective, PathsAreCheckedBeforeAnythingIsStored) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Проекты", "без «/» в начале и в конце"},
      {"Проекты/", "без «/» в начале и в конце"},
      {"", "без «/» в начале и в конце"},
      {"Проекты/../Фото", "не может содержать пустых частей, «.» и «..»"},
      {"Проекты//2024", "не может содержать пустых частей, «.» и «..»"},
      {"./Проекты", "не может содержать пустых частей, «.» и «..»"},
      {"Нет такой", "Папки «Нет такой» нет на диске"},
      {"Проекты/план.txt", "Папки «Проекты/план.txt» нет на диске"},
      {std::string("Про\xffекты"), "Путь к папке содержит недопустимые символы"},
  };
  for (const auto& [path, text] : cases) {
    auto refused = leave_out({"Фото", path});
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_NE(refused.error().find(text), std::string::npos) << refused.error();
  }
  EXPECT_TRUE(left_out_folders(personal()).empty());
  // A deeper folder, and one below a folder left out, are folded together.
  ASSERT_TRUE(leave_out({"Проекты/2024", "Фото", "Проекты/2024"}).ok());
  EXPECT_EQ(left_out_folders(personal()), (std::vector<std::string>{"Проекты/2024", "Фото"}));
  ASSERT_TRUE(leave_out({"Проекты", "Проекты/2024"}).ok());
  EXPECT_EQ(left_out_folders(personal()), std::vector<std::string>{"Проекты"});
}

TEST_F(Selective, AFolderMadeHereLaterUnderTheNameIsExplainedNotSent) {
  ASSERT_TRUE(leave_out({"Проекты"}).ok());
  ASSERT_TRUE(sync().ok());
  write("Проекты/здесь.txt", "сделано здесь");
  auto outcome = sync();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message,
            "«Проекты»: папка снята в «Выбрать папки», поэтому то, что в ней лежит на этом компьютере, не "
            "отправляется на диск. Перенесите это в другую папку или снова отметьте папку в «Выбрать папки»");
  EXPECT_EQ(server_files(), drive_before_);
  EXPECT_EQ(read("Проекты/здесь.txt"), "сделано здесь");
}

TEST_F(Selective, AFileChangedWhileItsFolderIsLeftOutStaysAndIsExplained) {
  ASSERT_TRUE(leave_out({"Проекты"}).ok());
  // Written after the choice was checked and before the pass removes the
  // copies: the engine looks again just before each file goes.
  std::string edited;
  PassContext ctx(root(), shared(), personal(), client());
  ctx.before_change = [&](const std::string& rel) {
    if (rel == "Проекты/план.txt" && edited.empty()) {
      edited = rel;
      edit(rel, "правка в последний миг");
    }
  };
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  ASSERT_TRUE(run_pass(ctx).ok());
  EXPECT_EQ(edited, "Проекты/план.txt");
  EXPECT_EQ(local_files(), (Files{{"Проекты/план.txt", "правка в последний миг"}, {"Фото/кот.jpg", "кот"}}));
  ASSERT_EQ(ctx.problems.size(), 1u);
  EXPECT_EQ(ctx.problems[0].path, "Проекты");
  EXPECT_EQ(server_files(), drive_before_);

  // Taken back in, the edit meets the drive's version as any edit does.
  ASSERT_TRUE(leave_out({}).ok());
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(server_files().at("Проекты/план.txt"), "правка в последний миг");
  EXPECT_EQ(read("Проекты/2024/отчёт.txt"), "отчёт");
}

TEST_F(Selective, TakenBackInItIsDownloadedWithWhatChangedMeanwhile) {
  ASSERT_TRUE(leave_out({"Проекты"}).ok());
  ASSERT_TRUE(sync().ok());
  server_put("Проекты/2024/новый.txt", "новый");
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(leave_out({}).ok());
  EXPECT_TRUE(left_out_folders(personal()).empty());
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(local_files(), (Files{{"Проекты/2024/новый.txt", "новый"},
                                  {"Проекты/2024/отчёт.txt", "отчёт"},
                                  {"Проекты/план.txt", "план"},
                                  {"Фото/кот.jpg", "кот"}}));
  EXPECT_TRUE(pending_items(shared()).empty());
}

TEST_F(Selective, TwoFoldersLeftOutOneTakenBackWhileTheDriveChanges) {
  ASSERT_TRUE(leave_out({"Проекты", "Фото"}).ok());
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(leave_out({"Проекты"}).ok());
  server_put("Проекты/2024/новый.txt", "новый");
  server_put("Проекты/план.txt", "план v2");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(read("Фото/кот.jpg"), "кот");
  server_put("Проекты/план.txt", "план v3");
  ASSERT_TRUE(leave_out({}).ok());
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(sync().ok());
    EXPECT_TRUE(pending_items(shared()).empty()) << cycle;
  }
  EXPECT_EQ(local_files(), (Files{{"Проекты/2024/новый.txt", "новый"},
                                  {"Проекты/2024/отчёт.txt", "отчёт"},
                                  {"Проекты/план.txt", "план v3"},
                                  {"Фото/кот.jpg", "кот"}}));
}

TEST_F(Selective, ALinkInPlaceOfTheFolderIsNeverFollowed) {
  // The drive's folder stands on this computer as a link to a folder
  // outside: nothing there is the drive's, nothing there is looked into or
  // removed.
  TempFolder outside;
  write_file(outside.path() / "чужой.txt", "не трогать");
  fs::remove_all(at("Фото"));
  fs::create_directory_symlink(outside.path(), at("Фото"));
  ASSERT_TRUE(leave_out({"Фото"}).ok());
  (void)sync();
  EXPECT_EQ(read_file(outside.path() / "чужой.txt"), "не трогать");
  EXPECT_TRUE(fs::is_symlink(at("Фото")));
  EXPECT_EQ(server_files(), drive_before_);
}

TEST_F(Selective, AKillBetweenTheChoiceAndTheRemovalIsFinishedByTheNextPass) {
  ASSERT_TRUE(leave_out({"Проекты"}).ok());
  // What a kill leaves right after the engine removed one copy and before
  // its record went: the missing file is no deletion of the user's.
  fs::remove(at("Проекты/план.txt"));
  ASSERT_TRUE(entry("Проекты/план.txt").has_value());
  // The next start reads the choice from the database.
  auto reopened = store::Database::open(work_->path() / "state.db");
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(left_out_folders(**reopened), std::vector<std::string>{"Проекты"});

  ASSERT_TRUE(sync().ok());
  EXPECT_FALSE(exists("Проекты"));
  EXPECT_FALSE(recorded_under("Проекты"));
  EXPECT_TRUE(pending_items(shared()).empty());
  EXPECT_EQ(server_files(), drive_before_);
}

TEST_F(Selective, TakenBackBeforeTheRemovalWasRecordedNothingIsHeld) {
  ASSERT_TRUE(leave_out({"Проекты"}).ok());
  // What a kill leaves right after the engine removed the copies and before
  // their records went; the user takes the folder back before the next pass.
  fs::remove_all(at("Проекты"));
  ASSERT_TRUE(entry("Проекты/2024").has_value());
  ASSERT_TRUE(leave_out({}).ok());
  ASSERT_TRUE(sync().ok());
  EXPECT_TRUE(pending_items(shared()).empty());
  EXPECT_EQ(read("Проекты/план.txt"), "план");
  EXPECT_EQ(read("Проекты/2024/отчёт.txt"), "отчёт");
  EXPECT_EQ(server_files(), drive_before_);
}

TEST_F(Selective, TakenBackWhileAPassIsRunningNothingIsHeld) {
  ASSERT_TRUE(leave_out({"Проекты"}).ok());
  fs::remove_all(at("Проекты"));
  // The user takes the folder back while a pass that has already read the
  // records runs: the pass goes on with the choice it started with.
  bool taken_back = false;
  shared().after_scan = [&] {
    if (!std::exchange(taken_back, true)) {
      ASSERT_TRUE(leave_out({}).ok());
    }
  };
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(taken_back);
  ASSERT_TRUE(sync().ok());
  EXPECT_TRUE(pending_items(shared()).empty());
  for (const store::RecentEvent& event : recent_items(shared())) EXPECT_NE(event.action, "held") << event.path;
  EXPECT_EQ(read("Проекты/план.txt"), "план");
  EXPECT_EQ(read("Проекты/2024/отчёт.txt"), "отчёт");
  EXPECT_EQ(server_files(), drive_before_);
}

TEST_F(Selective, ACompanyFolderCanBeLeftOutToo) {
  admin({"add-company", "Ромашка"});
  const int64_t dept = std::stoll(admin({"add-company-folder", "Ромашка", "Отдел"}));
  admin({"add-member", "Ромашка", kEmail});
  put_into(dept, "план.txt", "план");
  ASSERT_TRUE(sync_company().ok());
  const std::string company_folder = std::string(product::kCompanyFolder) + "/Отдел";
  ASSERT_TRUE(fs::exists(company_root() / "Отдел/план.txt"));

  const std::vector<DriveFolder> folders = drive_folders(shared());
  auto listed = std::find_if(folders.begin(), folders.end(),
                             [&](const DriveFolder& f) { return f.path == company_folder; });
  ASSERT_NE(listed, folders.end());
  EXPECT_EQ(listed->size, 8);
  EXPECT_EQ(listed->files, 1);

  ASSERT_TRUE(leave_out({company_folder}).ok());
  ASSERT_TRUE(sync_company().ok());
  EXPECT_FALSE(fs::exists(company_root() / "Отдел"));
  EXPECT_EQ(company_server_files(), (Files{{"Отдел/план.txt", "план"}}));
  // The personal pass is not touched by a company choice.
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(read("Фото/кот.jpg"), "кот");

  ASSERT_TRUE(leave_out({}).ok());
  ASSERT_TRUE(sync_company().ok());
  EXPECT_TRUE(fs::exists(company_root() / "Отдел/план.txt"));
}

TEST_F(Selective, DriveFoldersListSizesOfEverythingBelow) {
  const std::vector<DriveFolder> folders = drive_folders(shared());
  EXPECT_EQ(folders, (std::vector<DriveFolder>{{"Проекты", 18, 2}, {"Проекты/2024", 10, 1}, {"Фото", 6, 1}}));
}

TEST_F(Selective, TheChoiceBelongsToTheAccount) {
  ASSERT_TRUE(leave_out({"Проекты"}).ok());
  EXPECT_EQ(left_out_note(personal()), "Не все папки на этом компьютере");
  // A new sync folder and a sign-out keep it; another account does not.
  personal().reset_folder_sync();
  EXPECT_EQ(left_out_folders(personal()), std::vector<std::string>{"Проекты"});
  personal().reset_sync();
  EXPECT_TRUE(left_out_folders(personal()).empty());
  EXPECT_EQ(left_out_note(personal()), "");
}

}  // namespace
}  // namespace korvel::engine::testing
