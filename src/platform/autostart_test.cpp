/*
 * Tests the autostart switch inside a temporary folder: each test points XDG_CONFIG_HOME and
 * XDG_CONFIG_DIRS into it, so both the user's and the system's autostart folders start empty. The
 * tests check what autostart_enabled reports after each set_autostart, and what the user's entry
 * file contains.
 */
#include "platform/autostart.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Autostart : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  ScopedEnv system_{"XDG_CONFIG_DIRS", (dir_.path() / "xdg").string()};
  std::filesystem::path user_entry_ = dir_.path() / "config" / "autostart" / "korvel.desktop";
  // A program path with a space and non-ASCII letters, which the entry's Exec line must quote
  // whole.
  std::filesystem::path program_ = "/opt/Мои программы/korvel";
};

TEST_F(Autostart, SwitchesTheUsersEntryOnAndOff) {
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(set_autostart(true, program_).ok());
  EXPECT_TRUE(autostart_enabled());
  const std::string entry = read_text(user_entry_);
  EXPECT_NE(entry.find("Exec=\"/opt/Мои программы/korvel\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("X-GNOME-Autostart-enabled=true"), std::string::npos);

  ASSERT_TRUE(set_autostart(false, program_).ok());
  EXPECT_FALSE(std::filesystem::exists(user_entry_));
  EXPECT_FALSE(autostart_enabled());
}

TEST_F(Autostart, ASystemEntryIsSwitchedOffByAHiddenEntryOfTheUser) {
  std::filesystem::create_directories(dir_.path() / "xdg" / "autostart");
  // A system entry with no Hidden or X-GNOME-Autostart-enabled key counts as on while the user has
  // no entry.
  std::ofstream(dir_.path() / "xdg" / "autostart" / "korvel.desktop") << "[Desktop Entry]\nExec=korvel\n";
  EXPECT_TRUE(autostart_enabled());
  ASSERT_TRUE(set_autostart(false, program_).ok());
  EXPECT_NE(read_text(user_entry_).find("Hidden=true"), std::string::npos);
  EXPECT_FALSE(autostart_enabled());
  // Switching on again must replace the user's Hidden entry, or the system entry would stay
  // hidden.
  ASSERT_TRUE(set_autostart(true, program_).ok());
  EXPECT_TRUE(autostart_enabled());
}

TEST_F(Autostart, AnEntryTheUserSwitchedOffInTheDesktopCountsAsOff) {
  std::filesystem::create_directories(user_entry_.parent_path());
  std::ofstream(user_entry_) << "[Desktop Entry]\nExec=korvel\nX-GNOME-Autostart-enabled=false\n";
  EXPECT_FALSE(autostart_enabled());
}

}  // namespace
}  // namespace korvel::platform
