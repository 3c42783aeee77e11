// Shared's status publication: records reach the listeners in the order
// they were made, whichever thread publishes them.
#include "engine/shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/test_support.h"

namespace korvel {
namespace {

std::shared_ptr<Shared> make_shared_state(const std::filesystem::path& dir, std::shared_ptr<EventHub> hub) {
  auto personal = store::Database::open(dir / "state.db");
  auto company = store::Database::open(dir / "company.db");
  EXPECT_TRUE(personal.ok() && company.ok());
  return std::make_shared<Shared>(std::move(*personal), std::move(*company), std::nullopt, StatusRecord{},
                                  std::move(hub));
}

// One thread publishes a record with a long pending list (slow to turn into
// JSON outside the lock); a second publishes a small change right after the
// first let go of the lock, and so tends to be emitted first. The window
// must end with the newer record either way.
TEST(SharedStatus, TheLastRecordDeliveredIsTheLastOneMade) {
  platform::testing::TempDir dir;
  auto hub = std::make_shared<EventHub>();
  auto shared = make_shared_state(dir.path(), hub);
  std::mutex mu;
  std::vector<std::string> states;
  hub->listen([&](const std::string& event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mu);
    if (event == "status") states.push_back(payload["state"].get<std::string>());
  });
  std::vector<PendingItem> many;
  for (int i = 0; i < 50'000; ++i) many.push_back({"Папка/файл-" + std::to_string(i), "file"});

  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> first_made{false};
    std::thread slow([&] {
      shared->publish_status([&](StatusRecord& status) {
        status.state = "syncing";
        status.pending = many;
        first_made = true;
      });
    });
    while (!first_made) std::this_thread::yield();
    shared->publish_status([](StatusRecord& status) {
      status.state = "paused";
      status.pending.clear();
    });
    slow.join();

    std::lock_guard lock(mu);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "paused") << "round " << round << ": an older record was delivered last";
    EXPECT_EQ(shared->status().state, "paused");
    states.clear();
  }
}

TEST(SharedStatus, APublicationOfAnOldGenerationIsDropped) {
  platform::testing::TempDir dir;
  auto hub = std::make_shared<EventHub>();
  auto shared = make_shared_state(dir.path(), hub);
  int delivered = 0;
  hub->listen([&](const std::string&, const nlohmann::ordered_json&) { ++delivered; });

  const uint64_t old_generation = shared->session().generation;
  EXPECT_TRUE(shared->publish_status_if_current(old_generation, [](StatusRecord& s) { s.state = "syncing"; }));
  shared->new_generation();
  EXPECT_FALSE(shared->publish_status_if_current(old_generation, [](StatusRecord& s) { s.state = "idle"; }));
  EXPECT_EQ(shared->status().state, "syncing");
  EXPECT_EQ(delivered, 1);

  bool forgotten = false;
  EXPECT_FALSE(shared->sign_out_if_current(old_generation, [&] { forgotten = true; }));
  EXPECT_FALSE(forgotten);
  EXPECT_TRUE(shared->sign_out_if_current(shared->session().generation, [&] { forgotten = true; }));
  EXPECT_TRUE(forgotten);
}

}  // namespace
}  // namespace korvel
