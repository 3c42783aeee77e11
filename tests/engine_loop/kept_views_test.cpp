// The views a pass keeps from one cycle to the next: whatever another path
// changes between two idle cycles — a command, a sign-in as another user,
// the company's membership, another connection to the database — the very
// next cycle acts on the change, never on what it kept.
#include <gtest/gtest.h>

#include "engine_harness.h"

namespace korvel::engine::testing {
namespace {

namespace fs = std::filesystem;

// A cycle with nothing to do after the one that did the work, so the views
// kept for the next cycle are current ones.
void settle(EngineHarness& h) {
  Json end = h.sync_now();
  ASSERT_EQ(text_of(end, "state"), "idle") << end.dump();
  end = h.sync_now();
  ASSERT_EQ(text_of(end, "state"), "idle") << end.dump();
}

TEST(KeptViews, ARestoreBetweenIdleCyclesBringsTheFileBack) {
  EngineHarness h;
  h.write("Фото/a.jpg", "jpeg bytes");
  h.start_engine();
  fs::remove(h.folder() / "Фото/a.jpg");
  settle(h);
  ASSERT_EQ(h.shared().status().pending.size(), 1u);

  const size_t mark = h.log().mark();
  ASSERT_TRUE(h.call("restore", {{"paths", {"Фото/a.jpg"}}}));
  auto end = h.log().next_cycle_end(mark);
  ASSERT_TRUE(end);
  EXPECT_TRUE((*end)["pending"].empty()) << end->dump();
  EXPECT_EQ(platform::testing::read_file(h.folder() / "Фото/a.jpg"), "jpeg bytes");
}

TEST(KeptViews, RecordsChangedThroughAnotherConnectionAreReadAgain) {
  EngineHarness h;
  h.write("a.txt", "a");
  h.start_engine();
  settle(h);

  {
    auto other = store::Database::open(h.data_dir() / "state.db");
    ASSERT_TRUE(other.ok());
    (*other)->delete_entry("a.txt");
  }
  ASSERT_FALSE(h.entries(h.shared().personal()).count("a.txt"));
  // The file is on both sides with one content and no record: the next
  // pass records it again, which it does only if it read the records anew.
  Json end = h.sync_now();
  EXPECT_EQ(text_of(end, "state"), "idle") << end.dump();
  auto entries = h.entries(h.shared().personal());
  ASSERT_TRUE(entries.count("a.txt"));
  EXPECT_EQ(entries["a.txt"].node_id, h.server_tree()["a.txt"].id);
}

// The records a cycle read again after its own writes serve the next cycle
// only as long as nothing wrote them since, through any connection.
TEST(KeptViews, RecordsReadAgainAfterACyclesWritesAreReadOnceMoreWhenChangedRightAfter) {
  struct Case {
    const char* what;
    bool other_connection;
  };
  for (const Case c : {Case{"the engine's own connection", false}, Case{"another connection", true}}) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    h.write("a.txt", "a");
    // The first cycle uploads the file and records it.
    h.start_engine();
    ASSERT_TRUE(h.entries(h.shared().personal()).count("a.txt"));

    if (c.other_connection) {
      auto other = store::Database::open(h.data_dir() / "state.db");
      ASSERT_TRUE(other.ok());
      (*other)->delete_entry("a.txt");
    } else {
      h.shared().personal().delete_entry("a.txt");
    }
    Json end = h.sync_now();
    EXPECT_EQ(text_of(end, "state"), "idle") << end.dump();
    auto entries = h.entries(h.shared().personal());
    ASSERT_TRUE(entries.count("a.txt"));
    EXPECT_EQ(entries["a.txt"].node_id, h.server_tree()["a.txt"].id);
  }
}

// A file the previous cycle uploaded and recorded, deleted before the next
// cycle, is held as a local deletion: the next cycle knows its record.
TEST(KeptViews, AFileUploadedByTheLastCycleAndDeletedIsHeld) {
  EngineHarness h;
  h.write("Отчёт/a.txt", "a");
  h.start_engine();
  ASSERT_TRUE(h.server_tree().count("Отчёт/a.txt"));

  fs::remove(h.folder() / "Отчёт/a.txt");
  Json end = h.sync_now();
  EXPECT_EQ(text_of(end, "state"), "idle") << end.dump();
  EXPECT_FALSE(fs::exists(h.folder() / "Отчёт/a.txt"));
  ASSERT_EQ(end["pending"].size(), 1u) << end.dump();
  EXPECT_EQ(text_of(end["pending"][0], "path"), "Отчёт/a.txt");
  EXPECT_TRUE(h.server_tree().count("Отчёт/a.txt"));
}

TEST(KeptViews, AnotherUserSigningInGetsTheFolderAsNewAndNothingGoesToTheTrash) {
  EngineHarness h;
  h.write("Документы/план.txt", "план");
  h.start_engine();
  settle(h);
  const int64_t first_id = h.entries(h.shared().personal())["Документы/план.txt"].node_id;
  ASSERT_NE(first_id, 0);

  const std::string other = "other@example.com";
  ASSERT_EQ(h.server().admin({"add-user", other, h.password()}).status, 0);
  ASSERT_TRUE(h.call("logout"));
  auto signed_in = h.call(
      "login", {{"server", h.server().address()}, {"email", other}, {"password", h.password()}, {"totp", nullptr}});
  ASSERT_TRUE(signed_in) << signed_in.error();
  const size_t mark = h.log().mark();
  ASSERT_TRUE(h.call("set_folder", {{"folder", h.folder().string()}}));
  auto end = h.log().next_cycle_end(mark);
  ASSERT_TRUE(end);
  EXPECT_EQ(text_of(*end, "state"), "idle") << end->dump();
  EXPECT_EQ(text_of(*end, "message"), "Всё синхронизировано") << end->dump();

  EXPECT_EQ(platform::testing::read_file(h.folder() / "Документы/план.txt"), "план");
  auto entries = h.entries(h.shared().personal());
  ASSERT_TRUE(entries.count("Документы/план.txt"));
  // Recorded with a node the new account's upload made.
  EXPECT_NE(entries["Документы/план.txt"].node_id, 0);
  EXPECT_NE(entries["Документы/план.txt"].node_id, first_id);
}

TEST(KeptViews, ACompanyLeftAndJoinedAgainIsRecordedAgain) {
  EngineHarness h;
  h.start_engine();
  ASSERT_EQ(h.server().admin({"add-company", "Рога и копыта"}).status, 0);
  ASSERT_EQ(h.server().admin({"add-company-folder", "Рога и копыта", "Отдел"}).status, 0);
  ASSERT_EQ(h.server().admin({"add-member", "Рога и копыта", h.email()}).status, 0);
  settle(h);
  h.write("Файлы компании/Отдел/план.xlsx", "план");
  settle(h);
  ASSERT_TRUE(h.company_tree().count("Отдел/план.xlsx"));
  ASSERT_TRUE(h.entries(h.shared().company()).count("Отдел/план.xlsx"));

  ASSERT_EQ(h.server().admin({"remove-member", "Рога и копыта", h.email()}).status, 0);
  Json end = h.sync_now();
  ASSERT_TRUE(end["company"].is_null()) << end.dump();
  ASSERT_TRUE(h.entries(h.shared().company()).empty());

  ASSERT_EQ(h.server().admin({"add-member", "Рога и копыта", h.email()}).status, 0);
  end = h.sync_now();
  EXPECT_EQ(text_of(end, "state"), "idle") << end.dump();
  EXPECT_EQ(text_of(end, "company"), "Рога и копыта");
  auto entries = h.entries(h.shared().company());
  ASSERT_TRUE(entries.count("Отдел/план.xlsx"));
  EXPECT_EQ(entries["Отдел/план.xlsx"].node_id, h.company_tree()["Отдел/план.xlsx"].id);
  EXPECT_EQ(platform::testing::read_file(h.folder() / "Файлы компании/Отдел/план.xlsx"), "план");
}

}  // namespace
}  // namespace korvel::engine::testing
