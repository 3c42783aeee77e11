// Deletions made on the computer: the pending list, bringing items back, and
// deleting them on the drive through a confirmation with codes.
#include <gtest/gtest.h>

#include <atomic>

#include "engine_harness.h"

namespace korvel::engine::testing {
namespace {

namespace fs = std::filesystem;

// Which of the two databases a planted row goes into.
enum class Db { Personal, Company };

struct Row {
  Db db;
  std::string path;
  std::string kind;
  bool missing;
};

// Only path, node id, kind and missing come from the row; the other members are zero, nullopt or
// false.
store::Entry entry_of(const Row& row, int64_t node_id) {
  return store::Entry{row.path, node_id, std::nullopt, 0, 0, std::nullopt, row.kind, row.missing, false};
}

// Node ids start at 1001 and grow by one per row across both databases, so within one call no two
// rows share an id.
void put_rows(EngineHarness& h, const std::vector<Row>& rows) {
  int64_t node_id = 1000;
  for (const Row& row : rows)
    (row.db == Db::Personal ? h.shared().personal() : h.shared().company()).put_entry(entry_of(row, ++node_id));
}

struct PendingCase {
  const char* name;
  std::vector<Row> rows;
  std::vector<PendingItem> expected;
};

TEST(PendingItems, ListsWhatIsMissingOnceAndInByteOrder) {
  // In the byte-order case, "Z" (0x5A) sorts before "a b", whose space (0x20) sorts before "/"
  // (0x2F) in "a/x", which sorts before "b" in "ab". Every Cyrillic letter starts with byte 0xD0
  // or above, so "Файлы компании/a" and "Я" come after all Latin paths, and Ф (D0 A4) comes before
  // Я (D0 AF). The folder "a" is still there, so "a/x" is listed by itself.
  const PendingCase cases[] = {
      {"a deleted folder is listed once",
       {{Db::Personal, "Папка", "folder", true},
        {Db::Personal, "Папка/a.txt", "file", true},
        {Db::Personal, "Папка/b.txt", "file", true},
        {Db::Personal, "c.txt", "file", false}},
       {{"Папка", "folder"}}},
      {"a file of a folder still there is listed by itself",
       {{Db::Personal, "Док", "folder", false}, {Db::Personal, "Док/c.txt", "file", true}},
       {{"Док/c.txt", "file"}}},
      {"company items carry the company folder's name",
       {{Db::Company, "Отдел/план.xlsx", "file", true}, {Db::Personal, "Отдел/план.xlsx", "file", false}},
       {{"Файлы компании/Отдел/план.xlsx", "file"}}},
      {"sorted by bytes, shorter first",
       {{Db::Personal, "b", "file", true},
        {Db::Personal, "ab", "file", true},
        {Db::Personal, "a", "folder", false},
        {Db::Personal, "a/x", "file", true},
        {Db::Personal, "a b", "file", true},
        {Db::Company, "a", "file", true},
        {Db::Personal, "Я", "file", true},
        {Db::Personal, "Z", "file", true}},
       {{"Z", "file"},
        {"a b", "file"},
        {"a/x", "file"},
        {"ab", "file"},
        {"b", "file"},
        {"Файлы компании/a", "file"},
        {"Я", "file"}}},
      {"nothing missing, nothing listed", {{Db::Personal, "a.txt", "file", false}}, {}},
  };
  // Each case gets a fresh harness whose engine never starts, so pending_items sees only the rows
  // of that case.
  for (const PendingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    put_rows(h, c.rows);
    EXPECT_EQ(pending_items(h.shared()), c.expected);
    // The window's "state" command must list as many pending items as pending_items answers.
    auto state = h.call("state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["pending"].size(), c.expected.size());
  }
}

TEST(PendingItems, RoutePathSendsCompanyPathsToTheCompanyDatabase) {
  // Only paths below "Файлы компании/" route to the company database, with that prefix removed.
  // The folder's name alone, or a longer name that starts the same way, stays personal.
  const std::pair<std::string, RoutedPath> cases[] = {
      {"Файлы компании/Отдел/план.xlsx", {true, "Отдел/план.xlsx"}},
      {"Файлы компании/a", {true, "a"}},
      {"Файлы компании", {false, "Файлы компании"}},
      {"Файлы компании 2023/a", {false, "Файлы компании 2023/a"}},
      {"Фото/2024/a.jpg", {false, "Фото/2024/a.jpg"}},
  };
  for (const auto& [displayed, routed] : cases) EXPECT_EQ(route_path(displayed), routed) << displayed;
}

TEST(PendingItems, RestoreMarksTheItemAndWhatIsBelowItInItsDatabase) {
  EngineHarness h;
  put_rows(h, {{Db::Personal, "Фото", "folder", true},
               {Db::Personal, "Фото/2024", "folder", true},
               {Db::Personal, "Фото/2024/a.jpg", "file", true},
               {Db::Personal, "Фотоальбом", "folder", true},
               {Db::Personal, "Фотоальбом/b.jpg", "file", true},
               {Db::Personal, "Отдел/план.xlsx", "file", true},
               {Db::Company, "Отдел/план.xlsx", "file", true}});
  // The waker counts wakes, so the test can check that one restore call with several paths wakes
  // the engine only once.
  std::atomic<int> wakes{0};
  h.shared().set_waker([&] { ++wakes; });

  // The unknown path "нет/такого" is passed over without an error, and the answer is null.
  auto answer = h.call("restore", {{"paths", {"Фото", "Файлы компании/Отдел/план.xlsx", "нет/такого"}}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(wakes, 1);

  auto personal = h.entries(h.shared().personal());
  // "Фото" and everything below it lose missing and gain restore. "Фотоальбом" starts with the
  // same letters but is not below "Фото", so it is left alone.
  for (const char* restored : {"Фото", "Фото/2024", "Фото/2024/a.jpg"}) {
    EXPECT_FALSE(personal[restored].missing) << restored;
    EXPECT_TRUE(personal[restored].restore) << restored;
  }
  // The personal "Отдел/план.xlsx" stays missing, because the displayed company path routes only
  // to the company database.
  for (const char* untouched : {"Фотоальбом", "Фотоальбом/b.jpg", "Отдел/план.xlsx"}) {
    EXPECT_TRUE(personal[untouched].missing) << untouched;
    EXPECT_FALSE(personal[untouched].restore) << untouched;
  }
  auto company = h.entries(h.shared().company());
  EXPECT_FALSE(company["Отдел/план.xlsx"].missing);
  EXPECT_TRUE(company["Отдел/план.xlsx"].restore);
  // Six rows were planted in the personal database; the size still being 6 shows that the unknown
  // path created no record.
  EXPECT_EQ(personal.size(), 6u);
  // The waker is cleared because it captures the local counter by reference.
  h.shared().set_waker({});
}

TEST(PendingItems, RestoredFileComesBackInTheNextCycle) {
  EngineHarness h;
  h.write("Фото/2024/a.jpg", "jpeg bytes");
  h.start_engine();
  fs::remove_all(h.folder() / "Фото");
  Json end = h.sync_now();
  // Removing the folder yields one pending item, the folder itself, and none for the file below
  // it.
  ASSERT_EQ(end["pending"], Json::parse(R"([{"path": "Фото", "kind": "folder"}])"));

  const size_t mark = h.log().mark();
  ASSERT_TRUE(h.call("restore", {{"paths", {"Фото"}}}));
  auto restored = h.log().next_cycle_end(mark);
  ASSERT_TRUE(restored);
  EXPECT_EQ(text_of(*restored, "message"), "Всё синхронизировано");
  EXPECT_TRUE((*restored)["pending"].empty());
  EXPECT_EQ(platform::testing::read_file(h.folder() / "Фото/2024/a.jpg"), "jpeg bytes");
}

TEST(PendingItems, DeletedFolderIsDeletedOnTheDriveAfterTheCodes) {
  EngineHarness h;
  h.write("Папка/a.txt", "a");
  h.write("Папка/b.txt", "b");
  h.write("c.txt", "c");
  h.start_engine();

  fs::remove_all(h.folder() / "Папка");
  Json end = h.sync_now();
  EXPECT_EQ(text_of(end, "state"), "idle");
  EXPECT_EQ(text_of(end, "message"), "Есть удалённое на компьютере");
  EXPECT_EQ(end["pending"], Json::parse(R"([{"path": "Папка", "kind": "folder"}])"));
  EXPECT_TRUE(h.server_tree().count("Папка/a.txt")) << "a local deletion reached the drive";

  // delete_remote answers a pending confirmation that needs the password and an emailed code, in
  // that listed order.
  auto created = h.call("delete_remote", {{"paths", {"Папка"}}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(text_of(*created, "state"), "pending");
  EXPECT_EQ((*created)["required"], Json::parse(R"(["password", "email"])"));
  const std::string id = text_of(*created, "id");

  // A wrong code fails the call with an error, but the confirmation goes on: the right password is
  // accepted right after it.
  auto wrong = h.call("submit_factor", {{"id", id}, {"factor", "password"}, {"code", "не тот"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Неверный код");

  auto password = h.call("submit_factor", {{"id", id}, {"factor", "password"}, {"code", h.password()}});
  ASSERT_TRUE(password) << password.error();
  EXPECT_EQ(text_of(*password, "state"), "pending");
  EXPECT_EQ((*password)["done"], Json::parse(R"(["password"])"));

  // The admin command answers the code mailed to the account; status 0 means one was sent.
  auto mail = h.server().admin({"last-mail-code", h.email()});
  ASSERT_EQ(mail.status, 0);
  // The mark comes before the last factor, because completing the confirmation wakes the engine.
  const size_t mark = h.log().mark();
  auto completed = h.call("submit_factor", {{"id", id}, {"factor", "email"}, {"code", mail.output}});
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(text_of(*completed, "state"), "completed");
  // The answer is passed on whole, so members such as node_ids reach the window.
  EXPECT_TRUE(completed->contains("node_ids")) << "members the program does not read must reach the window";

  auto cleared = h.log().next_cycle_end(mark);
  ASSERT_TRUE(cleared) << "a completed confirmation did not wake the engine";
  EXPECT_EQ(text_of(*cleared, "message"), "Всё синхронизировано");
  EXPECT_TRUE((*cleared)["pending"].empty());
  auto tree = h.server_tree();
  // Only the deleted folder leaves the drive, and its records go with it; c.txt stays.
  EXPECT_FALSE(tree.count("Папка"));
  EXPECT_TRUE(tree.count("c.txt"));
  auto entries = h.entries(h.shared().personal());
  EXPECT_FALSE(entries.count("Папка"));
  EXPECT_FALSE(entries.count("Папка/a.txt"));
}

// The fixture has a personal file, a personal folder whose name starts like the company folder's,
// and a missing company record b.txt.
class DeleteRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.write("a.txt", "a");
    h_.write("Файлы компании 2023/c.txt", "c");
    h_.start_engine();
    put_rows(h_, {{Db::Company, "b.txt", "file", true}});
  }

  // True when no confirmation was asked for (none mailed a code).
  bool nothing_sent() { return h_.server().admin({"last-mail-code", h_.email()}).status != 0; }

  EngineHarness h_;
};

TEST_F(DeleteRemote, RefusesBeforeSendingAnything) {
  // An empty list, or a list of unknown paths only, has nothing to delete. Mixing personal and
  // company paths is refused even when the personal path is unknown, so this check does not depend
  // on the paths existing.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "Нечего удалять"},
      {{"нет.txt", "Файлы компании/нет.txt"}, "Нечего удалять"},
      {{"a.txt", "Файлы компании/b.txt"}, "Удаляйте свои файлы и файлы компании по отдельности"},
      {{"Файлы компании/b.txt", "нет.txt"}, "Удаляйте свои файлы и файлы компании по отдельности"},
  };
  for (const auto& [paths, text] : cases) {
    auto answer = h_.call("delete_remote", {{"paths", paths}});
    ASSERT_FALSE(answer) << Json(paths).dump();
    EXPECT_EQ(answer.error(), text) << Json(paths).dump();
  }
  // No refused call got as far as mailing a code.
  EXPECT_TRUE(nothing_sent());
}

TEST_F(DeleteRemote, PersonalFolderNamedLikeTheCompanyFolderIsPersonal) {
  auto answer = h_.call("delete_remote", {{"paths", {"Файлы компании 2023/c.txt", "a.txt"}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(text_of(*answer, "state"), "pending");
  auto tree = h_.server_tree();
  // node_ids follow the order of the given paths, and both are personal nodes.
  EXPECT_EQ((*answer)["node_ids"], Json({tree["Файлы компании 2023/c.txt"].id, tree["a.txt"].id}));
}

TEST_F(DeleteRemote, SignedOutCommandsNeedSignInAndCancelAnswersNothing) {
  auto created = h_.call("delete_remote", {{"paths", {"a.txt"}}});
  ASSERT_TRUE(created) << created.error();
  const std::string id = text_of(*created, "id");

  // Cancelling an unknown id is not an error; it answers null, as a real cancel does.
  auto unknown = h_.call("cancel_confirmation", {{"id", "no-such-confirmation"}});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->is_null());
  auto cancelled = h_.call("cancel_confirmation", {{"id", id}});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  auto after = h_.call("submit_factor", {{"id", id}, {"factor", "password"}, {"code", h_.password()}});
  ASSERT_TRUE(after) << after.error();
  // After a cancel, submitting a factor still succeeds as a call, but the server reports the
  // confirmation as "failed".
  EXPECT_EQ(text_of(*after, "state"), "failed") << "the cancel did not reach the server";

  // Taking the client leaves the computer signed out. Then delete_remote and submit_factor need
  // sign-in, while cancel still answers null. The client is put back at the end.
  auto client = h_.shared().take_api_client();
  auto deleted = h_.call("delete_remote", {{"paths", {"a.txt"}}});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "Требуется вход");
  auto factor = h_.call("submit_factor", {{"id", id}, {"factor", "password"}, {"code", h_.password()}});
  ASSERT_FALSE(factor);
  EXPECT_EQ(factor.error(), "Требуется вход");
  auto cancel = h_.call("cancel_confirmation", {{"id", id}});
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->is_null());
  h_.shared().set_api_client(client);
}

}  // namespace
}  // namespace korvel::engine::testing
