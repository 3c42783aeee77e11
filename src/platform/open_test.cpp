#include "platform/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Installs, in the test's private XDG folders, a desktop program that writes
// the address it is given into the file named by $KORVEL_OPEN_LOG, and makes
// it the default for folders and for the scheme "korvel-test".
class Open : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    if (data_home == nullptr || config_home == nullptr)
      GTEST_SKIP() << "XDG folders are not set; run the test through ctest";
    const fs::path applications = fs::path(data_home) / "applications";
    fs::create_directories(applications);
    fs::create_directories(config_home);
    const fs::path recorder = applications / "korvel-test-recorder.sh";
    install(recorder, "#!/bin/sh\nprintf '%s' \"$1\" > \"$KORVEL_OPEN_LOG.part\"\n"
                      "mv \"$KORVEL_OPEN_LOG.part\" \"$KORVEL_OPEN_LOG\"\n");
    ::chmod(recorder.c_str(), 0755);
    install(applications / "korvel-test-recorder.desktop",
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                " %u\nMimeType=inode/directory;x-scheme-handler/korvel-test;\n");
    install(fs::path(config_home) / "mimeapps.list",
            "[Default Applications]\ninode/directory=korvel-test-recorder.desktop\n"
            "x-scheme-handler/korvel-test=korvel-test-recorder.desktop\n");
  }

  // Other cases of this binary may write the same files at the same time:
  // each is written whole under a temporary name and renamed into place.
  static void install(const fs::path& path, const std::string& content) {
    const fs::path part = path.string() + "." + std::to_string(::getpid());
    testing::write_file(part, content);
    fs::rename(part, path);
  }

  // What the recorder was given, once it has run.
  std::string recorded() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(log_.path() / "log") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return testing::read_file(log_.path() / "log");
  }

  testing::TempDir log_;
  ScopedEnv log_env_{"KORVEL_OPEN_LOG", (log_.path() / "log").string()};
};

TEST_F(Open, FolderGoesToTheFolderHandler) {
  const fs::path folder = log_.path() / "Папка с файлами";
  fs::create_directory(folder);
  auto opened = open_path(folder);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  // GIO gives a local file:// address to the program as the plain path.
  EXPECT_EQ(recorded(), folder.string());
}

TEST_F(Open, AddressGoesToTheHandlerOfItsScheme) {
  auto opened = open_uri("korvel-test://drive/vault");
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(recorded(), "korvel-test://drive/vault");
}

TEST_F(Open, AddressWithoutHandlerIsAnErrorWithTheSystemsMessage) {
  auto opened = open_uri("korvel-nobody-handles-this://x");
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().text.empty());
}

TEST_F(Open, RelativePathIsAnError) {
  auto opened = open_path("relative/folder");
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().text.empty());
}

}  // namespace
}  // namespace korvel::platform
