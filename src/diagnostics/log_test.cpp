/*
 * Exercises diagnostics::Log against a temporary folder. It checks that each typed fact lands as
 * one line in korvel.log, that rotation keeps the folder to two files near the byte limit, and
 * that save joins the older file before the current one under a fresh name. It also checks that
 * bad save targets are refused and that Version::parse takes only three dot-separated numbers.
 */
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "platform/test_support.h"

namespace korvel::diagnostics {
namespace {

using platform::testing::TempDir;

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each expected piece starts with the space after the stamp and ends with the newline, so a match
// proves the whole fact line whatever the time.
TEST(DiagnosticLog, WritesOneTypedLinePerFact) {
  TempDir dir;
  auto log = Log::open(dir.path() / "log");
  log->started(Version{0, 4, 1}, true);
  log->signed_in();
  log->cycle({SyncState::Idle, 2, 1500});
  log->error(Area::Sync, {CauseKind::Refused, 503, 0});
  // The errno fact is checked only up to its opening parenthesis, because the message text after
  // it comes from the platform.
  log->error(Area::Backup, {CauseKind::LocalFile, 0, ENOENT});
  log->backup_run(7, BackupResult::Busy, 12);
  log->update(UpdateStep::Found, Version{0, 5, 0});
  log->setting_changed(Setting::UploadLimit, 512);
  const std::string text = read_all(dir.path() / "log" / "korvel.log");
  for (const char* fact :
       {" start version=0.4.1 headless\n", " signed-in\n", " cycle ended=idle pending=2 ms=1500\n",
        " error area=sync cause=refused status=503\n", " error area=backup cause=local-file errno=2 (",
        " backup-run source=7 result=busy files=12\n", " update found version=0.5.0\n", " setting upload_limit=512\n"}) {
    EXPECT_NE(text.find(fact), std::string::npos) << fact << " in\n" << text;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "log" / "korvel.log").c_str(), &st), 0);
  // Masking with 077 keeps only the group and other bits, and all of them must be clear.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the log is the user's own";
}

// The log sits directly in the temp folder, so the directory count below sees only the log files.
TEST(DiagnosticLog, NeverHoldsMoreThanTwoFiles) {
  TempDir dir;
  constexpr uint64_t kBytes = 4096;
  auto log = Log::open(dir.path(), kBytes);
  // Lines of 59 to 62 bytes, about 120 KB in all, force many rotations through the 4096-byte
  // limit.
  for (int i = 0; i < 2000; ++i) log->backup_run(i, BackupResult::Ok, 1);
  const auto current = std::filesystem::file_size(dir.path() / "korvel.log");
  const auto older = std::filesystem::file_size(dir.path() / "korvel.log.1");
  EXPECT_LE(current, kBytes);
  EXPECT_LE(older, kBytes);
  // Rotation happens only when the next line would not fit, so the rotated file ends within one
  // line (about 60 bytes) of 4096, well above half of it.
  EXPECT_GT(older, kBytes / 2);
  // Exactly two entries means rotation replaced korvel.log.1 each time and never added a third
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  // The newest fact is kept, the oldest long gone.
  EXPECT_NE(read_all(dir.path() / "korvel.log").find("source=1999 "), std::string::npos);
}

TEST(DiagnosticLog, SavesBothFilesOlderFirstWithoutReplacingAnything) {
  TempDir dir;
  auto log = Log::open(dir.path() / "log", 200);
  // With a 200-byte limit, each line is 59 bytes: three fit (177 bytes) and a fourth would make
  // 236. So sources 0 to 2 end in korvel.log.1 and sources 3 to 5 in korvel.log.
  for (int i = 0; i < 6; ++i) log->backup_run(i, BackupResult::Ok, 1);
  const auto out = dir.path() / "out";
  std::filesystem::create_directory(out);

  auto first = log->save(out);
  ASSERT_TRUE(first.ok()) << first.error().text;
  auto second = log->save(out);
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_NE(*first, *second);
  // The first save took the plain name, so the second must take the " (2)" name rather than
  // replace it.
  EXPECT_EQ(second->filename().string().find(" (2).log") != std::string::npos, true) << *second;

  const std::string saved = read_all(*first);
  // The saved bytes must equal the older file followed by the current one.
  EXPECT_EQ(saved, read_all(dir.path() / "log" / "korvel.log.1") + read_all(dir.path() / "log" / "korvel.log"));
  EXPECT_LT(saved.find("source=4 "), saved.find("source=5 "));
}

// Four bad targets: a relative path, a missing path, a plain file and a folder without write
// permission. Each must give the same refusal.
TEST(DiagnosticLog, RefusesAPlaceThatIsNotAWritableFolder) {
  TempDir dir;
  auto log = Log::open(dir.path() / "log");
  log->signed_in();
  std::ofstream(dir.path() / "file") << "x";
  const auto locked = dir.path() / "locked";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool root = ::geteuid() == 0;
  for (const std::filesystem::path& bad :
       {std::filesystem::path("relative/folder"), dir.path() / "missing", dir.path() / "file", locked}) {
    if (bad == locked && root) continue;  // root writes anywhere
    auto saved = log->save(bad);
    ASSERT_FALSE(saved.ok()) << bad;
    EXPECT_EQ(saved.error().text, "Журнал можно сохранить только в существующую папку, доступную для записи");
  }
  // The refused save must leave nothing at all, not even a part file, in the locked folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locked), {}), 0);
}

// One well-formed triple is accepted. Short, long, non-numeric, trailing-space and signed inputs
// are rejected.
TEST(DiagnosticLog, VersionsAreReadOnlyAsThreeNumbers) {
  EXPECT_TRUE(Version::parse("0.5.12").has_value());
  for (const char* bad : {"", "1.2", "1.2.3.4", "1.2.x", "token=abc", "1.2.3 ", "-1.2.3"})
    EXPECT_FALSE(Version::parse(bad).has_value()) << bad;
}

}  // namespace
}  // namespace korvel::diagnostics
