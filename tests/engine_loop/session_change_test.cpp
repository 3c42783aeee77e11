// A cycle that outlives its session — the user signs out, signs in again or
// picks another folder between the pass's scan and its first action — and a
// pause that must hold however late in a cycle it comes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_harness.h"

namespace korvel::engine::testing {
namespace {

namespace fs = std::filesystem;

// Once armed, holds the engine right after its next scan while `action`
// runs on a thread of its own, as the window's command thread would run it.
// Installed before the engine starts, so the engine only reads it.
class ScanHook {
 public:
  explicit ScanHook(EngineHarness& h) : state_(std::make_shared<State>()) {
    h.shared().after_scan = [state = state_] {
      if (state->armed.exchange(false)) {
        std::thread(state->action).join();
        state->fired = true;
      }
    };
  }
  void arm(std::function<void()> action) {
    state_->action = std::move(action);
    state_->armed = true;
  }
  bool fired() const { return state_->fired; }

 private:
  // Shared with the engine thread, which may still run a pass after the
  // test's own objects are gone.
  struct State {
    std::function<void()> action;
    std::atomic<bool> armed{false};
    std::atomic<bool> fired{false};
  };
  std::shared_ptr<State> state_;
};

// Holds the engine still, writes `rel` and arms the hook, so that the first
// scan to see the file is the one that runs `action`.
void on_first_scan_of(EngineHarness& h, ScanHook& hook, const std::string& rel, const std::string& content,
                      std::function<void()> action) {
  ASSERT_TRUE(h.call("pause", {{"paused", true}}));
  // A cycle already under way stops at its next check.
  std::this_thread::sleep_for(kQuietSpell);
  h.write(rel, content);
  hook.arm(std::move(action));
  ASSERT_TRUE(h.call("pause", {{"paused", false}}));
}

Json login_args(EngineHarness& h) {
  return {{"server", h.server().address()}, {"email", h.email()}, {"password", h.password()}, {"totp", nullptr}};
}

bool eventually(const std::function<bool()>& done) {
  return platform::testing::eventually(std::chrono::duration_cast<std::chrono::milliseconds>(kEventually), done);
}

TEST(SessionChange, ASignOutDuringAPassIsNotTakenForARejectedDevice) {
  EngineHarness h;
  ScanHook hook(h);
  h.start_engine();

  const size_t mark = h.log().mark();
  on_first_scan_of(h, hook, "a.txt", "to upload", [&] { ASSERT_TRUE(h.call("logout")); });
  ASSERT_TRUE(eventually([&] { return hook.fired(); }));
  // The old cycle meets the revoked token; give it time to end.
  std::this_thread::sleep_for(kQuietSpell);

  for (const Json& event : h.log().since(mark)) {
    EXPECT_NE(text_of(event, "message"), "Устройство отключено. Войдите заново") << event.dump();
  }
  StatusRecord status = h.shared().status();
  EXPECT_EQ(status.state, "login");
  EXPECT_EQ(status.message, "");
  EXPECT_TRUE(h.shared().personal().load_entries().empty());
}

TEST(SessionChange, ASignInDuringAPassKeepsTheNewClientAndToken) {
  EngineHarness h;
  ScanHook hook(h);
  h.start_engine();

  on_first_scan_of(h, hook, "a.txt", "to upload", [&] {
    ASSERT_TRUE(h.call("logout"));
    auto signed_in = h.call("login", login_args(h));
    ASSERT_TRUE(signed_in) << signed_in.error();
  });
  ASSERT_TRUE(eventually([&] { return hook.fired(); }));
  auto new_token = h.credentials().read();
  ASSERT_TRUE(new_token && *new_token);
  std::this_thread::sleep_for(kQuietSpell);

  ASSERT_TRUE(h.shared().api_client()) << "the old cycle signed the new session out";
  auto token = h.credentials().read();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, *new_token) << "the old cycle deleted the new token";
  EXPECT_NE(h.shared().status().state, "login");
  EXPECT_NE(h.shared().status().message, "Устройство отключено. Войдите заново");
}

TEST(SessionChange, ANewFolderDuringAPassGetsNoEntriesFromTheOldOne) {
  EngineHarness h;
  ScanHook hook(h);
  h.start_engine();
  const fs::path other = h.folder().parent_path() / "Другая папка";

  const size_t mark = h.log().mark();
  on_first_scan_of(h, hook, "a.txt", "written in the old folder",
                   [&] { ASSERT_TRUE(h.call("set_folder", {{"folder", other.string()}})); });
  ASSERT_TRUE(eventually([&] { return hook.fired(); }));
  // The old pass must neither record a.txt for the new folder (its first
  // cycle would take it for a file deleted there and hold it) nor speak for
  // the new folder in the status.
  auto end = h.log().wait_for(mark, [&](const Json& e) {
    return text_of(e, "state") != "syncing" && text_of(e, "state") != "paused" && e["folder"] == other.string();
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(text_of(*end, "state"), "idle") << end->dump();
  EXPECT_EQ(text_of(*end, "message"), "Всё синхронизировано") << end->dump();
  EXPECT_EQ((*end)["pending"], Json::array());
  EXPECT_TRUE(h.entries(h.shared().personal()).empty());
  EXPECT_EQ(platform::testing::read_file(h.folder() / "a.txt"), "written in the old folder");
  EXPECT_FALSE(fs::exists(other / "a.txt"));
}

TEST(PauseIsAPromise, APauseAtTheEndOfACycleIsWhatTheCycleShows) {
  EngineHarness h;
  ScanHook hook(h);
  h.start_engine();

  const size_t mark = h.log().mark();
  hook.arm([&] { ASSERT_TRUE(h.call("pause", {{"paused", true}})); });
  ASSERT_TRUE(h.call("sync_now"));
  // The command's own "paused", then the cycle's outcome.
  auto outcome = h.log().wait_for(mark, [seen = 0](const Json& e) mutable {
    return text_of(e, "state") == "idle" || (text_of(e, "state") == "paused" && ++seen == 2);
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(text_of(*outcome, "state"), "paused");
  EXPECT_EQ(text_of(*outcome, "message"), "Синхронизация на паузе");
  EXPECT_EQ(h.shared().status().state, "paused");
}

TEST(PauseIsAPromise, APauseStopsADownloadMidWay) {
  EngineHarness h;
  h.start_engine();
  // Another device of the same account puts a file on the drive.
  api::LoginRequest request{h.email(), h.password(), std::nullopt, "другое устройство", "linux"};
  auto other = api::login(h.server().address(), request);
  ASSERT_TRUE(other) << other.error().display_text();
  auto other_client = api::ApiClient::create(h.server().address(), other->token);
  ASSERT_TRUE(other_client);
  const std::string content(1 << 20, 'd');
  const fs::path source = h.folder().parent_path() / "source.bin";
  platform::testing::write_file(source, content);
  auto uploaded = other_client->upload({.name = "big.bin", .local_file = source, .sha256 = *file_sha256(source)});
  ASSERT_TRUE(uploaded) << uploaded.error().display_text();
  // 64 pieces of 16 KiB, 150 ms apart: about ten seconds to come down.
  ASSERT_EQ(h.server().admin({"slow", "/nodes/" + std::to_string(uploaded->node_id) + "/download", "150", "1"}).status,
            0);

  ASSERT_TRUE(h.call("sync_now"));
  const fs::path temp_dir = h.folder() / ".korvel" / "tmp";
  ASSERT_TRUE(eventually([&] {
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(temp_dir, ignored)) {
      if (item.is_regular_file(ignored) && item.file_size(ignored) > 0) return true;
    }
    return false;
  })) << "the download never started";

  const size_t mark = h.log().mark();
  ASSERT_TRUE(h.call("pause", {{"paused", true}}));
  auto outcome = h.log().wait_for(mark, [seen = 0](const Json& e) mutable {
    return text_of(e, "state") == "paused" && ++seen == 2;
  });
  ASSERT_TRUE(outcome) << "the cycle did not end paused";
  EXPECT_FALSE(fs::exists(h.folder() / "big.bin")) << "the download went on after the pause";
  EXPECT_FALSE(h.entries(h.shared().personal()).count("big.bin"));

  ASSERT_TRUE(h.call("pause", {{"paused", false}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(h.folder() / "big.bin") && h.shared().status().state == "idle"; }));
  EXPECT_EQ(platform::testing::read_file(h.folder() / "big.bin"), content);
}

}  // namespace
}  // namespace korvel::engine::testing
