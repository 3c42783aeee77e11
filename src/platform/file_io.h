// Whole-file reading and writing for transfers that stream through their own
// buffers (the Safe encrypts while it reads and decrypts while it writes).
// Errors are the system's own texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"

namespace korvel::platform {

// What moves when a file's content is written: its size, its modification
// time and its change time (which also moves when a writer puts the old
// modification time back).
struct ContentStamp {
  uint64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970-01-01 00:00 UTC
  int64_t ctime = 0;
  bool operator==(const ContentStamp&) const = default;
};

// A regular file opened for sequential reading; closed when dropped.
class ReadFile {
 public:
  // Fails with the system's text; a folder fails as "Is a directory", any
  // other item that is not a regular file (a FIFO, a device) as "Invalid
  // argument", without waiting for it.
  static Result<std::unique_ptr<ReadFile>> open(const std::filesystem::path& path);
  ~ReadFile();
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  // Size and times of the open file now.
  Result<ContentStamp> stamp() const;
  // Fills `into` completely; a file that ends first fails with
  // "Файл стал короче во время отправки".
  Result<void> read_exactly(std::span<uint8_t> into);

 private:
  explicit ReadFile(int fd) : fd_(fd) {}
  int fd_;
};

// A new file created exclusively in `folder` under a name of its own
// (".{base}.{unique}.korvel-part"), so no other download and no user's file
// is ever opened or replaced by it. Dropped before `commit`, it is closed and
// removed.
class PartFile {
 public:
  static Result<std::unique_ptr<PartFile>> create(const std::filesystem::path& folder, const std::string& base);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  Result<void> write(std::span<const uint8_t> bytes);
  // Forces the data to disk and closes the file.
  Result<void> sync_and_close();

  enum class Moved { Done, TargetExists };
  // Moves the closed file to `target` without ever replacing what is there:
  // TargetExists when the name is taken, leaving both files as they were.
  // Once Done the file is no longer removed when dropped.
  Result<Moved> commit(const std::filesystem::path& target);

 private:
  PartFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
  bool committed_ = false;
};

// Forces the data of the closed file at `path` to the disk, so that a power
// cut after it is given its final name cannot leave that name empty.
Result<void> flush_to_disk(const std::filesystem::path& path);

}  // namespace korvel::platform
