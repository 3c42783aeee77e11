// The company pass: the company root «Файлы компании» against the company
// mirror, with the access the company feed gives.
#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

using Files = std::map<std::string, std::string>;

class CompanyPass : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    admin({"add-company", "Ромашка"});
    dept_ = std::stoll(admin({"add-company-folder", "Ромашка", "Отдел"}));
    archive_ = std::stoll(admin({"add-company-folder", "Ромашка", "Архив"}));
    // Files are put in while anna may still change everything.
    admin({"add-member", "Ромашка", kEmail});
    put_into(dept_, "план.txt", "план");
    put_into(archive_, "отчёт.txt", "отчёт");
  }

  void member(const std::vector<std::string>& options) {
    std::vector<std::string> args{"add-member", "Ромашка", kEmail};
    args.insert(args.end(), options.begin(), options.end());
    admin(args);
  }

  void write_company(const std::string& rel, const std::string& content) { write_file(company_root() / rel, content); }

  std::optional<store::Entry> company_entry(const std::string& rel) {
    auto all = load_entry_map(company());
    auto it = all.find(rel);
    return it == all.end() ? std::nullopt : std::optional<store::Entry>(it->second);
  }

  int64_t dept_ = 0;
  int64_t archive_ = 0;
};

TEST_F(CompanyPass, ReadOnlyAccessDownloadsButNeverUploadsNorRecordsNewFiles) {
  member({"--readonly-access"});
  auto access = sync_company();
  ASSERT_TRUE(access.ok()) << access.error().display_text();
  EXPECT_EQ(read_file(company_root() / "Отдел/план.txt"), "план");
  EXPECT_EQ(read_file(company_root() / "Архив/отчёт.txt"), "отчёт");

  write_company("Отдел/новый.txt", "новый");
  fs::create_directories(company_root() / "Отдел/папка");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(sync_company().ok());
    EXPECT_FALSE(company_entry("Отдел/новый.txt").has_value());
    EXPECT_FALSE(company_entry("Отдел/папка").has_value());
  }
  EXPECT_EQ(company_server_files(), (Files{{"Отдел/план.txt", "план"}, {"Архив/отчёт.txt", "отчёт"}}));
}

// What the user changes where they may not change the drive stays on the
// disk untouched: an edit, and a file written again where a deleted one was
// held, which is then no longer listed as deleted.
TEST_F(CompanyPass, ReadOnlyFilesChangedOnTheComputerStayThereAndAreNotHeldAsDeleted) {
  member({"--readonly-access"});
  ASSERT_TRUE(sync_company().ok());
  fs::remove(company_root() / "Отдел/план.txt");
  ASSERT_TRUE(sync_company().ok());
  ASSERT_TRUE(company_entry("Отдел/план.txt") && company_entry("Отдел/план.txt")->missing);

  write_company("Отдел/план.txt", "мой план");
  write_company("Архив/отчёт.txt", "мой отчёт, длиннее");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(sync_company().ok());
    EXPECT_EQ(read_file(company_root() / "Отдел/план.txt"), "мой план");
    EXPECT_EQ(read_file(company_root() / "Архив/отчёт.txt"), "мой отчёт, длиннее");
    auto held = company_entry("Отдел/план.txt");
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(held->missing) << "the file is on the disk";
  }
  EXPECT_EQ(company_server_files(), (Files{{"Отдел/план.txt", "план"}, {"Архив/отчёт.txt", "отчёт"}}));
}

TEST_F(CompanyPass, EditableAccessUploadsOnlyIntoFoldersThatAreNotReadOnly) {
  member({"--readonly-folder", "Архив"});
  ASSERT_TRUE(sync_company().ok());
  write_company("Отдел/новый.txt", "в отдел");
  write_company("Архив/новый.txt", "в архив");
  write_company("прямо в корне.txt", "в корень");
  // A new top-level folder would be a new company folder, which the user
  // cannot make; it must not land on their own drive either.
  write_company("Новая папка/x.txt", "x");

  ASSERT_TRUE(sync_company().ok());

  EXPECT_EQ(company_server_files(), (Files{{"Отдел/план.txt", "план"},
                                           {"Отдел/новый.txt", "в отдел"},
                                           {"Архив/отчёт.txt", "отчёт"}}));
  EXPECT_TRUE(company_entry("Отдел/новый.txt").has_value());
  EXPECT_FALSE(company_entry("Архив/новый.txt").has_value());
  EXPECT_FALSE(company_entry("прямо в корне.txt").has_value());
  EXPECT_FALSE(company_entry("Новая папка").has_value());
  EXPECT_TRUE(server_files().empty()) << "nothing reaches the user's own drive";
}

TEST_F(CompanyPass, ThePersonalPassLeavesTheCompanyRootAlone) {
  member({});
  ASSERT_TRUE(sync_company().ok());
  write("свой.txt", "свой");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(server_files(), (Files{{"свой.txt", "свой"}}));
  EXPECT_FALSE(entry("Файлы компании").has_value());
}

}  // namespace
}  // namespace korvel::engine::testing
