/*
 * Tests for local scanning and hashing. Each fixture test gets a fresh temporary directory as its
 * root, fills it through write(), and checks what scan_local maps by relative path, usually
 * through keys(). Together the tests pin down ignored names, sizes and nanosecond times, top-only
 * skipping of service and reserved folders, and the skipping of links, non-UTF-8 names and pipes.
 * The last test checks file_sha256 on its results and on a missing file.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "engine/engine.h"
#include "engine/local_fs.h"

namespace korvel::engine {
namespace {

namespace fs = std::filesystem;

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-scan-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable buffer and is read back
    // afterwards as the real path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    // Binary mode keeps the bytes unchanged. The temporary stream closes at the end of the
    // statement, so the file is complete before any scan.
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

  // Keys come in the scan map's own order, so each expected Keys list is written in that order,
  // with a folder before what lies in it.
  std::vector<std::string> keys(AccessMode mode = AccessMode::Personal) {
    std::vector<std::string> out;
    for (const auto& [path, item] : scan_local(root_, mode)) out.push_back(path);
    return out;
  }

  fs::path root_;
};

using Keys = std::vector<std::string>;

// Matching is exact and case-sensitive: "a.TMP" and "thumbs.db" are kept, and "a.tmp.txt" is kept
// because the suffix must end the name.
TEST(IgnoredName, FollowsTheByteRules) {
  struct Case {
    const char* name;
    bool ignored;
  } cases[] = {
      {"~$Отчёт.docx", true}, {"~$", true},         {"~", false},          {".~lock.a.odt#", true},
      {".~lock", true},       {".~loc", false},     {"a.tmp", true},       {".tmp", true},
      {"a.TMP", false},       {"tmp", false},       {"Thumbs.db", true},   {"thumbs.db", false},
      {".DS_Store", true},    {"desktop.ini", true}, {"Desktop.ini", false}, {"a.tmp.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ignored_name(c.name), c.ignored) << c.name;
}

TEST_F(Scan, RecordsFilesAndFoldersWithSizeAndNanosecondTime) {
  write("a/b.txt", "hello");
  auto items = scan_local(root_, AccessMode::Personal);
  // One folder and one file make two items, and the folder's size is 0.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items.at("a").is_folder);
  EXPECT_EQ(items.at("a").size, 0);
  EXPECT_FALSE(items.at("a/b.txt").is_folder);
  EXPECT_EQ(items.at("a/b.txt").size, 5);
}

TEST_F(Scan, TimesAreNanosecondsSince1970) {
  write("t.txt", "x");
  // The sub-second part 123456789 must survive the round trip through file_clock, so the time is
  // not cut to seconds.
  const auto sys = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
  fs::last_write_time(root_ / "t.txt", std::chrono::file_clock::from_sys(sys));
  EXPECT_EQ(scan_local(root_, AccessMode::Personal).at("t.txt").mtime, 1'700'000'000'123'456'789LL);
}

TEST_F(Scan, SkipsServiceAndReservedFoldersOnlyAtTheTop) {
  write(".korvel/tmp/1-2.part", "x");
  write("Файлы компании/c.txt", "x");
  write("Резервные копии компьютеров/r.txt", "x");
  write("d/.korvel/k.txt", "x");
  // In personal mode these names are skipped only at the root, so "d/.korvel" and its file stay.
  EXPECT_EQ(keys(), (Keys{"d", "d/.korvel", "d/.korvel/k.txt"}));
  // The company pass scans the company root, where those names are ordinary.
  EXPECT_EQ(keys(AccessMode::CompanyEditable),
            (Keys{"d", "d/.korvel", "d/.korvel/k.txt", "Резервные копии компьютеров",
                  "Резервные копии компьютеров/r.txt", "Файлы компании", "Файлы компании/c.txt"}));
}

TEST_F(Scan, SkipsIgnoredNamesWithEverythingBelow) {
  write("~$Отчёт.docx", "x");
  // A folder with an ignored name drops everything inside it too.
  write("x.tmp/inside.txt", "x");
  write("d/Thumbs.db", "x");
  write("d/keep.txt", "x");
  EXPECT_EQ(keys(), (Keys{"d", "d/keep.txt"}));
}

TEST_F(Scan, NeverFollowsNorRecordsSymbolicLinks) {
  write("real/f.txt", "x");
  fs::create_directory_symlink(root_ / "real", root_ / "link-to-folder");
  fs::create_symlink(root_ / "real/f.txt", root_ / "link-to-file");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  // Neither the link nor its target's contents seen through it gets a key, and the dangling link
  // does not make the scan fail.
  EXPECT_EQ(keys(), (Keys{"real", "real/f.txt"}));
}

TEST_F(Scan, SkipsNamesThatAreNotUtf8WithEverythingBelow) {
  // "\xff" is never valid UTF-8, so the folder and its child are both skipped.
  write(std::string("bad\xff") + "/inner.txt", "x");
  write(std::string("bad\xc0\xaf.txt"), "x");  // an overlong "/"
  write("good.txt", "x");
  EXPECT_EQ(keys(), (Keys{"good.txt"}));
}

TEST_F(Scan, SkipsPipes) {
  // A FIFO is neither a file nor a folder, so it gets no key.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  write("f.txt", "x");
  EXPECT_EQ(keys(), (Keys{"f.txt"}));
}

TEST_F(Scan, HashesInBlocksToTheKnownDigest) {
  write("abc", "abc");
  EXPECT_EQ(*file_sha256(root_ / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  write("empty", "");
  EXPECT_EQ(*file_sha256(root_ / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Over one block: 1 MiB + 1 of 'a'.
  write("big", std::string((1 << 20) + 1, 'a'));
  EXPECT_EQ(*file_sha256(root_ / "big"), "4a3f0c0c213adea174f9a3d4c13177315b588bdb2e9c1012d3d0bf0453ca0f6a");
  // A missing file yields an error result of kind Local with a message, not an exception.
  auto missing = file_sha256(root_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Local);
  EXPECT_FALSE(missing.error().message.empty());
}

}  // namespace
}  // namespace korvel::engine
