// The engine while a program writes a file in the sync folder: the file is
// never sent half-written under its own name, and our own upload is never
// taken for someone else's change. And a file the server refuses never
// holds back the files after it.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine_harness.h"

namespace korvel::engine::testing {
namespace {

namespace fs = std::filesystem;

TEST(Writer, AFileAppendedWhileSyncRunsEndsWholeOnBothSidesWithoutAConflict) {
  EngineHarness h({"--part-bytes", "65536"});
  h.start_engine();

  // As a program writing its output: twenty appends, 150 ms apart, each of
  // which wakes the engine.
  std::string written;
  {
    std::ofstream out(h.folder() / "big.bin", std::ios::binary);
    for (int i = 0; i < 20; ++i) {
      const std::string chunk(256 * 1024, static_cast<char>('a' + i));
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      out.flush();
      written += chunk;
      std::this_thread::sleep_for(150ms);
    }
  }

  // Cycles until the drive holds the whole file (bounded).
  for (int cycle = 0; cycle < 10; ++cycle) {
    h.sync_now();
    auto tree = h.server_tree();
    if (tree.count("big.bin") && tree["big.bin"].size == static_cast<int64_t>(written.size())) break;
  }
  h.sync_now();

  std::vector<std::string> local;
  for (const auto& item : fs::directory_iterator(h.folder()))
    if (item.path().filename() != ".korvel") local.push_back(item.path().filename().string());
  EXPECT_EQ(local, std::vector<std::string>{"big.bin"}) << "a conflict copy was made";
  auto tree = h.server_tree();
  ASSERT_EQ(tree.size(), 1u);
  ASSERT_TRUE(tree.count("big.bin"));
  EXPECT_TRUE(h.server_content(tree["big.bin"].id) == written) << "the drive does not hold the whole file";
  const auto entries = h.entries(h.shared().personal());
  ASSERT_TRUE(entries.count("big.bin"));
  EXPECT_EQ(entries.at("big.bin").size, static_cast<int64_t>(written.size()));
  EXPECT_FALSE(entries.at("big.bin").missing);
}

TEST(Writer, AFileTheServerRefusesIsNamedAndTheOthersStillSync) {
  EngineHarness h;
  h.start_engine();
  // Both files are written during a pause, so that one pass finds both.
  ASSERT_TRUE(h.call("pause", {{"paused", true}}));
  h.write("a.txt", "refused once or accepted");
  h.write("b.txt", "accepted or refused once");
  // The first upload is refused as a bad request; the one after it is not.
  // Uploads run side by side, so either file may be the refused one.
  ASSERT_EQ(h.server().admin({"fail", "/uploads", "400", "1"}).status, 0);

  size_t mark = h.log().mark();
  ASSERT_TRUE(h.call("pause", {{"paused", false}}));
  auto end = h.log().wait_for(mark, [](const Json& e) { return text_of(e, "state") == "error"; });
  ASSERT_TRUE(end);
  EXPECT_EQ(text_of(*end, "state"), "error");
  EXPECT_EQ(text_of(*end, "message"), "Ошибка синхронизации");
  const std::string detail = text_of(*end, "detail");
  const bool a_refused = detail.rfind("«a.txt»: ", 0) == 0;
  const bool b_refused = detail.rfind("«b.txt»: ", 0) == 0;
  ASSERT_TRUE(a_refused || b_refused) << detail;
  auto tree = h.server_tree();
  EXPECT_NE(tree.count("a.txt"), a_refused ? 1u : 0u) << "the refused file is on the drive, or the other one is not";
  EXPECT_NE(tree.count("b.txt"), b_refused ? 1u : 0u) << "the refused file is on the drive, or the other one is not";

  Json again = h.sync_now();
  EXPECT_EQ(text_of(again, "state"), "idle");
  tree = h.server_tree();
  EXPECT_TRUE(tree.count("a.txt") && tree.count("b.txt"));
}

}  // namespace
}  // namespace korvel::engine::testing
