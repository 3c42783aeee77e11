/*
 * Tests is_file_busy against locks taken through a second open file of the same file in this
 * process. Record locks, open-file-description locks and flock locks count as busy, and a file
 * that is merely open does not. The file must be free again once the holder closes it. The probe
 * must leave no lock behind, and a missing file is not busy.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include "platform/linux/fd_linux.h"
#include "platform/test_support.h"

namespace korvel::platform {
namespace {

// Locks taken through another open file of the same file. Record locks of
// this process conflict with the probe's open-file-description lock, and
// flock locks belong to the open file, so one process can stand in for the
// "other program".
struct LockCase {
  const char* name;
  int open_flags;
  std::function<int(int fd)> take_lock;
  bool busy;
};

// Fills a struct flock for fcntl; a length of 0 covers from start to the end of the file.
int record_lock(int fd, int command, short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, command, &lock);
}

TEST(FileBusy, CountsConflictingLocksOfOtherOpenFiles) {
  // Even a write lock on bytes 2 to 4 alone must count as busy, since it conflicts with an
  // exclusive lock over the whole file.
  const LockCase cases[] = {
      {"merely open", O_RDWR, [](int) { return 0; }, false},
      {"posix read lock", O_RDONLY, [](int fd) { return record_lock(fd, F_SETLK, F_RDLCK, 0, 0); }, true},
      {"posix write lock on a range", O_RDWR, [](int fd) { return record_lock(fd, F_SETLK, F_WRLCK, 2, 3); }, true},
      {"ofd write lock", O_RDWR, [](int fd) { return record_lock(fd, F_OFD_SETLK, F_WRLCK, 0, 0); }, true},
      {"ofd read lock", O_RDONLY, [](int fd) { return record_lock(fd, F_OFD_SETLK, F_RDLCK, 0, 1); }, true},
      {"flock shared", O_RDONLY, [](int fd) { return ::flock(fd, LOCK_SH); }, true},
      {"flock exclusive", O_RDWR, [](int fd) { return ::flock(fd, LOCK_EX); }, true},
  };
  testing::TempDir dir;
  const auto file = dir.path() / "base.1cd";
  testing::write_file(file, "0123456789");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The holder lives only in this inner scope; closing it releases its locks before the check
      // that follows.
      UniqueFd holder(::open(file.c_str(), c.open_flags | O_CLOEXEC));
      ASSERT_TRUE(holder.valid());
      ASSERT_EQ(c.take_lock(holder.get()), 0);
      EXPECT_EQ(is_file_busy(file), c.busy);
    }
    EXPECT_FALSE(is_file_busy(file)) << "free again once the holder closed it";
  }
}

// After a probe, another open file must still get both an exclusive flock and an OFD write lock at
// once. LOCK_NB and F_OFD_SETLK fail instead of waiting if a lock were left.
TEST(FileBusy, TheProbeLeavesNoLockBehind) {
  testing::TempDir dir;
  const auto file = dir.path() / "f";
  testing::write_file(file, "x");
  EXPECT_FALSE(is_file_busy(file));
  UniqueFd other(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(record_lock(other.get(), F_OFD_SETLK, F_WRLCK, 0, 0), 0);
}

TEST(FileBusy, AMissingFileIsNotBusy) {
  testing::TempDir dir;
  EXPECT_FALSE(is_file_busy(dir.path() / "absent"));
}

}  // namespace
}  // namespace korvel::platform
