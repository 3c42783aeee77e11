// A ZIP archive written as it goes, for «Скачать папкой»: entries are stored
// (not compressed), each file's CRC-32 and size follow its content in a data
// descriptor, and ZIP64 records are always used, so neither the sizes nor
// the count need to be known in advance and files past 4 GiB fit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::server {

class ZipWriter {
 public:
  // `dos_time`: the MS-DOS date (high 16 bits) and time (low 16 bits) every
  // entry gets.
  explicit ZipWriter(uint32_t dos_time) : dos_time_(dos_time) {}

  // The bytes that start a file entry named `name` (UTF-8, "/" between folders).
  std::string begin_file(std::string_view name);
  // Counts a piece of the current file's content, which the caller sends as it is.
  void add(std::string_view bytes);
  // The bytes that end the current file.
  std::string end_file();
  // A whole folder entry; `name` ends with "/".
  std::string folder(std::string_view name);
  // The central directory and the end records.
  std::string finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    bool is_folder = false;
  };
  std::string local_header(const Entry& entry, uint16_t flags);

  uint32_t dos_time_;
  uint64_t written_ = 0;
  std::vector<Entry> entries_;
  Entry current_;
};

// The MS-DOS date and time of a Unix time, in UTC.
uint32_t dos_time_of(int64_t unix_seconds);

}  // namespace korvel::server
