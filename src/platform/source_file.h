// Reading a file that other programs may be using, for the computer backup.
//
// Windows refuses to open a file for shared reading while another program
// has it open for writing; Linux has no such sharing modes, so "busy" is
// worked out here instead. A file is busy when another open file holds a
// lock on it (a POSIX or open-file-description record lock, or a flock lock;
// see file_lock.h), or when another process of this user has it open for
// writing (OpenWriters). A file this process has open itself is never
// opened again: the close of any descriptor of a file drops every POSIX
// record lock the process holds on it, SQLite's on its own databases
// included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "platform/file_info.h"

namespace korvel::platform {

// The regular files that other processes of this user hold open for writing
// (O_WRONLY or O_RDWR), gathered in one pass over /proc/*/fdinfo. It is a
// picture of one moment: gather it once per backup run, not once per file.
// The regular files this process itself has open (from /proc/self/fd) are
// gathered apart, at the same moment.
class OpenWriters {
 public:
  OpenWriters() = default;
  static OpenWriters gather();

  // How many files other processes hold open for writing.
  std::size_t size() const { return files_.size(); }

 private:
  friend class SourceFile;
  std::set<std::pair<uint64_t, uint64_t>> files_;  // (device, inode) of others' writers
  std::set<std::pair<uint64_t, uint64_t>> own_;    // (device, inode) of this process's files
};

// A source's own folder, opened once per run: its path was resolved when
// the source was chosen, and what lies below it is reached from this
// descriptor, never by its full path again. Closed when it goes.
class SourceFolder {
 public:
  // The system's message when `path` cannot be opened as a folder.
  static Result<SourceFolder> open(const std::filesystem::path& path);

  ~SourceFolder();
  SourceFolder(SourceFolder&& other) noexcept;
  SourceFolder& operator=(SourceFolder&& other) noexcept;
  SourceFolder(const SourceFolder&) = delete;
  SourceFolder& operator=(const SourceFolder&) = delete;

 private:
  friend class SourceFile;
  explicit SourceFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct SourceFileError {
  enum class Kind { Busy, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // Failed: the system's message; Busy: empty
};

// A regular file opened read-only, with its size and time as they were at
// the moment it was opened. Closed when it goes.
class SourceFile {
 public:
  // Opens the file at `relative` (components joined with "/", in the disk's
  // bytes) below `folder`, one component at a time, following no symbolic
  // link: neither a folder on the way nor the file itself. Busy when the
  // file appears in `writers`, is one this process had open when `writers`
  // was gathered (it is then not opened at all), or is locked by another
  // open file; Failed with the system's message when it cannot be opened or
  // is not a regular file.
  static Result<SourceFile, SourceFileError> open(const SourceFolder& folder, std::string_view relative,
                                                  const OpenWriters& writers);

  ~SourceFile();
  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // Size and modification time read from the open file when it was opened.
  const FileInfo& info() const { return info_; }

  // Reads up to `size` bytes at the current position; 0 at the end.
  Result<std::size_t> read(char* buffer, std::size_t size);

  // Size and modification time of the open file now; nothing when they
  // cannot be read.
  std::optional<FileInfo> current() const;

 private:
  SourceFile(int fd, FileInfo info) : fd_(fd), info_(info) {}
  int fd_ = -1;
  FileInfo info_;
};

// The canonical form of `path` as realpath(3) gives it: absolute, with every
// symbolic link, "." and ".." resolved; the system's message when some part
// does not exist or cannot be read.
Result<std::filesystem::path> real_path(const std::filesystem::path& path);

}  // namespace korvel::platform
