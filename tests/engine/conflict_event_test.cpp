// A conflict copy is announced with the `conflict` event (the desktop's
// notifications tell the user of it), once, with the copy's displayed path.
#include <gtest/gtest.h>

#include <mutex>

#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

class ConflictEvent : public EngineTest {};

TEST_F(ConflictEvent, EachConflictCopyIsAnnouncedOnceWithItsPath) {
  std::mutex mu;
  std::vector<std::string> paths;  // guarded by mu
  int listener = shared().events().listen([&](const std::string& event, const nlohmann::ordered_json& payload) {
    if (event != "conflict") return;
    std::lock_guard lock(mu);
    paths.push_back(payload["path"].get<std::string>());
  });
  write("Папка/f.txt", "v1");
  ASSERT_TRUE(sync().ok());
  server_put("Папка/f.txt", "there");
  edit("Папка/f.txt", "here");
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(sync().ok());
  shared().events().unlisten(listener);

  std::lock_guard lock(mu);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].starts_with("Папка/f (конфликт, ПК ")) << paths[0];
  EXPECT_EQ(local_files()[paths[0]], "here");
}

}  // namespace
}  // namespace korvel::engine::testing
