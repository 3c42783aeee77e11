// The mass-change guard as the user meets it: a burst of changed files stops
// sync with a warning until the user allows mass changes for the run.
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

std::string text_of(const Json& event, const char* key) { return event.value(key, std::string()); }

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

struct BurstCase {
  int changed;
  bool stops;
};

class MassChangeGuard : public ::testing::TestWithParam<BurstCase> {};

TEST_P(MassChangeGuard, StopsAtFiftyOneChangedFiles) {
  const BurstCase burst = GetParam();
  auto h = synced_files(60);
  const std::string changed = "version two";

  change_files(*h, 0, burst.changed, changed);
  Json end = h->sync_now();

  if (!burst.stops) {
    EXPECT_EQ(text_of(end, "state"), "idle");
    EXPECT_EQ(server_files_of_size(*h, 0, burst.changed, changed.size()), burst.changed);
    EXPECT_FALSE(h->shared().paused);
    return;
  }
  EXPECT_EQ(text_of(end, "state"), "warning");
  EXPECT_EQ(text_of(end, "message"), "Изменено сразу " + std::to_string(burst.changed) + " файлов");
  EXPECT_EQ(text_of(end, "detail").rfind("Синхронизация приостановлена.", 0), 0u) << text_of(end, "detail");
  EXPECT_TRUE(h->shared().paused);
  EXPECT_EQ(server_files_of_size(*h, 0, burst.changed, changed.size()), 0) << "files were uploaded";

  // Paused by the guard: nothing starts a cycle, and the warning stays.
  const size_t mark = h->log().mark();
  ASSERT_TRUE(h->call("sync_now"));
  std::this_thread::sleep_for(kQuietSpell);
  EXPECT_EQ(h->log().cycles_since(mark), 0);
  EXPECT_EQ(h->shared().status().state, "warning");
}

INSTANTIATE_TEST_SUITE_P(Bursts, MassChangeGuard, ::testing::Values(BurstCase{50, false}, BurstCase{51, true}),
                         [](const auto& info) { return "changed_" + std::to_string(info.param.changed); });

TEST(MassChangeGuard, AllowedOnceLetsEveryLaterBurstThrough) {
  auto h = synced_files(120);
  change_files(*h, 0, 51, "version two");
  ASSERT_EQ(text_of(h->sync_now(), "state"), "warning");

  size_t mark = h->log().mark();
  ASSERT_TRUE(h->call("allow_mass_change"));
  auto end = h->log().next_cycle_end(mark);
  ASSERT_TRUE(end);
  EXPECT_EQ(text_of(*end, "state"), "idle");
  EXPECT_EQ(server_files_of_size(*h, 0, 51, 11), 51);

  mark = h->log().mark();
  change_files(*h, 10, 100, "version three");
  EXPECT_EQ(text_of(h->sync_now(), "state"), "idle");
  for (const Json& event : h->log().since(mark)) EXPECT_NE(text_of(event, "state"), "warning");
  EXPECT_EQ(server_files_of_size(*h, 10, 100, 13), 100);
}

TEST(MassChangeGuard, ThousandLocalDeletionsBecomePendingWithoutAWarning) {
  auto h = synced_files(1000);
  for (int i = 0; i < 1000; ++i) fs::remove(h->folder() / name_of(i));

  const size_t mark = h->log().mark();
  Json end = h->sync_now();
  EXPECT_EQ(text_of(end, "state"), "idle");
  EXPECT_EQ(text_of(end, "message"), "Есть удалённое на компьютере");
  EXPECT_EQ(end["pending"].size(), 1000u);
  for (const Json& event : h->log().since(mark)) EXPECT_NE(text_of(event, "state"), "warning");
  EXPECT_EQ(server_files_of_size(*h, 0, 1000, 2), 1000) << "a local deletion reached the drive";
}

}  // namespace
}  // namespace korvel::engine::testing
