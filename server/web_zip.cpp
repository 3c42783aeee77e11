/*
 * Builds a ZIP archive as byte strings that the caller sends in order: folder() or begin_file(),
 * then add() for each piece of content (which the caller sends itself), then end_file(), and last
 * finish(). written_ counts every byte the archive holds so far, so each entry's offset and the
 * central directory's start are known without seeking back. A file's CRC and size are settled only
 * after its content, in the data descriptor, and again in the central directory that finish()
 * builds from entries_.
 */
#include "web_zip.h"

#include <zlib.h>

#include <ctime>

namespace korvel::server {
namespace {

constexpr uint16_t kVersion = 45;           // ZIP64
constexpr uint16_t kUtf8 = 1 << 11;         // names are UTF-8
constexpr uint16_t kDescriptor = 1 << 3;    // sizes and CRC follow the content
constexpr uint32_t kUnknown32 = 0xFFFFFFFF;  // "see the ZIP64 field"

// Little-endian writers: put16 emits the low byte first and the wider ones build on it, so 0x1234
// becomes the bytes 0x34, 0x12.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v & 0xFFFFFFFF));
  put32(out, static_cast<uint32_t>(v >> 32));
}

}  // namespace

uint32_t dos_time_of(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900, so below 80 means before 1980, which DOS time cannot hold. The value
  // is month 1 at bit 21 and day 1 at bit 16, with a year offset of 0.
  if (tm.tm_year < 80) return (1 << 21) | (1 << 16);  // 1980-01-01, the earliest there is
  // The date fills the high half (years since 1980, month 1–12, day) and the time the low half,
  // with seconds halved: 10:20:30 packs as (10<<11)|(20<<5)|15.
  uint32_t date = static_cast<uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  uint32_t time = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return (date << 16) | time;
}

std::string ZipWriter::local_header(const Entry& entry, uint16_t flags) {
  std::string out;
  put32(out, 0x04034b50);
  put16(out, kVersion);
  put16(out, flags);
  put16(out, 0);  // stored
  put32(out, dos_time_);
  put32(out, 0);  // CRC: in the descriptor (files) or none (folders)
  // Files leave both 32-bit sizes at the marker and carry a 20-byte extra field (4 bytes of tag
  // and length plus two zero 64-bit sizes). Folders have zero sizes and no extra field.
  put32(out, entry.is_folder ? 0 : kUnknown32);
  put32(out, entry.is_folder ? 0 : kUnknown32);
  put16(out, static_cast<uint16_t>(entry.name.size()));
  put16(out, entry.is_folder ? 0 : 20);
  out += entry.name;
  if (!entry.is_folder) {
    put16(out, 0x0001);  // ZIP64 sizes, known only later
    put16(out, 16);
    put64(out, 0);
    put64(out, 0);
  }
  return out;
}

std::string ZipWriter::begin_file(std::string_view name) {
  // crc32(0, nullptr, 0) gives the starting CRC. The offset is written_ before the header is
  // counted, which is where the header begins.
  current_ = Entry{std::string(name), static_cast<uint32_t>(crc32(0, nullptr, 0)), 0, written_, false};
  std::string out = local_header(current_, kUtf8 | kDescriptor);
  written_ += out.size();
  return out;
}

void ZipWriter::add(std::string_view bytes) {
  // zlib's crc32 takes at most 4 GiB at a time.
  while (!bytes.empty()) {
    // Pieces of 1 GiB keep each length within zlib's uInt. written_ still advances here because
    // the caller sends these bytes itself.
    auto piece = bytes.substr(0, 1u << 30);
    current_.crc = static_cast<uint32_t>(
        crc32(current_.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
    bytes.remove_prefix(piece.size());
    current_.size += piece.size();
    written_ += piece.size();
  }
}

std::string ZipWriter::end_file() {
  std::string out;
  put32(out, 0x08074b50);
  put32(out, current_.crc);
  put64(out, current_.size);
  put64(out, current_.size);
  written_ += out.size();
  // The finished entry is kept for the central directory and current_ is reset. An end_file with
  // no begin_file before it would record an empty entry.
  entries_.push_back(std::move(current_));
  current_ = Entry{};
  return out;
}

std::string ZipWriter::folder(std::string_view name) {
  Entry entry{std::string(name), 0, 0, written_, true};
  std::string out = local_header(entry, kUtf8);
  written_ += out.size();
  entries_.push_back(std::move(entry));
  return out;
}

std::string ZipWriter::finish() {
  std::string out;
  // The directory begins where the last entry ended. Each record's 28-byte ZIP64 extra field (tag,
  // length 24, both sizes, offset) holds the real values behind the markers, and the Unix mode
  // goes in the high 16 bits of the external attributes.
  const uint64_t directory_start = written_;
  for (const Entry& e : entries_) {
    put32(out, 0x02014b50);
    put16(out, (3 << 8) | kVersion);  // made on Unix
    put16(out, kVersion);
    put16(out, e.is_folder ? kUtf8 : kUtf8 | kDescriptor);
    put16(out, 0);
    put32(out, dos_time_);
    put32(out, e.crc);
    put32(out, kUnknown32);
    put32(out, kUnknown32);
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, 28);
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, e.is_folder ? (040755u << 16) | 0x10 : 0100644u << 16);
    put32(out, kUnknown32);
    out += e.name;
    put16(out, 0x0001);
    put16(out, 24);
    put64(out, e.size);
    put64(out, e.size);
    put64(out, e.offset);
  }
  // The ZIP64 end record is 56 bytes, and its size field of 44 leaves out the first 12. The
  // locator points at end64, where that record begins, and the classic end record is filled with
  // markers so that readers turn to the ZIP64 records.
  const uint64_t directory_size = out.size();
  const uint64_t end64 = directory_start + directory_size;
  put32(out, 0x06064b50);  // ZIP64 end of central directory
  put64(out, 44);
  put16(out, (3 << 8) | kVersion);
  put16(out, kVersion);
  put32(out, 0);
  put32(out, 0);
  put64(out, entries_.size());
  put64(out, entries_.size());
  put64(out, directory_size);
  put64(out, directory_start);
  put32(out, 0x07064b50);  // its locator
  put32(out, 0);
  put64(out, end64);
  put32(out, 1);
  put32(out, 0x06054b50);  // end of central directory, pointing at the ZIP64 records
  put16(out, 0xFFFF);
  put16(out, 0xFFFF);
  put16(out, 0xFFFF);
  put16(out, 0xFFFF);
  put32(out, kUnknown32);
  put32(out, kUnknown32);
  put16(out, 0);
  written_ += out.size();
  return out;
}

}  // namespace korvel::server
