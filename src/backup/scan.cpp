#include <algorithm>
#include <system_error>
#include <vector>

#include "backup/backup.h"
#include "backup/run_parts.h"
#include "common/text.h"
#include "engine/engine.h"
#include "platform/file_info.h"

namespace korvel::backup {
namespace {

namespace fs = std::filesystem;

bool skipped_name(std::string_view name) {
  return engine::is_ignored_name(name) || name == "$RECYCLE.BIN" || name == "System Volume Information" ||
         name == ".korvel";
}

// A folder as a path string built the way the scan builds them.
std::string scan_spelling(const fs::path& folder) {
  std::string spelled = folder.native();
  while (spelled.size() > 1 && spelled.back() == '/') spelled.pop_back();
  return spelled;
}

}  // namespace

ScanResult scan_source(const fs::path& root, const std::vector<fs::path>& skipped_folders) {
  // Gathered as they come and sorted once at the end: a tree node per file
  // would cost an allocation each.
  std::vector<std::pair<std::string, SeenFile>> seen;
  struct Pending {
    std::string dir;
    std::string rel;    // as on the drive; "" for the root
    std::string disk;   // the disk's own bytes below the root; "" for the root
    bool exact = true;  // `rel` spells `disk`
  };
  std::vector<std::string> skip;
  for (const fs::path& folder : skipped_folders) skip.push_back(scan_spelling(folder));
  std::vector<Pending> folders{{root.native(), {}, {}, true}};
  std::size_t walked = 0;
  while (!folders.empty()) {
    const Pending current = std::move(folders.back());
    folders.pop_back();
    // A folder that cannot be listed is skipped; its files keep their rows
    // and are marked gone only if the folder stays away.
    (void)platform::list_folder(current.dir, [&](std::string_view name, const std::optional<platform::FileInfo>& info) {
      if (!info || skipped_name(name)) return;
      using Kind = platform::FileInfo::Kind;
      if (info->kind != Kind::File && info->kind != Kind::Folder) return;
      std::string local = current.dir;
      if (local.empty() || local.back() != '/') local += '/';
      local += name;
      if (std::find(skip.begin(), skip.end(), local) != skip.end()) return;
      const bool valid = text::is_valid_utf8(name);
      std::string rel = current.rel;
      if (!rel.empty()) rel += '/';
      if (valid)
        rel += name;
      else
        rel += drive_name(name);
      const bool exact = current.exact && valid;
      // Only paths that `rel` does not spell keep their own bytes: that
      // saves a copy of every path of a large source.
      std::string disk;
      if (!exact) {
        disk = current.disk.empty() ? current.rel : current.disk;
        if (!disk.empty()) disk += '/';
        disk += name;
      }
      if (info->kind == Kind::Folder) {
        folders.push_back({std::move(local), std::move(rel), std::move(disk), exact});
        ++walked;
      } else {
        seen.emplace_back(std::move(rel), SeenFile{info->size, info->mtime, std::move(disk)});
      }
    });
  }

  // A name that is not UTF-8 is written so that it can match no other such
  // name, but a UTF-8 name may spell it literally ("a%FFb" beside the bytes
  // "a\xFFb"). The file whose name is its own keeps the path; the other is
  // reported, never dropped in silence.
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
    if (int order = a.first.compare(b.first); order != 0) return order < 0;
    return a.second.disk.empty() && !b.second.disk.empty();
  });
  ScanResult result;
  result.folders = walked;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (kept > 0 && seen[kept - 1].first == seen[i].first) {
      result.clashes.push_back(std::move(seen[i].first));
      continue;
    }
    if (kept != i) seen[kept] = std::move(seen[i]);
    ++kept;
  }
  seen.erase(seen.begin() + static_cast<std::ptrdiff_t>(kept), seen.end());
  result.files = SeenMap(std::move(seen));
  return result;
}

const std::string& disk_path_of(const std::string& rel, const SeenFile& file) {
  return file.disk.empty() ? rel : file.disk;
}

}  // namespace korvel::backup
