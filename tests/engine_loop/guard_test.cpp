// The mass-change guard as the user meets it: a burst of changed files stops
// sync with a warning until the user allows mass changes for the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine_harness.h"

namespace korvel::engine::testing {
namespace {

namespace fs = std::filesystem;

std::string name_of(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "files/f%04d.txt", i);
  return name;
}

// A harness whose first cycle uploaded `count` small files.
std::unique_ptr<EngineHarness> synced_files(int count) {
  auto h = std::make_unique<EngineHarness>();
  for (int i = 0; i < count; ++i) h->write(name_of(i), "v1");
  h->start_engine();
  return h;
}

// Rewrites files [first, first + count) with a longer content.
void change_files(EngineHarness& h, int first, int count, const std::string& content) {
  for (int i = first; i < first + count; ++i) h.write(name_of(i), content);
}

// How many of files [first, first + count) the server holds with `size`.
int server_files_of_size(EngineHarness& h, int first, int count, int64_t size) {
  auto tree = h.server_tree();
  int matching = 0;
  for (int i = first; i < first + count; ++i) matching += tree.count(name_of(i)) && tree[name_of(i)].size == size;
  return matching;
}

std::vector<std::string> states_since(EngineHarness& h, size_t mark) {
  std::vector<std::string> states;
  for (const Json& event : h.log().since(mark)) states.push_back(text_of(event, "state"));
  return states;
}

// One run of the program: bursts below and at the limit, the user's answer,
// a later bigger burst, and many deletions.
TEST(MassChangeGuard, StopsAtFiftyOneChangedFilesUntilTheUserAllowsMassChanges) {
  auto h = synced_files(110);

  change_files(*h, 0, 50, "version two");
  EXPECT_EQ(text_of(h->sync_now(), "state"), "idle");
  EXPECT_EQ(server_files_of_size(*h, 0, 50, 11), 50);

  change_files(*h, 0, 51, "version three");
  Json end = h->sync_now();
  EXPECT_EQ(text_of(end, "state"), "warning");
  EXPECT_EQ(text_of(end, "message"), "Изменено сразу 51 файлов");
  EXPECT_EQ(text_of(end, "detail").rfind("Синхронизация приостановлена.", 0), 0u) << text_of(end, "detail");
  EXPECT_TRUE(h->shared().paused);
  EXPECT_EQ(server_files_of_size(*h, 0, 51, 13), 0) << "files were uploaded past the guard";

  // Paused by the guard: nothing starts a cycle, and the warning stays.
  size_t mark = h->log().mark();
  ASSERT_TRUE(h->call("sync_now"));
  std::this_thread::sleep_for(kQuietSpell);
  EXPECT_EQ(h->log().cycles_since(mark), 0);
  EXPECT_EQ(h->shared().status().state, "warning");

  mark = h->log().mark();
  ASSERT_TRUE(h->call("allow_mass_change"));
  auto allowed = h->log().next_cycle_end(mark);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(text_of(*allowed, "state"), "idle");
  EXPECT_EQ(server_files_of_size(*h, 0, 51, 13), 51);

  mark = h->log().mark();
  change_files(*h, 10, 100, "version four");
  EXPECT_EQ(text_of(h->sync_now(), "state"), "idle");
  EXPECT_THAT(states_since(*h, mark), ::testing::Not(::testing::Contains("warning")));
  EXPECT_EQ(server_files_of_size(*h, 10, 100, 12), 100);
}

TEST(MassChangeGuard, AThousandLocalDeletionsNeverCountAndBecomePending) {
  constexpr int kDeleted = 1000;
  auto h = synced_files(kDeleted);
  for (int i = 0; i < kDeleted; ++i) fs::remove(h->folder() / name_of(i));

  const size_t mark = h->log().mark();
  Json end = h->sync_now();
  EXPECT_EQ(text_of(end, "state"), "idle");
  EXPECT_EQ(text_of(end, "message"), "Есть удалённое на компьютере");
  EXPECT_EQ(end["pending"].size(), size_t{kDeleted});
  EXPECT_THAT(states_since(*h, mark), ::testing::Not(::testing::Contains("warning")));
  EXPECT_EQ(server_files_of_size(*h, 0, kDeleted, 2), kDeleted) << "a local deletion reached the drive";
}

TEST(MassChangeGuard, ThousandDeletedFilesLeaveTheGuardQuietAndAreAllPending) {
  EngineHarness h;
  EntryMap entries;
  for (int i = 0; i < 1000; ++i) {
    store::Entry entry{name_of(i), 5000 + i, 1, 2, 7, std::nullopt, "file", false, false};
    entries[entry.path] = entry;
  }
  LocalMap local{{"files", LocalItem{0, 0, true}}};
  const size_t mark = h.log().mark();
  EXPECT_TRUE(mass_change_guard(entries, local, h.shared()));
  EXPECT_FALSE(h.shared().paused);
  EXPECT_TRUE(h.log().since(mark).empty());

  for (auto& [path, entry] : entries) {
    entry.missing = true;
    h.shared().personal().put_entry(entry);
  }
  EXPECT_EQ(pending_items(h.shared()).size(), 1000u);
}

}  // namespace
}  // namespace korvel::engine::testing
