// Restoring a source's copy from the drive into a folder of the computer.
// Every file goes through a part file of its own in its target folder and
// takes its name only when complete and on the disk, never by replacing what
// is there: a taken name gets the next free «(n)», unless the file there
// already holds the same bytes, which is how a restore started again after
// an interruption recognises what it wrote before.
#include <algorithm>
#include <system_error>

#include "backup/backup.h"
#include "common/sha256.h"
#include "common/text.h"
#include "engine/engine.h"
#include "platform/file_info.h"
#include "platform/file_io.h"

namespace korvel::backup {
namespace fs = std::filesystem;

namespace {

// One file of the copy: its path inside the source (stored names, "/"
// joined), the same path as local bytes, its node and size.
struct CopyFile {
  std::string shown;
  std::vector<std::string> parts;  // local name bytes per component
  int64_t node_id = 0;
  int64_t size = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A drive name may not become a path of its own here: nothing that could
// leave the chosen folder or hide in the file system's own entries.
bool usable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Walks the drive folder depth first; a folder that cannot be listed ends
// the walk with its error, since a restore that silently left out a whole
// folder would report success it did not have.
api::ApiResult<void> collect(const api::ApiClient& client, int64_t folder_id, const std::string& shown,
                             const std::vector<std::string>& parts, std::vector<CopyFile>& files, int depth) {
  if (depth > 256) return {};
  auto listing = client.list_folder(folder_id);
  if (!listing) return fail(std::move(listing).error());
  for (const api::FolderItem& item : listing->items) {
    std::vector<std::string> item_parts = parts;
    item_parts.push_back(stored_name_bytes(item.name));
    const std::string item_shown = shown.empty() ? item.name : shown + "/" + item.name;
    if (item.kind == "folder") {
      auto nested = collect(client, item.id, item_shown, item_parts, files, depth + 1);
      if (!nested) return nested;
    } else {
      files.push_back(CopyFile{item_shown, std::move(item_parts), item.id, item.size});
    }
  }
  return {};
}

// Creates the folders of `parts` (all but the last) below `root` one by one;
// something that is not a folder on the way is the file's failure.
Result<fs::path> make_parents(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path folder = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder /= parts[i];
    auto info = platform::lstat_info(folder);
    if (info && info->kind == platform::FileInfo::Kind::Folder) continue;
    if (info) return TextError{"на месте папки «" + text::utf8_lossy(parts[i]) + "» лежит файл"};
    std::error_code error;
    fs::create_directory(folder, error);
    if (error) return TextError{error.message()};
  }
  return folder;
}

// Part files another restore of this name left when it was interrupted.
void discard_leftovers(const fs::path& folder, const std::string& name) {
  const std::string head = "." + name + ".";
  const std::string tail = ".korvel-part";
  std::vector<fs::path> stale;
  (void)platform::list_folder(folder, [&](std::string_view item, const std::optional<platform::FileInfo>& info) {
    if (!info || info->kind != platform::FileInfo::Kind::File) return;
    if (item.size() > head.size() + tail.size() && item.starts_with(head) && item.ends_with(tail)) {
      stale.push_back(folder / std::string(item));
    }
  });
  std::error_code ignored;
  for (const fs::path& file : stale) fs::remove(file, ignored);
}

bool same_content(const fs::path& file, int64_t size, const std::string& digest) {
  auto info = platform::lstat_info(file);
  if (!info || info->kind != platform::FileInfo::Kind::File || info->size != size) return false;
  auto local = engine::file_sha256(file);
  return local && *local == digest;
}

enum class Placed { Written, Renamed, Present };

// Why one file was not restored; `ends_restore` when the drive cannot be
// reached or the device is signed out, which every later file would meet too.
struct FileError {
  std::string text;
  bool ends_restore = false;
};

FileError file_error(TextError error) { return FileError{std::move(error.text)}; }

// Downloads one file into its part file and gives it the first name that is
// free, or finds it already there.
Result<Placed, FileError> restore_file(const api::ApiClient& client, const fs::path& root, const CopyFile& file,
                            const std::function<void(uint64_t sent)>& sent) {
  for (const std::string& part : file.parts) {
    if (!usable_name(part)) return FileError{"недопустимое имя"};
  }
  auto folder = make_parents(root, file.parts);
  if (!folder) return file_error(std::move(folder).error());
  const std::string& name = file.parts.back();
  discard_leftovers(*folder, name);

  auto part = platform::PartFile::create(*folder, name);
  if (!part) return file_error(std::move(part).error());
  auto hash = Sha256::start();
  if (!hash) return file_error(std::move(hash).error());
  std::optional<std::string> write_failure;
  uint64_t received = 0;
  auto fetched = client.download_to(file.node_id, std::nullopt, [&](std::string_view chunk) {
    auto written = (*part)->write(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
    if (!written) {
      write_failure = written.error().text;
      return false;
    }
    hash->update(chunk.data(), chunk.size());
    received += chunk.size();
    sent(received);
    return true;
  });
  if (write_failure) return FileError{*write_failure};
  if (!fetched) {
    const api::ApiError& error = fetched.error();
    const bool gone = error.kind == api::ApiErrorKind::Unauthorized ||
                      (error.kind == api::ApiErrorKind::Unreachable && !error.local_file);
    return FileError{error.display_text(), gone};
  }
  auto closed = (*part)->sync_and_close();
  if (!closed) return file_error(std::move(closed).error());
  const std::string digest = hash->hex();

  for (int n = 0;;) {
    const fs::path target = *folder / numbered_name(name, n);
    if (same_content(target, static_cast<int64_t>(received), digest)) return Placed::Present;
    if (platform::lstat_info(target)) {
      ++n;
      continue;
    }
    auto moved = (*part)->commit(target);
    if (!moved) return file_error(std::move(moved).error());
    if (*moved == platform::PartFile::Moved::Done) return n == 0 ? Placed::Written : Placed::Renamed;
  }
}

}  // namespace

std::string stored_name_bytes(std::string_view stored) {
  std::string bytes;
  bytes.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] == '%' && i + 2 < stored.size()) {
      const int high = hex_value(stored[i + 1]);
      const int low = hex_value(stored[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(stored[i]);
  }
  // Only a name that was not UTF-8 was stored with escapes; any other name
  // is its own bytes, "%" and all.
  if (text::is_valid_utf8(bytes)) return std::string(stored);
  return bytes;
}

std::string numbered_name(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const std::string mark = " (" + std::to_string(n) + ")";
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + mark;
  return std::string(name.substr(0, dot)) + mark + std::string(name.substr(dot));
}

std::string RestoreSummary::text() const {
  std::string out = "Восстановлено файлов: " + std::to_string(written + renamed);
  if (renamed > 0) out += ", из них под другим именем: " + std::to_string(renamed);
  if (present > 0) out += ". Уже были в папке: " + std::to_string(present);
  if (failed > 0) out += ". Не восстановлено: " + std::to_string(failed) + ". " + last_failure;
  return out;
}

Result<fs::path> restore_target(const store::BackupSource& source, const std::string& folder) {
  std::error_code error;
  fs::path chosen = fs::canonical(fs::path(folder), error);
  if (error || !fs::is_directory(chosen, error)) return TextError{"Папка для восстановления недоступна: " + folder};
  const fs::path own = fs::weakly_canonical(fs::path(source.path), error);
  if (!error && chosen == own && !fs::is_empty(chosen, error)) {
    return TextError{"Нельзя восстановить копию в саму папку «" + source.name +
                     "»: в ней есть файлы. Выберите пустую или другую папку"};
  }
  return chosen;
}

Result<RestoreSummary> restore_copy(const api::ApiClient& client, int64_t remote_id, const fs::path& folder,
                                    const std::function<void(const RestoreProgress&)>& progress) {
  std::vector<CopyFile> files;
  auto listed = collect(client, remote_id, "", {}, files, 0);
  if (!listed) return TextError{listed.error().display_text()};
  // Smaller files first, so an interrupted restore leaves the most files
  // whole and a large database file comes last.
  std::sort(files.begin(), files.end(), [](const CopyFile& a, const CopyFile& b) {
    return a.size != b.size ? a.size < b.size : a.parts < b.parts;
  });

  RestoreSummary summary;
  const int64_t count = static_cast<int64_t>(files.size());
  for (int64_t i = 0; i < count; ++i) {
    const CopyFile& file = files[static_cast<std::size_t>(i)];
    RestoreProgress step{file.shown, i + 1, count, 0, static_cast<uint64_t>(std::max<int64_t>(file.size, 0))};
    if (progress) progress(step);
    auto placed = restore_file(client, folder, file, [&](uint64_t sent) {
      step.sent = sent;
      if (progress) progress(step);
    });
    if (!placed) {
      if (placed.error().ends_restore) return TextError{placed.error().text};
      ++summary.failed;
      summary.last_failure = file.shown + ": " + placed.error().text;
      continue;
    }
    switch (*placed) {
      case Placed::Written: ++summary.written; break;
      case Placed::Renamed: ++summary.renamed; break;
      case Placed::Present: ++summary.present; break;
    }
  }
  return summary;
}

}  // namespace korvel::backup
