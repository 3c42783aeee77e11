/*
 * Tests the user-folder functions by setting the variables they read and checking the paths they
 * resolve. It covers the XDG rules for data and cache folders with their fallbacks under HOME, and
 * home_dir. It checks runtime_dir's use of XDG_RUNTIME_DIR and its private fallback under TMPDIR.
 * It also covers user_special_dir reading user-dirs.dirs, and that temp_dir exists. The fallback
 * cases share a fixture that unsets XDG_RUNTIME_DIR and points TMPDIR at a fresh temp folder, so
 * korvel-<uid> is made inside it.
 */
#include "platform/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/product.h"
#include "platform/test_support.h"

namespace korvel::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// One row of the data_dir table; std::nullopt in a variable's field means unset, which differs
// from the empty string of XdgEmpty.
struct DataDirCase {
  const char* name;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> expected;  // none: resolving fails
};

// Lets gtest print a case by its name instead of dumping its fields.
void PrintTo(const DataDirCase& c, std::ostream* out) { *out << c.name; }

class DataDir : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDir, FollowsTheXdgRules) {
  const DataDirCase& c = GetParam();
  ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
  ScopedEnv home("HOME", c.home);
  auto dir = data_dir();
  if (c.expected) {
    ASSERT_TRUE(dir.ok()) << dir.error().text;
    EXPECT_EQ(*dir, std::filesystem::path(*c.expected) / product::kAppId);
  } else {
    ASSERT_FALSE(dir.ok());
    EXPECT_FALSE(dir.error().text.empty());
  }
}

// For example, XdgRelativeIsIgnored: "data" is not absolute, so HOME "/home/u" gives
// /home/u/.local/share joined with kAppId. HomeRelative fails because neither variable is
// absolute. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDir,
    ::testing::Values(DataDirCase{"XdgSet", "/srv/data", "/home/u", "/srv/data"},
                      DataDirCase{"XdgUnset", std::nullopt, "/home/u", "/home/u/.local/share"},
                      DataDirCase{"XdgEmpty", "", "/home/u", "/home/u/.local/share"},
                      DataDirCase{"XdgRelativeIsIgnored", "data", "/home/u", "/home/u/.local/share"},
                      DataDirCase{"NeitherSet", std::nullopt, std::nullopt, std::nullopt},
                      DataDirCase{"HomeRelative", std::nullopt, "home", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The same rules for the cache folder, with the table inline; whether cache_dir succeeds must
// match whether a path is expected.
TEST(CacheDir, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg_cache_home, home, expected;
  };
  for (const Case& c : {Case{"/srv/cache", "/home/u", "/srv/cache"}, Case{std::nullopt, "/home/u", "/home/u/.cache"},
                        Case{"cache", "/home/u", "/home/u/.cache"}, Case{std::nullopt, std::nullopt, std::nullopt}}) {
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg_cache_home);
    ScopedEnv home("HOME", c.home);
    auto dir = cache_dir();
    // The message shows the XDG value of the failing row, or "-" when it is unset.
    ASSERT_EQ(dir.ok(), c.expected.has_value()) << c.xdg_cache_home.value_or("-");
    if (c.expected) {
      EXPECT_EQ(*dir, std::filesystem::path(*c.expected) / product::kAppId);
    }
  }
}

TEST(HomeDir, IsHomeWhenAbsolute) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(home_dir(), std::filesystem::path("/home/someone"));
  }
  // With HOME unset, home_dir gives none.
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(home_dir(), std::nullopt);
}

TEST(RuntimeDir, PrefersXdgRuntimeDir) {
  // The path need not exist; an absolute XDG_RUNTIME_DIR is taken as given.
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1234");
  auto dir = runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().text;
  EXPECT_EQ(*dir, std::filesystem::path("/run/user/1234"));
}

// Members are initialised in declaration order: tmp_ comes first so that TMPDIR and expected_ can
// use its path.
class RuntimeDirFallback : public ::testing::Test {
 protected:
  TempDir tmp_;
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  std::filesystem::path expected_ = tmp_.path() / ("korvel-" + std::to_string(::getuid()));
};

TEST_F(RuntimeDirFallback, CreatesAPrivateFolder) {
  auto dir = runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().text;
  EXPECT_EQ(*dir, expected_);
  // lstat, not stat, so a link at the path could not pass as a folder.
  struct stat st {};
  ASSERT_EQ(::lstat(expected_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the permission bits are compared, and they must be exactly 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call accepts the folder it made.
  EXPECT_TRUE(runtime_dir().ok());
}

TEST_F(RuntimeDirFallback, RefusesAFolderOthersCanEnter) {
  // chmod follows mkdir because mkdir's mode is reduced by the umask, while chmod sets 0755 as
  // written.
  ASSERT_EQ(::mkdir(expected_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(expected_.c_str(), 0755), 0);
  EXPECT_FALSE(runtime_dir().ok());
}

TEST_F(RuntimeDirFallback, RefusesALink) {
  const auto target = tmp_.path() / "elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  // The link points at a 0700 folder, yet it must still be refused because the entry at the path
  // is itself a link.
  std::filesystem::create_directory_symlink(target, expected_);
  EXPECT_FALSE(runtime_dir().ok());
}

TEST(UserSpecialDir, ReadsTheDesktopsUserFolderSettings) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // The case writes into XDG_CONFIG_HOME, so it runs only when the test runner has set that
  // variable.
  if (config_home == nullptr) GTEST_SKIP() << "XDG_CONFIG_HOME is not set; run the test through ctest";
  // Written whole and renamed into place: other cases of this binary share
  // the folder.
  const auto settings = std::filesystem::path(config_home) / "user-dirs.dirs";
  // The part name carries the pid, and the rename then replaces the settings file in one step, so
  // a reader in another case never sees half a file.
  const auto part = settings.string() + "." + std::to_string(::getpid());
  std::filesystem::create_directories(config_home);
  testing::write_file(part,
                      "XDG_DOCUMENTS_DIR=\"/srv/u/Документы\"\n"
                      "XDG_DESKTOP_DIR=\"/srv/u/Рабочий стол\"\n"
                      "XDG_PICTURES_DIR=\"/srv/u/Изображения\"\n");
  std::filesystem::rename(part, settings);
  EXPECT_EQ(user_special_dir(SpecialDir::Documents), std::filesystem::path("/srv/u/Документы"));
  EXPECT_EQ(user_special_dir(SpecialDir::Desktop), std::filesystem::path("/srv/u/Рабочий стол"));
  EXPECT_EQ(user_special_dir(SpecialDir::Pictures), std::filesystem::path("/srv/u/Изображения"));
}

TEST(TempDir, IsAnExistingFolder) { EXPECT_TRUE(std::filesystem::is_directory(temp_dir())); }

}  // namespace
}  // namespace korvel::platform
