// Restoring a source's copy from the reference server into folders of the
// computer: byte for byte, never over a file that is there, and complete
// without duplicates after a restore killed half-way is started again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "backup_fixture.h"

namespace korvel::backup::testing {
namespace {

using engine::testing::read_file;
using engine::testing::TempFolder;

// Bytes that no compression or repetition could make look right by chance.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Every file below `root` (part files included), by relative path.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) found[fs::relative(item.path(), root).string()] = read_file(item.path());
  }
  return found;
}

class RestoreTest : public BackupTest {
 public:
  // A 1C file database with its settings and an external report below it.
  int64_t add_one_c_base() {
    put("Base/1Cv8.1CD", noise(700'000, 1));
    put("Base/1Cv8.cfl", "settings");
    put("Base/ExtForms/Отчёт по складу.epf", noise(5'000, 2));
    put("Base/пустой.txt", "");
    int64_t id = add_source("Base", "1c");
    run(id);
    EXPECT_EQ(source(id).state, "ok") << source(id).message;
    return id;
  }

  Result<RestoreSummary> restore(int64_t id, const fs::path& into) {
    std::optional<int64_t> remote = source(id).remote_id;
    if (!remote) return TextError{"no copy"};
    return restore_copy(client(), *remote, into, {});
  }
};

TEST_F(RestoreTest, OneCBaseComesBackByteForByteIntoAnEmptyFolder) {
  int64_t id = add_one_c_base();
  TempFolder into;
  std::vector<RestoreProgress> steps;
  auto done = restore_copy(client(), *source(id).remote_id, into.path(),
                           [&](const RestoreProgress& step) { steps.push_back(step); });
  ASSERT_TRUE(done.ok()) << done.error().text;
  EXPECT_EQ(files_below(into.path()), files_below(folder("Base")));
  EXPECT_EQ(done->written, 4);
  EXPECT_EQ(done->text(), "Восстановлено файлов: 4");
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().count, 4);
  EXPECT_EQ(steps.back().index, 4);
}

TEST_F(RestoreTest, TakenNameGetsTheNextFreeNumberAndSameContentIsNotWrittenAgain) {
  // Of equal size, so that they go in path order: «Отчёт (1).xls» first.
  put("Docs/Отчёт.xls", "отчёт Б");
  put("Docs/Отчёт (1).xls", "отчёт В");
  put("Docs/a/b.txt", "b");
  int64_t id = add_source("Docs");
  run(id);
  TempFolder into;
  engine::testing::write_file(into.path() / "Отчёт.xls", "отчёт А");
  engine::testing::write_file(into.path() / "a/b.txt", "b");

  auto first = restore(id, into.path());
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first->written, 1);  // «Отчёт (1).xls» has its own name free
  EXPECT_EQ(first->renamed, 1);
  EXPECT_EQ(first->present, 1);
  EXPECT_EQ(first->text(), "Восстановлено файлов: 2, из них под другим именем: 1. Уже были в папке: 1");
  const std::map<std::string, std::string> expected{{"Отчёт.xls", "отчёт А"},
                                                    {"Отчёт (1).xls", "отчёт В"},
                                                    {"Отчёт (2).xls", "отчёт Б"},
                                                    {"a/b.txt", "b"}};
  EXPECT_EQ(files_below(into.path()), expected);

  auto again = restore(id, into.path());
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->present, 3);
  EXPECT_EQ(again->written + again->renamed, 0);
  EXPECT_EQ(files_below(into.path()), expected);
}

TEST_F(RestoreTest, TheSourceItselfIsAcceptedOnlyWhileEmpty) {
  put("Docs/a.txt", "a");
  int64_t id = add_source("Docs");
  auto refused = restore_target(source(id), folder("Docs").string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text,
            "Нельзя восстановить копию в саму папку «Docs»: в ней есть файлы. Выберите пустую или другую папку");
  // The same folder reached through another spelling of its path.
  EXPECT_FALSE(restore_target(source(id), (folder("Docs") / "." ).string()).ok());

  fs::remove(folder("Docs/a.txt"));
  auto empty = restore_target(source(id), folder("Docs").string());
  ASSERT_TRUE(empty.ok()) << empty.error().text;
  EXPECT_EQ(*empty, fs::canonical(folder("Docs")));

  auto missing = restore_target(source(id), folder("nowhere").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "Папка для восстановления недоступна: " + folder("nowhere").string());
}

// A restore killed with SIGKILL while a large file is still arriving leaves
// its part file behind; started again it discards that, keeps what was
// already complete and ends with exactly the source's files.
TEST_F(RestoreTest, RestoreKilledHalfWayCompletesWithoutDuplicates) {
  put("Base/1Cv8.1CD", noise(3'000'000, 3));
  put("Base/1Cv8.cfl", "settings");
  put("Base/Extensions/расширение.cfe", noise(20'000, 4));
  int64_t id = add_source("Base", "1c");
  run(id);
  ASSERT_EQ(source(id).state, "ok") << source(id).message;
  const int64_t remote = *source(id).remote_id;
  TempFolder into;
  // The child's own sign-in, made before the fork so that the child only
  // restores.
  api::LoginRequest login{kEmail, kPassword, std::nullopt, "CHILD", "linux"};
  auto signed_in = api::login(client().base(), login);
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().display_text();
  // Content goes out in pieces of 16 KiB with a pause before each.
  admin({"slow", "/nodes/", "15", "100000"});

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = api::ApiClient::create(client().base(), signed_in->token);
    if (own.ok()) (void)restore_copy(*own, remote, into.path(), {});
    ::_exit(0);
  }
  // Smaller files go first, so the others are complete when the database
  // file is half-way.
  bool killed = false;
  for (int i = 0; i < 3000 && !killed; ++i) {
    for (const auto& [rel, content] : files_below(into.path())) {
      if (rel.ends_with(".korvel-part") && rel.find("1Cv8.1CD") != std::string::npos && content.size() > 100'000) {
        ::kill(child, SIGKILL);
        killed = true;
        break;
      }
    }
    if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!killed) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(killed) << "the restore ended before it could be killed";
  ASSERT_TRUE(fs::exists(into.path() / "Extensions/расширение.cfe"));
  admin({"clear-faults"});

  auto again = restore_copy(client(), remote, into.path(), {});
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(files_below(into.path()), files_below(folder("Base")));
  EXPECT_GE(again->present, 1);
  EXPECT_EQ(again->renamed, 0);
}

// A name that is not UTF-8 goes to the drive escaped and comes back as the
// very bytes it had.
TEST_F(RestoreTest, NamesThatAreNotUtf8ComeBackAsTheirBytes) {
  put("Archive/\xCE\xF2\xF7\xB8\xF2 %41.txt", "cp1251");
  put("Archive/\xCF\xE0\xEF\xEA\xE0/a.txt", "inside");
  int64_t id = add_source("Archive");
  run(id);
  ASSERT_EQ(source(id).state, "ok") << source(id).message;
  TempFolder into;
  auto done = restore(id, into.path());
  ASSERT_TRUE(done.ok()) << done.error().text;
  EXPECT_EQ(files_below(into.path()), files_below(folder("Archive")));
}

TEST(StoredNameBytes, UndoWhatTheBackupStores) {
  for (const std::string name : {"Отчёт.xls", "скидка 50%.txt", "\xCE\xF2\xF7\xB8\xF2.txt", "\xE9t%C3%A9.txt",
                                 "%\xFF%", "\xC3"}) {
    EXPECT_EQ(stored_name_bytes(drive_name(name)), name) << drive_name(name);
  }
}

// Names the backup stored as %XX escapes come back as their own bytes;
// every other name is its own bytes, "%" included.
TEST(StoredNameBytes, EscapedNamesComeBackAsTheirBytes) {
  const struct {
    const char* stored;
    std::string bytes;
  } cases[] = {
      {"Отчёт.xls", "Отчёт.xls"},
      {"скидка 50%.txt", "скидка 50%.txt"},
      {"100%25.txt", "100%25.txt"},  // a UTF-8 name is kept as it is
      {"%CE%F2%F7%B8%F2.txt", "\xCE\xF2\xF7\xB8\xF2.txt"},  // CP1251 «Отчёт»
      {"%E9t%25C3%25A9.txt", "\xE9t%C3%A9.txt"},  // a "%" before hex digits
      {"%FFend%", "\xFF" "end%"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_name_bytes(c.stored), c.bytes) << c.stored;
}

TEST(NumberedName, NumberGoesBeforeTheExtension) {
  EXPECT_EQ(numbered_name("Отчёт.xls", 0), "Отчёт.xls");
  EXPECT_EQ(numbered_name("Отчёт.xls", 1), "Отчёт (1).xls");
  EXPECT_EQ(numbered_name("README", 2), "README (2)");
  EXPECT_EQ(numbered_name(".profile", 1), ".profile (1)");
  EXPECT_EQ(numbered_name("a.tar.gz", 3), "a.tar (3).gz");
}

}  // namespace
}  // namespace korvel::backup::testing
