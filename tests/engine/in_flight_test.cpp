// Many transfers in one pass, several under way at once: a fault on one of
// them, a pause and a sign-out while they run. Whatever the order in which
// they end, every record must describe what really happened, and what did
// not happen must come on the next pass with nothing lost.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

using Files = std::map<std::string, std::string>;

constexpr int kFiles = 12;

std::string name_of(const char* prefix, int i) {
  return std::string(prefix) + (i < 10 ? "0" : "") + std::to_string(i) + ".txt";
}

class InFlightPass : public EngineTest {
 protected:
  // kFiles new here ("up/u00.txt"…) and kFiles new on the drive
  // ("down/d00.txt"…), all known to the mirror.
  void many_both_ways() {
    for (int i = 0; i < kFiles; ++i) {
      write("up/" + name_of("u", i), "up " + std::to_string(i));
      server_put("down/" + name_of("d", i), "down " + std::to_string(i));
    }
    ASSERT_TRUE(pull_changes(personal(), client()).ok());
  }

  Files every_file() const {
    Files all;
    for (int i = 0; i < kFiles; ++i) {
      all["up/" + name_of("u", i)] = "up " + std::to_string(i);
      all["down/" + name_of("d", i)] = "down " + std::to_string(i);
    }
    return all;
  }

  // Every file record names the node and version the drive has at its path,
  // with the digest of both the drive's content and the local file.
  void expect_records_true() {
    auto pulled = pull_changes(*observer_, client());
    ASSERT_TRUE(pulled.ok()) << pulled.error().display_text();
    const RemoteMap drive = remote_paths(*observer_);
    for (const auto& [path, e] : entries()) {
      if (e.kind != "file") continue;
      SCOPED_TRACE(path);
      auto node = drive.find(path);
      ASSERT_NE(node, drive.end()) << "recorded but not on the drive";
      EXPECT_EQ(e.node_id, node->second.id);
      EXPECT_EQ(e.version_id, node->second.version_id);
      EXPECT_EQ(e.sha256, node->second.sha256);
      auto local = file_sha256(at(path));
      ASSERT_TRUE(local.ok()) << "recorded but not on the disk";
      EXPECT_EQ(e.sha256, *local);
    }
  }

  // Two more cycles bring everything into step, each file once.
  void expect_all_in_step_after_retry() {
    for (int round = 0; round < 2; ++round) {
      auto done = sync();
      ASSERT_TRUE(done.ok()) << done.error().display_text();
    }
    EXPECT_EQ(local_files(), every_file());
    EXPECT_EQ(server_files(), every_file());
    for (const auto& [path, content] : every_file()) EXPECT_TRUE(entry(path)) << path;
    expect_records_true();
  }
};

// A fault on one transfer among many: the pass ends (a server failure, a
// dropped connection) or steps over the one file (a session gone, a refused
// download); the transfers that did finish are recorded either way.
TEST_F(InFlightPass, AFaultOnOneTransferKeepsTheOthersRecordedAndIsRetried) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> rules;
    bool pass_ends;
  };
  const std::vector<Case> cases = {
      {"a part or completion answers 500", {{"pass", "/uploads/", "9"}, {"fail", "/uploads/", "500", "1"}}, true},
      // What a restarted server answers for a session it kept in memory.
      {"a part or completion finds its session gone", {{"pass", "/uploads/", "9"}, {"fail", "/uploads/", "404", "1"}}, false},
      {"a download's connection drops", {{"pass", "/nodes/", "5"}, {"drop", "/nodes/", "1"}}, true},
      {"a download is refused", {{"pass", "/nodes/", "3"}, {"fail", "/nodes/", "403", "1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) SetUp();  // a fresh drive, folder and records
    many_both_ways();
    for (const auto& rule : c.rules) admin(rule);

    PassContext ctx(root(), shared(), personal(), client());
    auto done = run_pass(ctx);
    EXPECT_EQ(done.ok(), !c.pass_ends) << (done.ok() ? "" : done.error().display_text());
    if (!c.pass_ends) {
      EXPECT_EQ(ctx.problems.size(), 1u);
    }
    expect_records_true();
    EXPECT_EQ(admin({"faults"}), "") << "the fault was never met";
    expect_all_in_step_after_retry();
  }
}

// A pause pressed while transfers run: what is under way may end or stop,
// nothing new starts, and each record is true.
TEST_F(InFlightPass, APauseDuringTransfersHoldsAndTheNextPassFinishes) {
  many_both_ways();
  admin({"slow", "/uploads", "30", "1000"});
  admin({"slow", "/nodes/", "30", "1000"});
  const std::string paused_at = "up/" + name_of("u", 3);

  PassContext ctx(root(), shared(), personal(), client());
  ctx.before_change = [&](const std::string& rel) {
    if (rel == paused_at) shared().paused = true;
  };
  auto done = run_pass(ctx);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind, ErrorKind::Paused);
  expect_records_true();
  for (const auto& [path, content] : server_files()) {
    if (path.rfind("up/", 0) == 0) {
      EXPECT_LT(path, paused_at) << "an upload started after the pause";
    }
  }
  for (const auto& [path, content] : local_files()) {
    if (path.rfind("down/", 0) == 0) {
      EXPECT_TRUE(entry(path)) << path << " placed but not recorded";
    }
  }

  shared().paused = false;
  admin({"clear-faults"});
  expect_all_in_step_after_retry();
}

// A sign-out while transfers run: the session is over, so nothing they bring
// back is recorded or shown, and the next session adopts what reached the
// drive without sending it again or making conflict copies.
TEST_F(InFlightPass, ASignOutDuringTransfersPublishesNothing) {
  many_both_ways();
  // Each part's answer comes late, so an upload shows its progress after
  // its part and before its completion; the sign-out comes right then, and
  // that upload is completed on the drive after its session ended.
  admin({"slow", "/uploads/", "400", "1000"});
  std::string completed_after;
  std::vector<std::string> shown_after;
  // The sign-out as the command does it: the client is dropped, then the
  // signed-out state is published. A record another transfer made just
  // before the drop may still be on its way; it is older than the signed-out
  // state, so only what follows that state must never appear.
  std::mutex mu;
  std::condition_variable_any cv;
  bool signed_out = false;
  bool login_shown = false;
  const int listener = shared().events().listen([&](const std::string&, const nlohmann::ordered_json& status) {
    const std::string detail = status["detail"].get<std::string>();
    std::lock_guard lock(mu);
    if (login_shown) {
      shown_after.push_back(status["state"].get<std::string>() + " " + detail);
    } else if (status["state"] == "login") {
      login_shown = true;
    } else if (!signed_out && detail.rfind("Загрузка: ", 0) == 0 && detail.find("(100%)") != std::string::npos) {
      completed_after = detail.substr(std::string("Загрузка: ").size());
      completed_after.resize(completed_after.size() - std::string(" (100%)").size());
      shared().set_api_client(std::nullopt);
      signed_out = true;
      cv.notify_all();
    }
  });
  std::jthread publisher([&](std::stop_token stop) {
    std::unique_lock lock(mu);
    if (!cv.wait(lock, stop, [&] { return signed_out; })) return;
    lock.unlock();
    shared().publish_status([](StatusRecord& status) {
      status.state = "login";
      status.detail.clear();
    });
  });
  PassContext ctx(root(), shared(), personal(), client());
  ctx.generation = shared().session().generation;
  auto done = run_pass(ctx);
  publisher.request_stop();
  publisher.join();
  shared().events().unlisten(listener);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind, ErrorKind::Paused);
  ASSERT_TRUE(signed_out) << "no upload showed its progress";
  EXPECT_TRUE(login_shown);
  EXPECT_TRUE(server_node(completed_after)) << completed_after;
  EXPECT_FALSE(entry(completed_after)) << "a transfer of the ended session was recorded";
  EXPECT_TRUE(shown_after.empty()) << shown_after.front();
  expect_records_true();

  shared().set_api_client(client());
  admin({"clear-faults"});
  expect_all_in_step_after_retry();
}

// An upload among many is answered with a conflict (the drive changed after
// the mirror was read): the local version moves to a conflict copy once
// nothing else is under way, the drive's version takes the path, and the
// other uploads are recorded.
TEST_F(InFlightPass, AConflictAnsweredAmongManyUploadsKeepsBothVersions) {
  for (int i = 0; i < kFiles; ++i) write("up/" + name_of("u", i), "v1 " + std::to_string(i));
  ASSERT_TRUE(sync().ok());
  for (int i = 0; i < kFiles; ++i) edit("up/" + name_of("u", i), "v2 here " + std::to_string(i));
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  const std::string contested = "up/" + name_of("u", 5);
  server_put(contested, "v2 there");

  PassContext ctx(root(), shared(), personal(), client());
  auto done = run_pass(ctx);
  ASSERT_TRUE(done.ok()) << done.error().display_text();
  EXPECT_TRUE(ctx.problems.empty());
  int copies = 0;
  for (const auto& [path, content] : local_files()) {
    if (content == "v2 here 5") {
      ++copies;
      EXPECT_EQ(path.rfind("up/u05 (конфликт, ПК ", 0), 0u) << path;
    }
  }
  EXPECT_EQ(copies, 1);
  const Files drive = server_files();
  for (int i = 0; i < kFiles; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(drive.at("up/" + name_of("u", i)), "v2 here " + std::to_string(i));
  }

  // The path took the version the mirror knew; the next pass brings the
  // drive's newer one.
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(read(contested), "v2 there");
  EXPECT_EQ(server_files(), local_files());
  expect_records_true();
}

// Names that a case-blind file system takes for one never travel together,
// and both arrive.
TEST_F(InFlightPass, NamesDifferingOnlyInCaseBothArrive) {
  server_put("Отчёт.txt", "upper");
  server_put("отчёт.txt", "lower");
  write("Data.csv", "D");
  write("data.csv", "d");
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(sync().ok());
  const Files expected{{"Отчёт.txt", "upper"}, {"отчёт.txt", "lower"}, {"Data.csv", "D"}, {"data.csv", "d"}};
  EXPECT_EQ(local_files(), expected);
  EXPECT_EQ(server_files(), expected);
  expect_records_true();
}

}  // namespace
}  // namespace korvel::engine::testing
