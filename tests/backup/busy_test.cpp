// Files that other programs are using: real second processes hold locks on
// them or keep them open for writing while a run copies the folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "backup_fixture.h"

extern char** environ;

namespace korvel::backup::testing {
namespace {

constexpr int64_t kNow = 3'000'000;

// A python3 child that does something to `file` and prints "ready" once it
// has; killed when the holder goes.
class Holder {
 public:
  Holder(const std::string& script, const fs::path& file) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = "import fcntl, os, sys, time\npath = sys.argv[1]\n" + script;
    std::vector<std::string> args{"python3", "-c", program, file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char line[16] = {};
    ready_ = pid_ > 0 && ::read(out[0], line, sizeof line - 1) > 0 && std::string(line).rfind("ready", 0) == 0;
    // Kept open: the child's last write must not meet a closed pipe.
    out_ = out[0];
  }
  ~Holder() { release(); }
  void release() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

const char kPosixLock[] = "f = open(path, 'r+')\nfcntl.lockf(f, fcntl.LOCK_EX)\nprint('ready', flush=True)\ntime.sleep(600)\n";
const char kFlockShared[] = "f = open(path, 'r')\nfcntl.flock(f, fcntl.LOCK_SH)\nprint('ready', flush=True)\ntime.sleep(600)\n";
const char kOpenForWriting[] = "f = open(path, 'a')\nprint('ready', flush=True)\ntime.sleep(600)\n";
const char kOpenForReading[] = "f = open(path, 'r')\nprint('ready', flush=True)\ntime.sleep(600)\n";
// Whether a python3 child can take a write lock on one byte of `file` at
// `offset` without waiting.
bool another_process_can_lock(const fs::path& file, int offset) {
  const std::string command = "python3 -c \"import fcntl, sys\nf = open(sys.argv[1], 'r+')\ntry:\n"
                              "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, " +
                              std::to_string(offset) +
                              ")\n    print('taken')\nexcept OSError:\n    print('refused')\" '" + file.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> child(::popen(command.c_str(), "r"), &::pclose);
  char line[16] = {};
  EXPECT_TRUE(child && std::fgets(line, sizeof line, child.get()) != nullptr);
  EXPECT_TRUE(std::string(line).rfind("taken", 0) == 0 || std::string(line).rfind("refused", 0) == 0) << line;
  return std::string(line).rfind("taken", 0) == 0;
}

const char kToucher[] =
    "os.utime(path)\nprint('ready', flush=True)\nwhile True:\n    os.utime(path)\n    time.sleep(0.001)\n";

using BusyTest = BackupTest;

TEST_F(BusyTest, AOneCBaseInUseWaitsWhileTheRestIsCopied) {
  put("Base/1Cv8.1CD", std::string(100'000, 'd'));
  put("Base/1Cv8.cfl", "settings");
  int64_t id = add_source("Base", "1c");
  {
    Holder holder(kPosixLock, folder("Base/1Cv8.1CD"));
    ASSERT_TRUE(holder.ready());
    run(id, kNow);
  }
  store::BackupSource s = source(id);
  EXPECT_EQ(s.state, "busy");
  EXPECT_EQ(s.message,
            "База открыта в 1С. Копия будет, когда из неё выйдут все пользователи: проверяем каждые 15 минут");
  EXPECT_FALSE(s.last_ok);
  auto on_drive = drive();
  EXPECT_TRUE(on_drive.count("Base/1Cv8.cfl"));
  EXPECT_FALSE(on_drive.count("Base/1Cv8.1CD"));
  EXPECT_FALSE(files(id).count("1Cv8.1CD"));

  run_due_sources(service(), kNow + 900);
  EXPECT_EQ(source(id).state, "ok") << "everyone left the base";
  EXPECT_TRUE(drive().count("Base/1Cv8.1CD"));
}

TEST_F(BusyTest, LocksAndWritersOfOtherProcessesMakeAFileBusy) {
  struct Case {
    const char* name;
    const char* script;
    bool busy;
  } cases[] = {
      {"record lock", kPosixLock, true},
      {"shared flock", kFlockShared, true},
      {"open for writing", kOpenForWriting, true},
      {"open for reading only", kOpenForReading, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(n++);
    put(dir + "/held.docx", "held");
    put(dir + "/free.txt", "free");
    int64_t id = add_source(dir);
    Holder holder(c.script, folder(dir + "/held.docx"));
    ASSERT_TRUE(holder.ready());
    run(id, kNow);
    store::BackupSource s = source(id);
    if (c.busy) {
      EXPECT_EQ(s.state, "busy");
      EXPECT_EQ(s.message, "Файлов открыто в программах: 1. Скопируем, когда их закроют");
      EXPECT_FALSE(drive().count(dir + "/held.docx"));
    } else {
      EXPECT_EQ(s.state, "ok");
      EXPECT_TRUE(drive().count(dir + "/held.docx"));
    }
    EXPECT_TRUE(drive().count(dir + "/free.txt"));
  }
}

// Closing any descriptor of a file drops every POSIX lock this process holds
// on it, so the copy never opens a file this program has open: it waits,
// like one another program holds, until the program closes it.
TEST_F(BusyTest, ThisProgramsOwnOpenFilesWaitUntilItClosesThem) {
  put("Docs/mine.txt", "mine");
  auto mine = std::make_unique<std::ofstream>(folder("Docs/mine.txt"), std::ios::app);
  int64_t id = add_source("Docs");
  run(id, kNow);
  EXPECT_EQ(source(id).state, "busy");
  EXPECT_FALSE(drive().count("Docs/mine.txt"));
  mine.reset();
  run(id, kNow + 900);
  EXPECT_EQ(source(id).state, "ok");
  EXPECT_EQ(drive().count("Docs/mine.txt"), 1u);
}

TEST_F(BusyTest, ARunLeavesTheLocksThisProgramHoldsInPlace) {
  put("Docs/locked.db", "a database of this program");
  int fd = ::open(folder("Docs/locked.db").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  int64_t id = add_source("Docs");
  run(id, kNow);
  EXPECT_EQ(source(id).state, "busy");
  EXPECT_FALSE(another_process_can_lock(folder("Docs/locked.db"), 0)) << "the lock survived the run";
  ::close(fd);
}

// Korvel's data folder inside a source (a backup of the whole home folder)
// is skipped as the sync folder is: its databases are never copied, never
// opened, and never make the source busy.
TEST_F(BusyTest, KorvelsOwnDataFolderInsideASourceIsSkipped) {
  put("Home/notes.txt", "notes");
  const fs::path data = folder("Home/.local/share/korvel");
  fs::create_directories(data);
  auto db = store::Database::open(data / "state.db");
  ASSERT_TRUE(db.ok());
  (*db)->set_setting("device", "PC");
  auto own = std::make_shared<BackupService>(shared_, work_->path() / "own-tmp", data);
  int64_t id = add_source("Home");
  run_source(*own, client(), source(id), kNow);
  EXPECT_EQ(source(id).state, "ok") << source(id).message;
  for (const auto& [path, sha] : drive()) EXPECT_EQ(path.find(".local"), std::string::npos) << path;
  EXPECT_EQ(drive().count("Home/notes.txt"), 1u);
  EXPECT_FALSE(another_process_can_lock(data / "state.db-shm", 128)) << "SQLite's lock on its shared memory holds";
}

TEST_F(BusyTest, BusyAndFailedFilesTogetherAreBusy) {
  int64_t id = add_source("Docs");
  run(id, kNow);
  ASSERT_TRUE(client().create_folder("clash", source(id).remote_id).ok());
  put("Docs/clash", "a file where the drive has a folder");
  put("Docs/held.txt", "held");
  Holder holder(kOpenForWriting, folder("Docs/held.txt"));
  ASSERT_TRUE(holder.ready());
  run(id, kNow + 3600);
  EXPECT_EQ(source(id).state, "busy");
  EXPECT_EQ(source(id).message, "Файлов открыто в программах: 1. Скопируем, когда их закроют");
  EXPECT_EQ(source(id).last_ok, kNow);
}

// A file that changes while it is copied into the snapshot could be sent
// torn; it counts as busy and nothing of it is sent.
TEST_F(BusyTest, AFileChangingDuringTheCopyIsNotUploaded) {
  put("Docs/growing.bin", "");
  fs::resize_file(folder("Docs/growing.bin"), 64 << 20);
  int64_t id = add_source("Docs");
  Holder toucher(kToucher, folder("Docs/growing.bin"));
  ASSERT_TRUE(toucher.ready());
  run(id, kNow);
  toucher.release();
  EXPECT_EQ(source(id).state, "busy");
  EXPECT_FALSE(drive().count("Docs/growing.bin"));
  EXPECT_FALSE(files(id).count("growing.bin"));
}

}  // namespace
}  // namespace korvel::backup::testing
