/*
 * Reads source files and writes new content into hidden part files that are then moved into place
 * without replacing an existing file. ReadFile opens only regular files, gives a stamp of size,
 * mtime and ctime, and reads exact byte counts. PartFile creates a uniquely named file beside its
 * target and takes write, sync_and_close and commit calls. Its destructor deletes the part file
 * unless commit succeeded.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "platform/rename.h"

namespace korvel::platform {

namespace {

TextError errno_error() { return TextError{std::strerror(errno)}; }

std::string unique_suffix() {
  // Pid plus a process-wide atomic counter, so names differ across processes and across threads of
  // one process.
  static std::atomic<uint64_t> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

Result<std::unique_ptr<ReadFile>> ReadFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a FIFO never waits for a writer; only a
  // regular file is read, with blocking reads.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno_error();
  // Owned at once, so every early return below closes fd.
  std::unique_ptr<ReadFile> file(new ReadFile(fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error();
  if (S_ISDIR(st.st_mode)) return TextError{std::strerror(EISDIR)};
  if (!S_ISREG(st.st_mode)) return TextError{std::strerror(EINVAL)};
  // Back to blocking reads once the file is known to be regular.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return errno_error();
  return file;
}

ReadFile::~ReadFile() { ::close(fd_); }

Result<ContentStamp> ReadFile::stamp() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno_error();
  auto nanoseconds = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  // Nanoseconds since the epoch, e.g. 3 s and 7 ns give 3000000007; ctime also moves on metadata
  // changes.
  return ContentStamp{static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

Result<void> ReadFile::read_exactly(std::span<uint8_t> into) {
  while (!into.empty()) {
    ssize_t got = ::read(fd_, into.data(), into.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    // End of file before the span is full means the file shrank after its size was taken.
    if (got == 0) return TextError{"Файл стал короче во время отправки"};
    into = into.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

Result<std::unique_ptr<PartFile>> PartFile::create(const std::filesystem::path& folder, const std::string& base) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // E.g. base report.pdf in process 42 on the first call gives .report.pdf.42-0.korvel-part.
    std::filesystem::path path = folder / ("." + base + "." + unique_suffix() + ".korvel-part");
    // O_EXCL refuses an existing name, and the next try takes a new counter value, up to 100
    // tries.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::unique_ptr<PartFile>(new PartFile(fd, std::move(path)));
    if (errno != EEXIST) return errno_error();
  }
  return TextError{std::strerror(EEXIST)};
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
  // Unless commit moved it, the part file is deleted, also after a failed write.
  if (!committed_) ::unlink(path_.c_str());
}

Result<void> PartFile::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    // write may take fewer bytes than given; the rest goes on the next round.
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

Result<void> flush_to_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno_error();
  const bool flushed = ::fdatasync(fd) == 0;
  // errno is saved before close, which may overwrite it.
  const int error = errno;
  ::close(fd);
  if (!flushed) return TextError{std::strerror(error)};
  return {};
}

Result<void> PartFile::sync_and_close() {
  if (::fsync(fd_) != 0) return errno_error();
  int fd = fd_;
  // fd_ is cleared before close so the destructor never closes it a second time, even when close
  // fails.
  fd_ = -1;
  if (::close(fd) != 0) return errno_error();
  return {};
}

Result<PartFile::Moved> PartFile::commit(const std::filesystem::path& target) {
  const std::error_code moved = rename_no_replace(path_, target);
  // On TargetExists committed_ stays false, so the destructor removes the part file.
  if (moved == std::errc::file_exists) return Moved::TargetExists;
  if (moved == std::errc::invalid_argument || moved == std::errc::function_not_supported) {
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing
    // name just the same.
    if (::link(path_.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) return Moved::TargetExists;
      return errno_error();
    }
    ::unlink(path_.c_str());
  } else if (moved) {
    return TextError{moved.message()};
  }
  // Keeps the destructor from unlinking path_ after the move.
  committed_ = true;
  return Moved::Done;
}

}  // namespace korvel::platform
