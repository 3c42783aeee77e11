/*
 * Checks that folder_to_show maps a displayed relative path to the nearest existing folder inside
 * the sync root, and refuses paths that leave the root, pass through a link or are malformed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine.h"

namespace korvel::engine {
namespace {

namespace fs = std::filesystem;

class FolderToShow : public ::testing::Test {
 protected:
  // Builds a tree named after the process id under the temp folder: a real folder holding a file
  // and a subfolder, and a link from inside the root to a folder outside it.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("folder-to-show-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "Korvel";
    fs::create_directories(root_ / "Папка" / "вложенная");
    std::ofstream(root_ / "Папка" / "файл.txt") << "x";
    fs::create_directories(base_ / "снаружи" / "внутри");
    fs::create_directory_symlink(base_ / "снаружи", root_ / "ссылка");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  fs::path root_;
};

TEST_F(FolderToShow, ShowsTheNearestFolderInsideAndRefusesEverythingElse) {
  struct Case {
    std::string displayed;
    std::string shown;  // relative to the root; empty: refused
  };
  // A file or a subfolder gives its nearest top folder here; "..", absolute paths, empty
  // components, a leading "./", an empty path, a stray 0xff byte and an embedded NUL are all
  // refused with the same text.
  const Case cases[] = {
      {"Папка/файл.txt", "Папка"},
      {"Папка/вложенная", "Папка"},
      {"верхний.txt", "."},
      {"Папка/ушёл/давно/файл.txt", "Папка"},  // gone: the nearest folder still there
      {"ссылка/файл.txt", "."},                // the link itself is never followed
      {"ссылка/внутри/файл.txt", ""},          // nor a folder it leads to outside
      {"../снаружи/файл.txt", ""},
      {"Папка/../../снаружи/x", ""},
      {"/etc/passwd", ""},
      {"Папка//файл.txt", ""},
      {"./файл.txt", ""},
      {"", ""},
      {std::string("Папка/\xff.txt"), ""},
      {std::string("Папка\0/x", 13), ""},
  };
  // Shown paths are compared relative to the canonical root, so any links in the temp folder's own
  // path do not affect the check.
  const fs::path base = fs::canonical(root_);
  for (const Case& c : cases) {
    auto shown = folder_to_show(root_, c.displayed);
    if (c.shown.empty()) {
      ASSERT_FALSE(shown.ok()) << c.displayed;
      EXPECT_EQ(shown.error(), "Этот путь не в папке синхронизации") << c.displayed;
    } else {
      ASSERT_TRUE(shown.ok()) << c.displayed;
      EXPECT_EQ(fs::path(*shown).lexically_relative(base), fs::path(c.shown)) << c.displayed;
    }
  }
}

}  // namespace
}  // namespace korvel::engine
