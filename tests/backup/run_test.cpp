// Runs of one source against the reference server: what lands on the drive,
// what the file list says, and what the source's state becomes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "backup/run_parts.h"
#include "backup_fixture.h"

namespace korvel::backup::testing {
namespace {

constexpr int64_t kNow = 2'000'000;

std::string sha(const std::string& content) {
  engine::testing::TempFolder dir;
  engine::testing::write_file(dir.path() / "f", content);
  return engine::file_sha256(dir.path() / "f").value();
}

// Moves a file's time on without touching its content.
void touch(const fs::path& file, int seconds = 10) {
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(seconds));
}

class RunTest : public BackupTest {
 public:
  // Runs with uploads refused: the run must not try to send anything.
  void run_without_upload(int64_t id, int64_t now) {
    refuse_uploads();
    run(id, now);
    admin({"clear-faults"});
  }

  // A source "Docs" of 30 files large enough that a run takes a while.
  int64_t add_many_docs() {
    for (int i = 0; i < 30; ++i) put("Docs/f" + std::to_string(100 + i) + ".bin", std::string(200'000, 'a' + i % 26));
    return add_source("Docs");
  }

  // Calls `go`, and `interrupt` once from the first event that shows an
  // upload under way; true when it was called.
  bool interrupted_run(const std::function<void()>& go, const std::function<void()>& interrupt) {
    bool called = false;
    int listener = shared().events().listen([&](const std::string&, const nlohmann::ordered_json& payload) {
      if (!called && !payload["detail"].get<std::string>().empty()) {
        called = true;
        interrupt();
      }
    });
    go();
    shared().events().unlisten(listener);
    return called;
  }

  // How many of the files of add_many_docs reached the drive.
  std::size_t docs_on_drive() {
    std::size_t sent = 0;
    for (const auto& [path, content] : drive()) sent += path.rfind("Docs/f", 0) == 0 ? 1 : 0;
    return sent;
  }
};

TEST_F(RunTest, AnEmptyFolderGetsItsLayoutAndRemoteId) {
  int64_t id = add_source("Empty");
  run(id, kNow);
  store::BackupSource s = source(id);
  EXPECT_EQ(s.state, "ok");
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(s.last_run, kNow);
  EXPECT_EQ(s.last_ok, kNow);
  ASSERT_TRUE(s.remote_id.has_value());
  EXPECT_EQ(drive(), (std::map<std::string, std::string>{{"Empty", "-"}}));
  EXPECT_FALSE(service().is_requested(id)) << "the run takes its request";
  EXPECT_FALSE(fs::exists(service().scratch()));
}

TEST_F(RunTest, CopiesFilesSkipsWhatIsNeverCopiedAndARerunSendsNothing) {
  put("Docs/a.txt", "alpha");
  put("Docs/sub/b.txt", "beta");
  put("Docs/sub/deep/c.txt", "");
  for (const char* skipped : {"~$report.docx", "Thumbs.db", "desktop.ini", ".DS_Store", "build.tmp",
                              ".~lock.report.odt#", "$RECYCLE.BIN/x", "System Volume Information/y", ".korvel/z",
                              "sub/.korvel/q", "sub/Thumbs.db", "sub/System Volume Information/w"}) {
    put(std::string("Docs/") + skipped, "skip");
  }
  fs::create_symlink(folder("Docs/a.txt"), folder("Docs/link.txt"));
  fs::create_directory_symlink(folder("Docs/sub"), folder("Docs/sublink"));
  int64_t id = add_source("Docs");
  run(id, kNow);

  EXPECT_EQ(source(id).state, "ok");
  std::map<std::string, std::string> expected{{"Docs", "-"},
                                              {"Docs/a.txt", sha("alpha")},
                                              {"Docs/sub", "-"},
                                              {"Docs/sub/b.txt", sha("beta")},
                                              {"Docs/sub/deep", "-"},
                                              {"Docs/sub/deep/c.txt", sha("")}};
  EXPECT_EQ(drive(), expected);
  auto rows = files(id);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["sub/b.txt"].sha256, sha("beta"));
  EXPECT_EQ(rows["sub/b.txt"].size, 4);
  EXPECT_EQ(rows["sub/b.txt"].mtime, mtime_of(folder("Docs/sub/b.txt")));
  EXPECT_FALSE(rows["a.txt"].gone);

  std::vector<std::string> shown;
  for (const std::string& detail : details()) {
    if (!detail.empty() && (shown.empty() || shown.back() != detail)) shown.push_back(detail);
  }
  // Files go up side by side and their events come at most every 400 ms:
  // the first progress of the run always shows, another may not. An empty
  // file sends no part, so it shows no progress. The count is of the files
  // finished by then.
  ASSERT_FALSE(shown.empty());
  for (const std::string& line : shown) {
    bool known = false;
    for (const char* path : {"a.txt", "sub/b.txt"}) {
      for (int finished = 0; finished < 3; ++finished)
        known = known || line == std::string("Docs: ") + path + " (" + std::to_string(finished) + " из 3), 100%";
    }
    EXPECT_TRUE(known) << line;
  }
  EXPECT_EQ(details().back(), "") << "the last event clears the progress";

  run_without_upload(id, kNow + 3600);
  EXPECT_EQ(source(id).state, "ok");
  EXPECT_EQ(drive(), expected);
}

TEST_F(RunTest, FilesOnEitherSideOfTheInMemoryLimitArriveWhole) {
  // Files under one block go up from memory, the others from the snapshot
  // file; both in parts of 64 KiB here.
  const std::pair<const char*, std::size_t> sizes[] = {
      {"under.bin", (1 << 20) - 1}, {"block.bin", 1 << 20}, {"over.bin", (1 << 20) + 5}, {"big.bin", 3 << 20}};
  std::map<std::string, std::string> expected{{"Docs", "-"}};
  for (const auto& [name, size] : sizes) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) >> 3);
    put(std::string("Docs/") + name, content);
    expected[std::string("Docs/") + name] = sha(content);
  }
  int64_t id = add_source("Docs");
  run(id, kNow);
  EXPECT_EQ(source(id).state, "ok");
  EXPECT_EQ(drive(), expected);
  auto rows = files(id);
  for (const auto& [name, size] : sizes) {
    EXPECT_EQ(rows[name].size, static_cast<int64_t>(size)) << name;
    EXPECT_EQ(rows[name].sha256, expected[std::string("Docs/") + name]) << name;
  }
}

TEST_F(RunTest, NamesThatAreNotUtf8AreSentUnderTheirReadableFormFromTheirRealFiles) {
  put("Docs/ok.txt", "plain");
  put("Docs/bad\xff.txt", "file with a bad name");
  put("Docs/dir\xfe/inner.txt", "file in a folder with a bad name");
  int64_t id = add_source("Docs");
  run(id, kNow);
  EXPECT_EQ(source(id).state, "ok");
  const std::map<std::string, std::string> expected{{"Docs", "-"},
                                                    {"Docs/ok.txt", sha("plain")},
                                                    {"Docs/bad%FF.txt", sha("file with a bad name")},
                                                    {"Docs/dir%FE", "-"},
                                                    {"Docs/dir%FE/inner.txt", sha("file in a folder with a bad name")}};
  EXPECT_EQ(drive(), expected);
  run_without_upload(id, kNow + 3600);
  EXPECT_EQ(source(id).state, "ok") << "the same names again, nothing sent";
}

// An old archive's CP1251 names: «Счет.xls» and «Акты.xls» have the same
// length, and read as UTF-8 with replacement they would be one name.
TEST_F(RunTest, NamesThatAreNotUtf8StayDistinctAndReversible) {
  put("Docs/\xD1\xF7\xE5\xF2.xls", "invoice");
  put("Docs/\xC0\xEA\xF2\xFB.xls", "acts");
  put("Docs/100%41\xFF.txt", "a percent sign in a name that is not UTF-8");
  put("Docs/Отчёт%20итог.txt", "a percent sign in a UTF-8 name");
  put("Docs/\xCF\xE0\xEF\xEA\xE0/inner.txt", "in a CP1251 folder");
  int64_t id = add_source("Docs");
  run(id, kNow);
  EXPECT_EQ(source(id).state, "ok") << source(id).message;
  const std::map<std::string, std::string> expected{
      {"Docs", "-"},
      {"Docs/%D1%F7%E5%F2.xls", sha("invoice")},
      {"Docs/%C0%EA%F2%FB.xls", sha("acts")},
      {"Docs/100%2541%FF.txt", sha("a percent sign in a name that is not UTF-8")},
      {"Docs/Отчёт%20итог.txt", sha("a percent sign in a UTF-8 name")},
      {"Docs/%CF%E0%EF%EA%E0", "-"},
      {"Docs/%CF%E0%EF%EA%E0/inner.txt", sha("in a CP1251 folder")}};
  EXPECT_EQ(drive(), expected);
}

// Written as %XX, a long name that is not UTF-8 outgrows what the drive
// takes: that file fails, named, and every other file is still copied.
TEST_F(RunTest, ANameTooLongForTheDriveFailsThatFileOnly) {
  const std::string cp1251(100, '\xF4');  // «ф» a hundred times
  std::string written;
  for (int i = 0; i < 100; ++i) written += "%F4";
  put("Docs/" + cp1251 + ".txt", "long");
  put("Docs/fine.txt", "fine");
  int64_t id = add_source("Docs");
  run(id, kNow);
  store::BackupSource s = source(id);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "Не скопировано файлов: 1. " + written + ".txt: Слишком длинное имя");
  EXPECT_EQ(drive()["Docs/fine.txt"], sha("fine"));

  // A folder of such a name fails the files below it, not the run.
  fs::remove(folder("Docs/" + cp1251 + ".txt"));
  put("Docs/" + cp1251 + "/inner.txt", "inner");
  put("Docs/more.txt", "more");
  run(id, kNow + 3600);
  s = source(id);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "Не скопировано файлов: 1. " + written + "/inner.txt: Слишком длинное имя");
  EXPECT_EQ(drive()["Docs/more.txt"], sha("more"));
}

// A UTF-8 name may spell what a name that is not UTF-8 is written as; the
// file whose name it really is keeps it, and the other is reported.
TEST_F(RunTest, ANameThatIsNotUtf8ClashingWithALiteralOneIsReported) {
  put("Docs/a%FF.txt", "literal");
  put("Docs/a\xFF.txt", "bytes");
  int64_t id = add_source("Docs");
  run(id, kNow);
  store::BackupSource s = source(id);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "Не скопировано файлов: 1. a%FF.txt: имя не в UTF-8 совпало с именем другого файла");
  EXPECT_EQ(drive()["Docs/a%FF.txt"], sha("literal"));
}

// Four copiers finish files out of order; the count shown is of the files
// finished, so it never goes back.
TEST_F(RunTest, TheCountInTheProgressOnlyGrows) {
  for (int i = 0; i < 24; ++i)
    put("Docs/f" + std::to_string(100 + i) + ".bin", std::string(i % 3 == 0 ? 1'500'000 : 20'000, 'a' + i % 26));
  int64_t id = add_source("Docs");
  std::atomic<bool> done{false};
  std::vector<std::string> texts;
  std::thread watcher([&] {
    while (!done.load()) {
      std::string text = service().detail();
      if (!text.empty() && (texts.empty() || texts.back() != text)) texts.push_back(std::move(text));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  run(id, kNow);
  done = true;
  watcher.join();
  EXPECT_EQ(source(id).state, "ok");

  for (const std::vector<std::string>& shown : {texts, details()}) {
    int last = -1;
    for (const std::string& text : shown) {
      if (text.empty()) continue;
      const std::size_t open = text.find(" (");
      ASSERT_NE(open, std::string::npos) << text;
      const int count = std::stoi(text.substr(open + 2));
      EXPECT_GE(count, last) << text;
      EXPECT_LT(count, 24) << text;
      last = std::max(last, count);
    }
  }
}

// The copy reaches each file from the source's folder one component at a
// time: a folder swapped for a link after the scan is not followed out of
// the source.
TEST_F(RunTest, AFolderSwappedForALinkDuringTheRunIsNotFollowed) {
  int64_t id = add_many_docs();
  put("Docs/zz/secret.txt", "inside");
  put("Elsewhere/secret.txt", "outside");
  ASSERT_TRUE(interrupted_run([&] { run(id, kNow); }, [&] {
    fs::rename(folder("Docs/zz"), folder("Docs/zz-moved"));
    fs::create_directory_symlink(folder("Elsewhere"), folder("Docs/zz"));
  }));
  EXPECT_FALSE(drive().count("Docs/zz/secret.txt"));
  store::BackupSource s = source(id);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message.rfind("Не скопировано файлов: 1. zz/secret.txt: ", 0), 0u) << s.message;
  EXPECT_EQ(docs_on_drive(), 30u);
}

TEST_F(RunTest, ProgressEventsOfManySmallFilesComeAtMostEveryFourTenthsOfASecond) {
  for (int i = 0; i < 40; ++i) put("Docs/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  int64_t id = add_source("Docs");
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> shown;
  int listener = shared().events().listen([&](const std::string& event, const nlohmann::ordered_json& payload) {
    if (event == "backup" && !payload["detail"].get<std::string>().empty()) shown.push_back(Clock::now());
  });
  run(id, kNow);
  shared().events().unlisten(listener);
  EXPECT_EQ(files(id).size(), 40u);
  ASSERT_FALSE(shown.empty()) << "the first file's progress was not shown";
  // The gap is measured where the events arrive, a little after each was
  // decided, so it may look shorter than the limit by that much.
  for (std::size_t i = 1; i < shown.size(); ++i)
    EXPECT_GE(shown[i] - shown[i - 1], std::chrono::milliseconds(300)) << "events " << i - 1 << " and " << i;
}

TEST_F(RunTest, SameContentSavedAgainUpdatesTheRowOnly) {
  put("Docs/a.txt", "alpha");
  int64_t id = add_source("Docs");
  run(id, kNow);
  touch(folder("Docs/a.txt"));
  run_without_upload(id, kNow + 3600);
  EXPECT_EQ(source(id).state, "ok");
  EXPECT_EQ(files(id)["a.txt"].mtime, mtime_of(folder("Docs/a.txt")));

  engine::testing::write_file(folder("Docs/a.txt"), "alpha, edited");
  touch(folder("Docs/a.txt"));
  run(id, kNow + 7200);
  EXPECT_EQ(source(id).state, "ok");
  EXPECT_EQ(drive()["Docs/a.txt"], sha("alpha, edited"));
  EXPECT_EQ(files(id)["a.txt"].sha256, sha("alpha, edited"));
}

TEST_F(RunTest, ADeletedFileIsMarkedGoneAndComesBackWithoutUpload) {
  put("Docs/keep.txt", "keep");
  put("Docs/sub/gone.txt", "gone");
  int64_t id = add_source("Docs");
  run(id, kNow);
  fs::remove_all(folder("Docs/sub"));
  run(id, kNow + 3600);
  EXPECT_EQ(source(id).state, "ok");
  EXPECT_TRUE(files(id)["sub/gone.txt"].gone);
  EXPECT_FALSE(files(id)["keep.txt"].gone);
  EXPECT_EQ(drive()["Docs/sub/gone.txt"], sha("gone")) << "the copy stays on the drive";
  auto view = service().overview()["sources"][0];
  EXPECT_EQ(view["files"], 1);
  EXPECT_EQ(view["gone"], 1);

  put("Docs/sub/gone.txt", "gone");
  run_without_upload(id, kNow + 7200);
  EXPECT_EQ(source(id).state, "ok");
  EXPECT_FALSE(files(id)["sub/gone.txt"].gone);
}

TEST_F(RunTest, TheSyncFolderInsideASourceIsSkipped) {
  put("Home/mine.txt", "mine");
  put("Home/Synced/synced.txt", "synced");
  put("Home/Synced2/other.txt", "other");
  personal().set_setting("folder", folder("Home/Synced").string());
  int64_t id = add_source("Home");
  run(id, kNow);
  EXPECT_EQ(drive(), (std::map<std::string, std::string>{{"Home", "-"},
                                                         {"Home/Synced2", "-"},
                                                         {"Home/Synced2/other.txt", sha("other")},
                                                         {"Home/mine.txt", sha("mine")}}));
}

// `live` known files, `changed` of them with a new time (same content, so
// nothing needs sending), plus new and deleted files that never count.
struct GuardCase {
  const char* name;
  int live;
  int changed;
  int added;
  int deleted;
  const char* state;
};

TEST_F(RunTest, TheMassChangeGuardCountsChangedKnownFiles) {
  const GuardCase cases[] = {
      {"49 of 150", 150, 49, 0, 0, "ok"},
      {"50 of 150", 150, 50, 0, 0, "warning"},
      {"50 of 151", 151, 50, 0, 0, "ok"},
      {"new and deleted files do not count", 150, 49, 60, 60, "ok"},
  };
  int n = 0;
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "guard" + std::to_string(n++);
    for (int i = 0; i < c.live; ++i) put(dir + "/f" + std::to_string(i), "same");
    int64_t id = add_source(dir);
    for (int i = 0; i < c.live; ++i) {
      std::string name = "f" + std::to_string(i);
      personal().put_backup_file(id, {name, 4, mtime_of(folder(dir + "/" + name)), sha("same"), false});
    }
    personal().finish_backup_run(id, 5, "ok", "");
    for (int i = 0; i < c.changed; ++i) touch(folder(dir + "/f" + std::to_string(c.live - 1 - i)));
    for (int i = 0; i < c.deleted; ++i) fs::remove(folder(dir + "/f" + std::to_string(i)));
    for (int i = 0; i < c.added; ++i) put(dir + "/new" + std::to_string(i), "new");
    // New files are sent; otherwise nothing may be.
    if (c.added > 0) {
      run(id, kNow);
    } else {
      run_without_upload(id, kNow);
    }
    store::BackupSource s = source(id);
    EXPECT_EQ(s.state, c.state);
    if (std::string(c.state) == "warning") {
      EXPECT_EQ(s.message, "Изменено сразу 50 файлов. Копия этой папки приостановлена: если это не вы, проверьте "
                           "компьютер на вирусы. Прежние версии на диске целы.");
      EXPECT_EQ(s.last_ok, 5) << "last_ok stays";
      EXPECT_FALSE(is_due(s, false, kNow + 100 * 86400)) << "a stopped source waits for the user";

      service().allow(id);
      run(id, kNow + 10);
      EXPECT_EQ(source(id).state, "ok") << "allowed once";
      for (int i = 0; i < 50; ++i) touch(folder(dir + "/f" + std::to_string(i)), 20);
      run(id, kNow + 20);
      EXPECT_EQ(source(id).state, "warning") << "a later mass change stops it again";
    }
  }
}

TEST_F(RunTest, AConflictFailsTheFileAndTheRunEndsInError) {
  int64_t id = add_source("Docs");
  run(id, kNow);
  ASSERT_TRUE(client().create_folder("clash", source(id).remote_id).ok());
  put("Docs/clash", "a file where the drive has a folder");
  put("Docs/fine.txt", "fine");
  run(id, kNow + 3600);
  store::BackupSource s = source(id);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message.rfind("Не скопировано файлов: 1. clash: ", 0), 0u) << s.message;
  EXPECT_GT(s.message.size(), std::string("Не скопировано файлов: 1. clash: ").size()) << "the server's text follows";
  EXPECT_EQ(s.last_ok, kNow + 3600);
  EXPECT_EQ(drive()["Docs/fine.txt"], sha("fine"));
  EXPECT_FALSE(files(id).count("clash")) << "tried again next time";
}

TEST_F(RunTest, AMissingFolderIsAnErrorThatKeepsLastOk) {
  int64_t id = add_source("Docs");
  run(id, kNow);
  fs::rename(folder("Docs"), folder("Moved"));
  run(id, kNow + 3600);
  store::BackupSource s = source(id);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "Папка недоступна: отключён диск или папку переместили");
  EXPECT_EQ(s.last_ok, kNow);
  EXPECT_FALSE(is_due(s, false, kNow + 3600 + 899));
  EXPECT_TRUE(is_due(s, false, kNow + 3600 + 900));
}

TEST_F(RunTest, TheDriveOutOfReachOrRefusingTheDeviceIsOffline) {
  put("Docs/a.txt", "alpha");
  int64_t id = add_source("Docs");
  auto unreachable = api::ApiClient::create("http://127.0.0.1:1", "token");
  auto refused = api::ApiClient::create(server_->address(), "not-a-token");
  ASSERT_TRUE(unreachable.ok() && refused.ok());

  run_source(service(), *unreachable, source(id), kNow);
  EXPECT_EQ(source(id).state, "offline");
  EXPECT_EQ(source(id).message, "Нет связи с диском, повторим через 15 минут");
  run_source(service(), *refused, source(id), kNow);
  EXPECT_EQ(source(id).state, "offline");
  EXPECT_EQ(source(id).message, "Требуется вход в программу");
  EXPECT_FALSE(source(id).last_ok);
  EXPECT_FALSE(files(id).count("a.txt"));
}

TEST_F(RunTest, TheSchedulerRetriesAfterFifteenMinutesThenFollowsTheHours) {
  put("Docs/a.txt", "alpha");
  int64_t id = add_source("Docs");
  shared().set_api_client(api::ApiClient::create("http://127.0.0.1:1", "token").value());
  run_due_sources(service(), kNow);
  EXPECT_EQ(source(id).state, "offline");
  run_due_sources(service(), kNow + 899);
  EXPECT_EQ(source(id).last_run, kNow) << "not yet";
  shared().set_api_client(client());
  run_due_sources(service(), kNow + 900);
  EXPECT_EQ(source(id).last_run, kNow + 900);
  EXPECT_EQ(source(id).state, "ok");
  run_due_sources(service(), kNow + 900 + 3599);
  EXPECT_EQ(source(id).last_run, kNow + 900);
  service().request_run(id);
  run_due_sources(service(), kNow + 900 + 10);
  EXPECT_EQ(source(id).last_run, kNow + 910) << "asked for";

  shared().set_api_client(std::nullopt);
  service().request_run(id);
  run_due_sources(service(), kNow + 100000);
  EXPECT_EQ(source(id).last_run, kNow + 910) << "nothing runs while signed out";
}

TEST_F(RunTest, ASourceRemovedDuringItsRunStopsAtTheNextFile) {
  // Removed while its first upload is under way: the uploads under way then
  // (at most one a copier) are finished, and no copier starts another file.
  int64_t id = add_many_docs();
  EXPECT_TRUE(interrupted_run([&] { run(id, kNow); }, [&] { personal().remove_backup_source(id); }));
  EXPECT_TRUE(personal().load_backup_sources().empty());
  EXPECT_TRUE(files(id).empty()) << "no row outlives its source";
  EXPECT_EQ(details().back(), "");
  EXPECT_FALSE(fs::exists(service().scratch()));
  EXPECT_GE(docs_on_drive(), 1u) << "the file under way is finished";
  EXPECT_LE(docs_on_drive(), kUploadsAtOnce) << "nothing starts after the removal";
}

TEST_F(RunTest, AnotherAccountsResetDuringARunLeavesNoRowAndNoStateOfIt) {
  // Another account signed in while the first uploads are under way: the
  // rows the reset cleared stay cleared (else that account would take those
  // files as kept on its drive and never send them), and the source stays
  // waiting. The reset comes from another thread, as the sign-in command's
  // does.
  int64_t id = add_many_docs();
  ASSERT_TRUE(interrupted_run([&] { run_due_sources(service(), kNow); },
                              [&] { std::thread([&] { personal().reset_sync(); }).join(); }));
  EXPECT_TRUE(files(id).empty());
  store::BackupSource s = source(id);
  EXPECT_EQ(s.state, "waiting");
  EXPECT_FALSE(s.remote_id.has_value());
  EXPECT_FALSE(s.last_run.has_value());
  EXPECT_FALSE(s.last_ok.has_value());
  EXPECT_FALSE(fs::exists(service().scratch()));
  EXPECT_LE(docs_on_drive(), kUploadsAtOnce) << "nothing starts after the sign-out";
}

TEST_F(RunTest, ANewSyncFolderOrASignOutDuringARunKeepsItsRows) {
  // The file lists belong to the account, not to the sync folder: the run
  // goes on and writes every row, so signing in again sends nothing.
  int64_t id = add_many_docs();
  ASSERT_TRUE(interrupted_run([&] { run_due_sources(service(), kNow); },
                              [&] { std::thread([&] { personal().reset_folder_sync(); }).join(); }));
  EXPECT_EQ(source(id).state, "ok");
  EXPECT_EQ(files(id).size(), 30u);
  EXPECT_EQ(docs_on_drive(), 30u);
}

TEST_F(RunTest, TheTotalsSentDuringARunAreThoseOfTheRowsWritten) {
  put("Docs/same.txt", "same");
  put("Docs/grows.txt", "small");
  put("Docs/leaves.txt", "leaves");
  int64_t id = add_source("Docs");
  run(id, kNow);
  put("Docs/grows.txt", std::string(5000, 'g'));
  fs::remove(folder("Docs/leaves.txt"));
  put("Docs/new-1.txt", "new one");
  put("Docs/sub/new-2.txt", std::string(300, 'n'));

  int compared = 0;
  std::string mismatch;
  int listener = shared().events().listen([&](const std::string& event, const nlohmann::ordered_json& payload) {
    if (event != "backup") return;
    for (const auto& view : payload["sources"]) {
      if (view["id"] != id || view["state"] != "running") continue;
      store::BackupTotals counted = personal().backup_totals(id);
      store::BackupTotals sent{view["files"].get<int64_t>(), view["bytes"].get<int64_t>(), view["gone"].get<int64_t>()};
      if (sent != counted && mismatch.empty())
        mismatch = "sent " + view.dump() + " while the rows count " + std::to_string(counted.files) + " files, " +
                   std::to_string(counted.bytes) + " bytes, " + std::to_string(counted.gone) + " gone";
      ++compared;
    }
  });
  run(id, kNow + 3600);
  shared().events().unlisten(listener);
  EXPECT_EQ(mismatch, "");
  EXPECT_GE(compared, 2) << "the start and the first upload's progress";
  EXPECT_EQ(personal().backup_totals(id), (store::BackupTotals{4, 4 + 5000 + 7 + 300, 1}));
  EXPECT_EQ(service().overview()["sources"][0]["files"], 4) << "counted from the rows again after the run";
}

TEST_F(RunTest, AScratchFolderThatCannotBeMadeIsAnError) {
  put("Docs/a.txt", "alpha");
  put("blocker", "a file where the scratch folder's parent should be");
  BackupService blocked(shared_, folder("blocker") / "backup-tmp", work_->path());
  int64_t id = add_source("Docs");
  run_source(blocked, client(), source(id), kNow);
  EXPECT_EQ(source(id).state, "error");
  EXPECT_EQ(source(id).message.rfind("Временная папка: ", 0), 0u) << source(id).message;
}

}  // namespace
}  // namespace korvel::backup::testing
