#include "engine/local_fs.h"

#include <chrono>
#include <system_error>

namespace korvel::engine {

namespace fs = std::filesystem;

int64_t unix_nanoseconds(fs::file_time_type time) {
  auto sys = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

namespace {

// Metadata of `path` with the kind already known not to be a link.
std::optional<LocalItem> read_item(const fs::path& path, bool is_folder, std::error_code& ec) {
  LocalItem item;
  item.is_folder = is_folder;
  if (!is_folder) {
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    item.size = static_cast<int64_t>(size);
  }
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  item.mtime = unix_nanoseconds(time);
  return item;
}

}  // namespace

std::optional<LocalItem> stat_item(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(status) && !fs::is_directory(status)) return std::nullopt;
  return read_item(path, fs::is_directory(status), ec);
}

EngineResult<LocalItem> local_stat(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) return EngineError::local(ec.message());
  if (!fs::is_regular_file(status)) {
    return EngineError::local(std::make_error_code(fs::is_directory(status) ? std::errc::is_a_directory
                                                                            : std::errc::no_such_file_or_directory)
                                  .message());
  }
  auto item = read_item(path, false, ec);
  if (!item) return EngineError::local(ec.message());
  return *item;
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
