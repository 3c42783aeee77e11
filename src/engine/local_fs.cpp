#include "engine/local_fs.h"

#include "platform/file_info.h"

#include <system_error>

namespace korvel::engine {

namespace fs = std::filesystem;

namespace {

using platform::FileInfo;

LocalItem item_of(const FileInfo& info) {
  LocalItem item;
  item.is_folder = info.kind == FileInfo::Kind::Folder;
  item.size = item.is_folder ? 0 : info.size;
  item.mtime = info.mtime;
  return item;
}

}  // namespace

std::optional<LocalItem> stat_item(const fs::path& path) {
  auto info = platform::lstat_info(path);
  if (!info || (info->kind != FileInfo::Kind::File && info->kind != FileInfo::Kind::Folder)) return std::nullopt;
  return item_of(*info);
}

EngineResult<LocalItem> local_stat(const fs::path& path) {
  auto info = platform::lstat_info(path);
  if (!info) return EngineError::local(std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (info->kind != FileInfo::Kind::File) {
    return EngineError::local(std::make_error_code(info->kind == FileInfo::Kind::Folder
                                                       ? std::errc::is_a_directory
                                                       : std::errc::no_such_file_or_directory)
                                  .message());
  }
  return item_of(*info);
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t code;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace korvel::engine
