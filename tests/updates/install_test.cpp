// `--version` of the real programs, and the whole update path in a real
// program: a copy of `korvel --headless` in a
// folder of its own finds a signed release on the reference server, installs
// it over itself at a quiet moment and starts it in its own place with the
// same arguments. The release is a small script that records how it was
// started and then runs the real program (pointed at no update site, so it
// never replaces the build's own binary), which must get past the
// single-instance lock the old one held.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "app_test_support.h"
#include "release_site.h"

namespace korvel::updates {
namespace {

namespace fs = std::filesystem;
using app::testing::built_binary;
using app::testing::ChildProcess;
using app::testing::run_process;
using platform::testing::eventually;
using platform::testing::read_file;
using platform::testing::TempDir;

// An update asks a new file for its version before putting it in place, so
// the answer must come before anything else starts: no display, session bus,
// data folder or other Korvel is touched.
TEST(RealInstall, TheProgramsNameTheirVersionAndDoNothingElse) {
  auto korvel = built_binary("korvel");
  if (!korvel) GTEST_SKIP() << "build/korvel is not built (the desktop shell is needed for it)";
  TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home.path() / "data").string()},
                                                  {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                                  {"DISPLAY", ":99999"},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  for (const fs::path& program : {*korvel, korvel->parent_path() / app::kHeadlessProgram}) {
    SCOPED_TRACE(program.filename().string());
    auto answer = run_process({program.string(), "--version"}, env);
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.out, "Korvel 0.4.1\n");
    EXPECT_EQ(answer.err, "");
  }
  EXPECT_TRUE(fs::is_empty(home.path())) << "the programs made files";
}

TEST(RealInstall, TheProgramReplacesItselfAndStartsTheNewFileWithTheSameArguments) {
  auto korvel = built_binary("korvel");
  auto korvelctl = built_binary("korvelctl");
  if (!korvel || !korvelctl) GTEST_SKIP() << "build/korvel is not built (the desktop shell is needed for it)";
  auto site = testing::ReleaseSite::start();
  ASSERT_TRUE(site.ok()) << site.error();
  auto key = testing::SigningKey::create();
  ASSERT_TRUE(key.ok()) << key.error();

  // Alone, the program runs its backend itself; beside its headless program
  // that takes its place, and the update still replaces `korvel`.
  for (const bool beside_headless : {false, true}) {
    SCOPED_TRACE(beside_headless ? "beside its headless program" : "alone");
    TempDir program_folder;
    TempDir home;
    const fs::path copy = program_folder.path() / "korvel";
    fs::copy_file(*korvel, copy);
    const fs::path lean = program_folder.path() / app::kHeadlessProgram;
    if (beside_headless) fs::copy_file(korvel->parent_path() / app::kHeadlessProgram, lean);
    const fs::perms mode = fs::status(copy).permissions();
    const fs::path marker = home.path() / "started";
    const std::string release = "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'Korvel 0.4.2'; exit 0; }\n"
                                "printf '%s\\n' \"$$\" \"$0\" \"$@\" > '" + marker.string() +
                                ".part'\nmv '" + marker.string() + ".part' '" + marker.string() +
                                "'\nKORVEL_UPDATE_BASE=http://127.0.0.1:1 exec '" + korvel->string() + "' \"$@\"\n";
    auto published = (*site)->publish("0.4.2", release, **key);
    ASSERT_TRUE(published.ok()) << published.error();

    const std::map<std::string, std::string> env = {
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"KORVEL_UPDATE_BASE", (*site)->base()},
        {"KORVEL_UPDATE_KEY", (*key)->public_key_setting()}};
    ChildProcess program({copy.string(), "--headless"}, env);
    ASSERT_TRUE(eventually(std::chrono::seconds(20),
                           [&] { return run_process({korvelctl->string(), "state"}, env).status == 0; }));
    auto state = run_process({korvelctl->string(), "update_state"}, env);
    ASSERT_EQ(state.status, 0) << state.err;
    EXPECT_EQ(nlohmann::json::parse(state.out)["current"], "0.4.1");

    // The first check comes 20 seconds after start-up; signed out is quiet.
    ASSERT_TRUE(eventually(std::chrono::seconds(120), [&] { return fs::exists(marker); }))
        << "the release never started";
    EXPECT_EQ(read_file(marker), std::to_string(program.pid()) + "\n" + copy.string() + "\n--headless\n");
    EXPECT_EQ(read_file(copy), release);
    EXPECT_EQ(fs::status(copy).permissions(), mode) << "the new file keeps the old one's mode";

    // The restarted program answers on the same socket.
    EXPECT_TRUE(eventually(std::chrono::seconds(30), [&] {
      auto answer = run_process({korvelctl->string(), "update_state"}, env);
      return answer.status == 0 && nlohmann::json::parse(answer.out)["installing"] == false;
    }));
    if (beside_headless) {
      EXPECT_NE(read_file(lean), release) << "the update replaced the headless program";
    }
    EXPECT_EQ(program.terminate(), 0);
  }
}

}  // namespace
}  // namespace korvel::updates
