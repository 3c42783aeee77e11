// The change feed readers against the real server (three items per page).
#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

// A page size of three makes pulls of five or seven nodes span several pages. This list replaces
// the fixture's arguments, so the part size is the server's own default.
class Feeds : public EngineTest {
 protected:
  std::vector<std::string> server_args() const override { return {"--page-size", "3"}; }

  // Keeps the order remote_paths gives, which the expectations take as sorted by path.
  std::vector<std::string> mirrored(store::Database& db) {
    std::vector<std::string> paths;
    for (const auto& [path, node] : remote_paths(db)) paths.push_back(path);
    return paths;
  }

  // A company "Ромашка" with two top-level folders, anna a member with
  // `options`; answers the folders' ids.
  std::pair<int64_t, int64_t> company_with_member(const std::vector<std::string>& options = {}) {
    // The admin command for a folder prints the new folder's id, which stoll parses. The member is
    // added last so the given options apply to it.
    admin({"add-company", "Ромашка"});
    const int64_t dept = std::stoll(admin({"add-company-folder", "Ромашка", "Отдел"}));
    const int64_t archive = std::stoll(admin({"add-company-folder", "Ромашка", "Архив"}));
    std::vector<std::string> args{"add-member", "Ромашка", kEmail};
    args.insert(args.end(), options.begin(), options.end());
    admin(args);
    return {dept, archive};
  }
};

using Paths = std::vector<std::string>;

TEST_F(Feeds, PersonalPullReadsEveryPageAndStoresTheLastCursor) {
  // Five files plus the folders "a" and "b" make seven nodes, which take three pages at three per
  // page (3 + 3 + 1).
  for (const char* path : {"a/1.txt", "a/2.txt", "b/3.txt", "4.txt", "5.txt"}) server_put(path, path);
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  EXPECT_EQ(mirrored(personal()), (Paths{"4.txt", "5.txt", "a", "a/1.txt", "a/2.txt", "b", "b/3.txt"}));
  const int64_t cursor = personal().get_cursor();
  EXPECT_GT(cursor, 0);

  // Nothing new: one request from the stored cursor, which stays.
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  EXPECT_EQ(personal().get_cursor(), cursor);
}

TEST_F(Feeds, AnUnreadableCursorAsksForTheWholeTree) {
  server_put("x.txt", "x");
  // "abc" is not a number, so the reader must start from zero and fetch the whole tree.
  personal().set_setting("cursor", "abc");
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  EXPECT_EQ(mirrored(personal()), (Paths{"x.txt"}));
}

TEST_F(Feeds, ADeletedFolderLeavesTheMirrorWithEverythingBelowIt) {
  server_put("d/e/f.txt", "f");
  server_put("keep.txt", "k");
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  // Deleting "d" must drop "d", "d/e" and "d/e/f.txt" together.
  server_delete({server_node("d")->id});
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  EXPECT_EQ(mirrored(personal()), (Paths{"keep.txt"}));
}

TEST_F(Feeds, ErrorsEndThePullAndKeepTheStoredPages) {
  for (const char* path : {"1", "2", "3", "4", "5", "6", "7"}) server_put(path, path);
  // The next request to the feed answers 503, so the first page is never stored and the cursor
  // stays at zero.
  admin({"fail", "/sync/changes", "503", "1"});
  auto failed = pull_changes(personal(), client());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::Failed);
  EXPECT_EQ(personal().get_cursor(), 0);

  // The next connection is dropped, which the reader reports as Unreachable with a fixed message
  // prefix (rfind at 0 tests the prefix).
  admin({"drop", "/sync/changes", "1"});
  auto cut = pull_changes(personal(), client());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ErrorKind::Unreachable);
  EXPECT_EQ(cut.error().display_text().rfind("Нет связи с сервером: ", 0), 0u);

  // With both faults used up, a third pull gets all seven nodes.
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  EXPECT_EQ(mirrored(personal()).size(), 7u);
}

TEST_F(Feeds, NoCompanyIsNotAnErrorAndTouchesNothing) {
  auto none = pull_company_changes(company(), client());
  ASSERT_TRUE(none.ok()) << none.error().display_text();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(company().get_cursor(), 0);
  EXPECT_FALSE(company().get_setting("scope").has_value());
}

TEST_F(Feeds, CompanyPullGivesTheAccessOfTheLastPage) {
  // A read-only folder in an editable access appears in the readonly set by its id.
  auto [dept, archive] = company_with_member({"--readonly-folder", "Архив"});
  auto access = pull_company_changes(company(), client());
  ASSERT_TRUE(access.ok()) << access.error().display_text();
  ASSERT_TRUE(access->has_value());
  EXPECT_EQ(**access, (CompanyAccess{"Ромашка", true, {archive}}));
  EXPECT_EQ(mirrored(company()), (Paths{"Архив", "Отдел"}));
  EXPECT_TRUE(company().get_setting("scope").has_value());
  (void)dept;
}

TEST_F(Feeds, ReadOnlyAccessHasAnEmptySetAndIsNotEditable) {
  company_with_member({"--readonly-access"});
  auto access = pull_company_changes(company(), client());
  ASSERT_TRUE(access.ok() && access->has_value());
  EXPECT_EQ(**access, (CompanyAccess{"Ромашка", false, {}}));
}

TEST_F(Feeds, AChangedScopeRebuildsTheCompanyMirrorFromTheStart) {
  company_with_member();
  ASSERT_TRUE(pull_company_changes(company(), client()).ok());
  const auto first_scope = company().get_setting("scope");
  ASSERT_NE(company().get_cursor(), 0);
  // A row the server never sent: only a rebuild from 0 removes it.
  company().save_remote_page({store::RemoteNode{777777, std::nullopt, "file", "чужой.txt", 1, std::nullopt, 1, false}},
                             company().get_cursor());
  // Adding the member again with a read-only folder changes the scope the server reports.
  admin({"add-member", "Ромашка", kEmail, "--readonly-folder", "Отдел"});

  auto access = pull_company_changes(company(), client());
  ASSERT_TRUE(access.ok() && access->has_value());
  EXPECT_NE(company().get_setting("scope"), first_scope);
  EXPECT_EQ(mirrored(company()), (Paths{"Архив", "Отдел"}));
  EXPECT_EQ((*access)->readonly.size(), 1u);
}

TEST_F(Feeds, LeavingTheCompanyAnswersNoCompany) {
  company_with_member();
  ASSERT_TRUE(pull_company_changes(company(), client()).ok());
  admin({"remove-member", "Ромашка", kEmail});
  auto none = pull_company_changes(company(), client());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The reader itself leaves the database to the caller.
  EXPECT_NE(company().get_cursor(), 0);
}

}  // namespace
}  // namespace korvel::engine::testing
