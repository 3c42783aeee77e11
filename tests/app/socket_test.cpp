// The local socket: its protocol, korvelctl, `korvel --headless`, and who
// may connect.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_test_support.h"
#include "platform/test_support.h"
#include "test_server.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TestServer;
using testing::AppUnderTest;
using testing::built_binary;
using testing::Json;
using testing::run_process;

// Reads lines until `wanted` says it has all it needs.
void read_until(platform::LocalConnection& connection, const std::function<bool(const Json&)>& wanted) {
  while (auto line = connection.read_line()) {
    if (wanted(Json::parse(*line))) return;
  }
  ADD_FAILURE() << "the connection ended first";
}

// For things that happen on another thread or in another process.
bool eventually(const std::function<bool()>& attempt) {
  return platform::testing::eventually(std::chrono::seconds(30), attempt);
}

class Socket : public ::testing::Test {
 protected:
  void SetUp() override { app_.started(); }

  std::map<std::string, std::string> env() const { return {{"XDG_DATA_HOME", app_.xdg_data_home().string()}}; }

  testing::ProcessOutput korvelctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {korvelctl_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env());
  }

  AppUnderTest app_;
  fs::path korvelctl_ = built_binary("korvelctl").value_or("korvelctl-not-built");
};

TEST_F(Socket, AnswersCarryTheirIdAndEventsFollowASubscription) {
  auto connection = platform::LocalClient::connect(*socket_path_for(app_.data_dir()));
  ASSERT_TRUE(connection.ok());
  platform::LocalConnection& peer = **connection;

  peer.write_line(R"({"id": "s", "subscribe": "events"})");
  read_until(peer, [](const Json& line) {
    EXPECT_EQ(line, Json::parse(R"({"id": "s", "ok": true})"));
    return true;
  });

  peer.write_line(R"({"id": 7, "command": "pause", "args": {"paused": true}})");
  bool answered = false, event_seen = false;
  read_until(peer, [&](const Json& line) {
    if (line.contains("event")) {
      EXPECT_EQ(line["event"], "status");
      EXPECT_EQ(line["payload"]["state"], "paused");
      event_seen = true;
    } else {
      EXPECT_EQ(line, Json::parse(R"({"id": 7, "ok": true, "result": null})"));
      answered = true;
    }
    return answered && event_seen;
  });

  struct Case {
    std::string request;
    Json answer;
  };
  const Case refusals[] = {
      {"not json", Json::parse(R"({"id": null, "ok": false, "error": "Неверный запрос"})")},
      {R"({"id": 8, "command": "nope"})", Json::parse(R"({"id": 8, "ok": false, "error": "Неизвестная команда: nope"})")},
      {R"({"id": 9, "command": "pause", "args": {"paused": "no"}})",
       Json::parse(R"({"id": 9, "ok": false, "error": "Команда pause: неверный аргумент paused"})")},
      {R"({"id": 10, "what": 1})", Json::parse(R"({"id": 10, "ok": false, "error": "Неверный запрос"})")},
  };
  for (const auto& c : refusals) {
    peer.write_line(c.request);
    read_until(peer, [&](const Json& line) {
      EXPECT_EQ(line, c.answer) << c.request;
      return true;
    });
  }
  EXPECT_TRUE(app_.shared().paused) << "the refused pause changed nothing";
}

TEST_F(Socket, KorvelctlPrintsTheResultOrTheError) {
  auto state = korvelctl({"state"});
  ASSERT_EQ(state.status, 0) << state.err;
  EXPECT_EQ(Json::parse(state.out), app_.shared().status().to_json());

  auto paused = korvelctl({"pause", R"({"paused": true})"});
  ASSERT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(paused.out, "null\n");
  EXPECT_TRUE(app_.shared().paused);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case failures[] = {
      {{"pause", R"({"paused": "да"})"}, "Команда pause: неверный аргумент paused\n"},
      {{"open_folder"}, "Папка не выбрана\n"},
      {{"nope"}, "Неизвестная команда: nope\n"},
      {{"pause", "[true]"}, "Аргументы должны быть объектом JSON: [true]\n"},
  };
  for (const auto& c : failures) {
    auto answer = korvelctl(c.args);
    EXPECT_EQ(answer.status, 1) << c.args[0];
    EXPECT_EQ(answer.err, c.err);
    EXPECT_EQ(answer.out, "");
  }
}

// What a fault-injection run sent through korvelctl: a relative path once
// created a folder beside the program and moved sync there, and a NUL cut
// the path short. Each must be refused before anything changes.
TEST_F(Socket, HostileFolderInputIsRefusedBeforeAnythingChanges) {
  const fs::path folder = app_.root() / "sync";
  ASSERT_TRUE(app_.call("set_folder", {{"folder", folder.string()}}).ok());
  store::Entry held = testing::file_entry("held.txt");
  held.missing = true;
  app_.shared().personal().put_entry(held);
  const Json status_before = app_.call("state").value();
  ASSERT_EQ(status_before["pending"].size(), 1u);

  const std::string relative = "korvel-hostile-" + std::to_string(::getpid());
  constexpr char kRelative[] = "Укажите полный путь к папке\n";
  constexpr char kBadText[] = "Путь к папке содержит недопустимые символы\n";
  struct Case {
    Json args;
    std::string err;
  };
  const Case cases[] = {
      {{{"folder", relative + std::string("\0b", 2)}}, kBadText},
      {{{"folder", (app_.root() / "x").string() + std::string("\0", 1) + "/y"}}, kBadText},
      {{{"folder", relative}}, kRelative},
      {{{"folder", "./" + relative}}, kRelative},
      {{{"folder", "~/" + relative}}, kRelative},
      {{{"folder", ""}}, kRelative},
      {{{"folder", 5}}, "Команда set_folder: неверный аргумент folder\n"},
      {{{"folder", nullptr}}, "Команда set_folder: неверный аргумент folder\n"},
      {Json::object(), "Команда set_folder: неверный аргумент folder\n"},
  };
  for (const auto& c : cases) {
    auto answer = korvelctl({"set_folder", c.args.dump()});
    EXPECT_EQ(answer.status, 1) << c.args.dump();
    EXPECT_EQ(answer.err, c.err) << c.args.dump();
  }
  // Text that is not UTF-8 cannot travel as JSON; the command refuses it too.
  auto bad_bytes = app_.call("set_folder", {{"folder", (app_.root() / "\xff\xfe").string()}});
  ASSERT_FALSE(bad_bytes.ok());
  EXPECT_EQ(bad_bytes.error() + "\n", kBadText);

  EXPECT_EQ(app_.shared().personal().get_setting("folder"), folder.string());
  EXPECT_EQ(app_.call("state").value(), status_before);
  EXPECT_EQ(app_.shared().personal().load_entries().size(), 1u);
  for (const fs::path& base : {fs::current_path(), app_.root()}) {
    EXPECT_FALSE(fs::exists(base / relative)) << base;
    EXPECT_FALSE(fs::exists(base / "~")) << base;
  }
  EXPECT_FALSE(fs::exists(app_.root() / "x"));
  EXPECT_FALSE(fs::exists(app_.root() / "\xff\xfe"));
}

TEST_F(Socket, KorvelctlSaysWhenNoKorvelRuns) {
  AppUnderTest nothing_started;
  auto answer = run_process({korvelctl_.string(), "state"},
                            {{"XDG_DATA_HOME", nothing_started.xdg_data_home().string()}});
  EXPECT_EQ(answer.status, 1);
  EXPECT_EQ(answer.err, "Korvel не запущен\n");
}

TEST_F(Socket, KorvelctlPrintsEventsAsJsonLines) {
  const fs::path out = app_.root() / "events.txt";
  testing::ChildProcess events({korvelctl_.string(), "--events"}, env(), out);
  bool paused = false;
  // The subscription is made at a time of korvelctl's own; change the
  // status until an event has reached the file.
  ASSERT_TRUE(eventually([&] {
    paused = !paused;
    (void)app_.call("pause", {{"paused", paused}});
    return platform::testing::read_file(out).find('\n') != std::string::npos;
  }));
  events.terminate();
  std::string first = platform::testing::read_file(out);
  first = first.substr(0, first.find('\n'));
  Json line = Json::parse(first);
  EXPECT_EQ(line["event"], "status");
  EXPECT_TRUE(line["payload"]["state"] == "paused" || line["payload"]["state"] == "syncing") << first;
}

// Even with the socket file opened to everybody, the peer check hangs up on
// a process of another user before it can run anything.
TEST_F(Socket, AnotherUsersProcessCannotRunCommands) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  app_.stop();
  const fs::path runtime = app_.root() / "run";
  fs::create_directories(runtime);
  for (const fs::path& dir : {app_.root(), runtime}) fs::permissions(dir, fs::perms(0755));
  testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.string());
  app_.started();
  const fs::path socket = *socket_path_for(app_.data_dir());
  ASSERT_EQ(socket.parent_path(), runtime);
  fs::permissions(socket, fs::perms(0666));

  constexpr uid_t kNobody = 65534;
  auto env_for_nobody = env();
  env_for_nobody["XDG_RUNTIME_DIR"] = runtime.string();
  auto answer = run_process({korvelctl_.string(), "pause", R"({"paused": true})"}, env_for_nobody, kNobody);

  EXPECT_EQ(answer.status, 1) << answer.err;
  EXPECT_EQ(answer.out, "");
  EXPECT_FALSE(app_.shared().paused);
  auto mine = korvelctl({"state"});
  EXPECT_EQ(mine.status, 0) << "the owner still gets in: " << mine.err;
}

// The whole program without a window, driven as a script would drive it.
TEST(Headless, KorvelctlSignsInAndReadsTheState) {
  auto korvel = built_binary("korvel");
  if (!korvel) GTEST_SKIP() << "build/korvel is not built (the desktop shell is needed for it)";
  auto server = TestServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ((*server)->admin({"add-user", "anna@example.ru", "пароль-1", "Анна"}).status, 0);
  AppUnderTest folders;  // not started: only its folders are used
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", folders.xdg_data_home().string()}};
  const std::string korvelctl = built_binary("korvelctl").value_or("korvelctl-not-built").string();

  testing::ChildProcess headless({korvel->string(), "--headless"}, env);
  testing::ProcessOutput state;
  ASSERT_TRUE(eventually([&] {
    state = run_process({korvelctl, "state"}, env);
    return state.status == 0;
  })) << state.err;
  EXPECT_EQ(Json::parse(state.out)["state"], "login");

  Json login = {{"server", (*server)->address()}, {"email", "anna@example.ru"}, {"password", "пароль-1"},
                {"totp", nullptr}};
  auto signed_in = run_process({korvelctl, "login", login.dump()}, env);
  ASSERT_EQ(signed_in.status, 0) << signed_in.err;
  state = run_process({korvelctl, "state"}, env);
  ASSERT_EQ(state.status, 0) << state.err;
  Json status = Json::parse(state.out);
  EXPECT_EQ(status["state"], "setup");
  EXPECT_EQ(status["email"], "anna@example.ru");
  EXPECT_EQ(status["server"], (*server)->address());

  auto second = run_process({korvel->string(), "--headless"}, env);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "Korvel уже запущен\n");

  EXPECT_EQ(run_process({korvelctl, "logout"}, env).status, 0);
  EXPECT_EQ(headless.terminate(), 0);
}

// `korvel --headless` hands over to the program built without GTK and WebKit
// when that lies beside it, and runs the backend itself when it does not.
TEST(Headless, RunsWithoutTheWindowsLibrariesWhenItsHeadlessProgramIsBeside) {
  auto korvel = built_binary("korvel");
  if (!korvel) GTEST_SKIP() << "build/korvel is not built (the desktop shell is needed for it)";
  const fs::path lean = korvel->parent_path() / app::kHeadlessProgram;
  ASSERT_TRUE(fs::exists(lean)) << lean;
  const std::string korvelctl = built_binary("korvelctl").value_or("korvelctl-not-built").string();

  platform::testing::TempDir alone;
  fs::copy_file(*korvel, alone.path() / "korvel");
  struct Case {
    const char* what;
    fs::path started;
    fs::path running;
    bool window_libraries;
  };
  const Case cases[] = {
      {"beside its headless program", *korvel, lean, false},
      {"alone in its folder", alone.path() / "korvel", alone.path() / "korvel", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppUnderTest folders;  // not started: only its folders are used
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", folders.xdg_data_home().string()}};
    testing::ChildProcess headless({c.started.string(), "--headless"}, env);
    ASSERT_TRUE(eventually([&] { return run_process({korvelctl, "state"}, env).status == 0; }));
    const std::string proc = "/proc/" + std::to_string(headless.pid());
    EXPECT_EQ(fs::read_symlink(proc + "/exe"), c.running);
    const std::string maps = platform::testing::read_file(proc + "/maps");
    EXPECT_EQ(maps.find("libwebkit2gtk") != std::string::npos, c.window_libraries);
    EXPECT_EQ(maps.find("libgtk-3") != std::string::npos, c.window_libraries);
    EXPECT_EQ(headless.terminate(), 0);
  }
}

// Where the desktop has no tray, the menu entry's action is the way out: it
// runs `korvel --quit`, which ends the running Korvel and returns once it
// has ended.
TEST(Headless, TheMenuEntrysQuitActionEndsTheRunningKorvel) {
  auto korvel = built_binary("korvel");
  if (!korvel) GTEST_SKIP() << "build/korvel is not built (the desktop shell is needed for it)";
  const char* source = std::getenv("KORVEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string entry = platform::testing::read_file(fs::path(source) / "packaging" / "korvel.desktop");
  EXPECT_NE(entry.find("\nActions=quit;\n"), std::string::npos) << entry;
  const auto action = entry.find("\n[Desktop Action quit]\n");
  ASSERT_NE(action, std::string::npos) << entry;
  const std::string section = entry.substr(action);
  EXPECT_NE(section.find("\nName=Выйти из программы\n"), std::string::npos) << section;
  ASSERT_NE(section.find("\nExec=korvel --quit\n"), std::string::npos) << section;

  AppUnderTest folders;  // not started: only its folders are used
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", folders.xdg_data_home().string()}};
  const std::string korvelctl = built_binary("korvelctl").value_or("korvelctl-not-built").string();
  testing::ChildProcess headless({korvel->string(), "--headless"}, env);
  ASSERT_TRUE(eventually([&] { return run_process({korvelctl, "state"}, env).status == 0; }));

  auto quit = run_process({korvel->string(), "--quit"}, env);
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(quit.err, "");
  EXPECT_EQ(headless.wait(), 0);
  EXPECT_EQ(run_process({korvelctl, "state"}, env).err, "Korvel не запущен\n");

  auto nothing = run_process({korvel->string(), "--quit"}, env);
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.err, "Korvel не запущен\n");
}

// A backend that may not end on request (this test process) refuses.
TEST_F(Socket, AQuitRequestIsRefusedWhereQuittingIsNotAllowed) {
  auto korvel = built_binary("korvel");
  if (!korvel) GTEST_SKIP() << "build/korvel is not built (the desktop shell is needed for it)";
  auto quit = run_process({korvel->string(), "--quit"}, env());
  EXPECT_EQ(quit.status, 1);
  EXPECT_EQ(quit.err, "korvel --quit: запущенный Korvel не принял запрос\n");
  auto state = korvelctl({"state"});
  EXPECT_EQ(state.status, 0) << state.err;
}

}  // namespace
}  // namespace korvel::app
