// The engine thread: what wakes it, what a cycle's outcome does to the
// status, a rejected token, a missing folder, and a pause during an upload.
#include <gtest/gtest.h>

#include <thread>

#include "engine_harness.h"

namespace korvel::engine::testing {
namespace {

namespace fs = std::filesystem;

// Three checks in one run: writes inside .korvel never wake the engine, a real save starts a cycle
// that uploads it, and ten quick saves of one file start exactly one cycle that uploads the last
// content, "save number 9".
TEST(EngineLoop, SavesInTheFolderStartOneCycleAfterTheySettle) {
  EngineHarness h;
  h.start_engine();

  size_t mark = h.log().mark();
  h.write(".korvel/tmp/7-1.part", "a download in progress");
  // kQuietSpell is 4 s; any cycle started in that spell would show in cycles_since(mark).
  std::this_thread::sleep_for(kQuietSpell);
  EXPECT_EQ(h.log().cycles_since(mark), 0) << "a write inside .korvel woke the engine";

  mark = h.log().mark();
  h.write("a.txt", "first save");
  auto end = h.log().next_cycle_end(mark);
  ASSERT_TRUE(end) << "a save did not start a cycle";
  EXPECT_EQ(text_of(*end, "state"), "idle");
  ASSERT_TRUE(h.server_tree().count("a.txt"));

  mark = h.log().mark();
  // Ten writes 30 ms apart span about 300 ms; the engine is expected to wait until they settle and
  // fold them into one cycle.
  for (int i = 0; i < 10; ++i) {
    h.write("b.txt", "save number " + std::to_string(i));
    std::this_thread::sleep_for(30ms);
  }
  end = h.log().next_cycle_end(mark);
  ASSERT_TRUE(end) << "ten saves started no cycle";
  // The sleep after the first outcome gives a second, late cycle time to show before the count is
  // checked to be exactly 1.
  std::this_thread::sleep_for(kQuietSpell);
  EXPECT_EQ(h.log().cycles_since(mark), 1);
  auto tree = h.server_tree();
  ASSERT_TRUE(tree.count("b.txt"));
  EXPECT_EQ(h.server_content(tree["b.txt"].id), "save number 9");
}

TEST(EngineLoop, NewSubfoldersAreWatchedAtOnce) {
  EngineHarness h;
  h.start_engine();
  size_t mark = h.log().mark();
  // Making the folders starts a cycle of its own; waiting for its end keeps it before the next
  // mark, so the next wait sees only the save's cycle.
  fs::create_directories(h.folder() / "x" / "y");
  ASSERT_TRUE(h.log().next_cycle_end(mark));

  mark = h.log().mark();
  h.write("x/y/deep.txt", "deep");
  ASSERT_TRUE(h.log().next_cycle_end(mark)) << "a save in a new subfolder started no cycle";
  EXPECT_TRUE(h.server_tree().count("x/y/deep.txt"));
}

TEST(EngineLoop, RejectedTokenSignsTheComputerOutUntilSignIn) {
  EngineHarness h;
  h.start_engine();
  // The server is told to refuse the next /sync/changes with 401; status 0 means the admin command
  // took.
  ASSERT_EQ(h.server().admin({"fail", "/sync/changes", "401", "1"}).status, 0);

  Json end = h.sync_now();
  EXPECT_EQ(text_of(end, "state"), "login");
  EXPECT_EQ(text_of(end, "message"), "Устройство отключено. Войдите заново");
  EXPECT_EQ(text_of(end, "detail"), "");
  // A 401 drops the API client, unlike an unreachable server.
  EXPECT_FALSE(h.shared().api_client());
  // read() answers an optional of an optional: the outer one says the read worked, the inner one
  // is the stored token, which must now be empty.
  auto token = h.credentials().read();
  ASSERT_TRUE(token);
  EXPECT_FALSE(*token) << "the device token is still stored";

  const size_t mark = h.log().mark();
  // While signed out, neither a sync_now command nor a save may start a cycle, and the state stays
  // "login".
  ASSERT_TRUE(h.call("sync_now"));
  h.write("after.txt", "written while signed out");
  std::this_thread::sleep_for(kQuietSpell);
  EXPECT_EQ(h.log().cycles_since(mark), 0);
  EXPECT_EQ(h.shared().status().state, "login");
}

TEST(EngineLoop, RemovedFolderIsAnErrorAndARecreatedOneIsWatchedAgain) {
  EngineHarness h;
  h.write("a.txt", "a");
  h.start_engine();

  size_t mark = h.log().mark();
  fs::remove_all(h.folder());
  // sync_now wakes the engine; the wait then looks for the first "error" event rather than a cycle
  // end, and its detail names the folder's full path.
  ASSERT_TRUE(h.call("sync_now"));
  auto error = h.log().wait_for(mark, [](const Json& e) { return text_of(e, "state") == "error"; });
  ASSERT_TRUE(error);
  EXPECT_EQ(text_of(*error, "message"), "Ошибка синхронизации");
  EXPECT_EQ(text_of(*error, "detail"), "Папка " + h.folder().string() + " недоступна");

  fs::create_directories(h.folder());
  // Once the folder exists again, one woken cycle ends idle, and the save that follows proves the
  // folder is watched again.
  Json end = h.sync_now();
  EXPECT_EQ(text_of(end, "state"), "idle");

  mark = h.log().mark();
  h.write("b.txt", "b");
  ASSERT_TRUE(h.log().next_cycle_end(mark)) << "a save in the recreated folder started no cycle";
  EXPECT_TRUE(h.server_tree().count("b.txt"));
}

TEST(EngineLoop, UnreachableServerIsOfflineWithTheCause) {
  EngineHarness h;
  h.start_engine();
  // The server drops the connection for the next /sync/changes, so the first cycle is offline and
  // the second reaches it and ends idle.
  ASSERT_EQ(h.server().admin({"drop", "/sync/changes", "1"}).status, 0);

  Json end = h.sync_now();
  EXPECT_EQ(text_of(end, "state"), "offline");
  EXPECT_EQ(text_of(end, "message"), "Нет связи с диском");
  EXPECT_NE(text_of(end, "detail"), "");
  EXPECT_TRUE(h.shared().api_client()) << "an unreachable server must not sign the computer out";

  end = h.sync_now();
  EXPECT_EQ(text_of(end, "state"), "idle");
  EXPECT_EQ(text_of(end, "message"), "Всё синхронизировано");
  // A cycle that ends in sync sets last_sync.
  EXPECT_FALSE(end["last_sync"].is_null());
}

TEST(EngineLoop, ServerErrorIsASyncErrorWithItsText) {
  EngineHarness h;
  h.start_engine();
  ASSERT_EQ(h.server().admin({"fail", "/sync/changes", "500", "1"}).status, 0);

  Json end = h.sync_now();
  EXPECT_EQ(text_of(end, "state"), "error");
  EXPECT_EQ(text_of(end, "message"), "Ошибка синхронизации");
  // A 500 is a sync error whose detail is the text the server sent.
  EXPECT_EQ(text_of(end, "detail"), "Временный сбой сервера");
}

TEST(EngineLoop, PauseDuringALongUploadEndsThePassAtTheNextPart) {
  // The server takes uploads in 4,096-byte parts; 16 << 20 is 16,777,216 bytes, so 16,777,216 /
  // 4,096 = 4,096 parts.
  EngineHarness h({"--part-bytes", "4096"});
  h.start_engine();

  // 4,096 parts: long enough that the throttled progress shows and the
  // pause lands mid-upload even on a quiet machine.
  size_t mark = h.log().mark();
  h.write("big.bin", std::string(16 << 20, 'k'));
  // rfind with position 0 only tests whether detail starts with the progress prefix for big.bin.
  auto progress = h.log().wait_for(
      mark, [](const Json& e) { return text_of(e, "detail").rfind("Загрузка: big.bin", 0) == 0; });
  ASSERT_TRUE(progress) << "the upload showed no progress";

  mark = h.log().mark();
  ASSERT_TRUE(h.call("pause", {{"paused", true}}));
  // The command's own "paused", then the cycle's outcome.
  auto outcome = h.log().wait_for(mark, [seen = 0](const Json& e) mutable {
    // seen counts the matching events and is mutable state of this one lambda; the match is
    // accepted on the second one only.
    return text_of(e, "state") == "paused" && text_of(e, "detail").empty() && ++seen == 2;
  });
  ASSERT_TRUE(outcome) << "the cycle did not end paused";
  EXPECT_EQ(text_of(*outcome, "message"), "Синхронизация на паузе");
  // Neither the drive nor the personal records hold big.bin, so the pass stopped before the upload
  // finished and recorded nothing.
  EXPECT_FALSE(h.server_tree().count("big.bin")) << "the upload went on after the pause";
  EXPECT_FALSE(h.entries(h.shared().personal()).count("big.bin"));

  mark = h.log().mark();
  ASSERT_TRUE(h.call("pause", {{"paused", false}}));
  auto end = h.log().wait_for(mark, [](const Json& e) { return text_of(e, "state") == "idle"; });
  ASSERT_TRUE(end);
  auto tree = h.server_tree();
  ASSERT_TRUE(tree.count("big.bin"));
  // After unpausing, the file is uploaded whole: its size on the server is 16 MiB again.
  EXPECT_EQ(tree["big.bin"].size, 16 << 20);
}

TEST(EngineLoop, CompanyFoldersAppearAndGoWithMembership) {
  EngineHarness h;
  h.start_engine();
  EXPECT_TRUE(h.shared().status().company == std::nullopt);
  ASSERT_EQ(h.server().admin({"add-company", "Рога и копыта"}).status, 0);
  ASSERT_EQ(h.server().admin({"add-company-folder", "Рога и копыта", "Отдел"}).status, 0);
  ASSERT_EQ(h.server().admin({"add-member", "Рога и копыта", h.email()}).status, 0);

  Json end = h.sync_now();
  EXPECT_EQ(text_of(end, "state"), "idle");
  EXPECT_EQ(text_of(end, "company"), "Рога и копыта");
  EXPECT_TRUE(fs::is_directory(h.folder() / "Файлы компании" / "Отдел"));
  // After the company feed is read, the company database holds a cursor other than 0.
  EXPECT_NE(h.shared().company().get_cursor(), 0);

  ASSERT_EQ(h.server().admin({"remove-member", "Рога и копыта", h.email()}).status, 0);
  end = h.sync_now();
  EXPECT_EQ(text_of(end, "state"), "idle");
  EXPECT_TRUE(end["company"].is_null());
  // Losing membership resets the company cursor to 0 and empties its records, while the local
  // company folder stays on disk.
  EXPECT_EQ(h.shared().company().get_cursor(), 0);
  EXPECT_TRUE(h.shared().company().load_entries().empty());
  EXPECT_TRUE(fs::is_directory(h.folder() / "Файлы компании" / "Отдел")) << "local company files must stay";
}

}  // namespace
}  // namespace korvel::engine::testing
