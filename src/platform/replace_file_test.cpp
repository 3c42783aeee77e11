/*
 * Tests replace_file and folder_writable, plus executable_path, program_arguments and restart_as.
 * names_in lets each test confirm that no staged file is left beside the target.
 */
#include "platform/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/program.h"
#include "platform/test_support.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(ReplaceFile, PutsTheNewContentInPlaceWithTheOldPermissions) {
  TempDir dir;
  const fs::path target = dir.path() / "program";
  write_file(target, "old");
  ::chmod(target.c_str(), 0741);
  // The explicit length 11 keeps the embedded NUL byte in the string, so the write must be counted
  // in bytes, not stop at the NUL.
  const std::string bytes = std::string("new\0content", 11) + std::string(200000, 'x');
  ASSERT_TRUE(replace_file(target, bytes).ok());
  EXPECT_EQ(read_file(target), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The 07777 mask drops the file-type bits. An unusual mode like 0741 would not match a default.
  EXPECT_EQ(st.st_mode & 07777, 0741u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"program"});
}

TEST(ReplaceFile, FailsWithoutATargetAndLeavesNothingBehind) {
  TempDir dir;
  auto replaced = replace_file(dir.path() / "missing", "bytes");
  ASSERT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error().text.find("missing"), std::string::npos) << replaced.error().text;
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ReplaceFile, TheCheckSeesTheWholeNewFileAndItsRefusalLeavesTheTargetAlone) {
  TempDir dir;
  const fs::path target = dir.path() / "program";
  write_file(target, "old");
  ::chmod(target.c_str(), 0750);
  // The refusal runs first. The target then still holds "old" and mode 0750 when the accepted run
  // replaces it.
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    std::string seen;
    auto replaced = replace_file(target, "new", [&](const fs::path& staged) -> Result<void> {
      struct stat st {};
      ::stat(staged.c_str(), &st);
      // Before the rename, the staged file already carries the target's mode and sits in the
      // target's folder.
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      EXPECT_EQ(staged.parent_path(), dir.path());
      seen = read_file(staged);
      if (!accept) return TextError{"не та версия"};
      return {};
    });
    EXPECT_EQ(seen, "new");
    EXPECT_EQ(replaced.ok(), accept);
    if (!accept) {
      EXPECT_EQ(replaced.error().text, "не та версия");
    }
    EXPECT_EQ(read_file(target), accept ? "new" : "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"program"});
  }
}

TEST(ReplaceFile, AFolderIsWritableOnlyWhenFilesCanBeMadeInIt) {
  TempDir dir;
  EXPECT_TRUE(folder_writable(dir.path()));
  EXPECT_FALSE(folder_writable(dir.path() / "missing"));
}

TEST(Program, KnowsItsOwnExecutableAndArguments) {
  auto executable = executable_path();
  auto arguments = program_arguments();
  ASSERT_TRUE(executable.ok()) << executable.error().text;
  ASSERT_TRUE(arguments.ok()) << arguments.error().text;
  ASSERT_FALSE(arguments->empty());
  // argv[0] may be relative or a link; making it absolute and then canonical lets it be compared
  // with the resolved executable.
  EXPECT_EQ(fs::canonical(fs::absolute((*arguments)[0])), *executable);
}

TEST(Program, RestartingAsSomethingThatCannotRunReturnsTheReason) {
  TempDir dir;
  const fs::path text = dir.path() / "not-a-program";
  // Executable, but with no interpreter line or binary header, so execve fails with ENOEXEC and
  // restart_as returns instead of replacing the test process.
  write_file(text, "plain text\n");
  ::chmod(text.c_str(), 0755);
  auto restarted = restart_as(text, {text.string()});
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error().text, text.string() + ": Exec format error");
}

}  // namespace
}  // namespace korvel::platform
