#include <system_error>
#include <vector>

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

}  // namespace

SeenMap scan_source(const fs::path& root, const std::optional<fs::path>& sync_folder) {
  // Gathered as they come and sorted once at the end: a tree node per file
  // would cost an allocation each.
  std::vector<std::pair<std::string, SeenFile>> seen;
  struct Pending {
    std::string dir;
    std::string rel;    // "" for the root
    bool exact = true;  // `rel` spells the folder's real path below the root
  };
  // The sync folder as a path string built the way the scan builds them.
  std::string skip = sync_folder ? sync_folder->native() : std::string();
  while (skip.size() > 1 && skip.back() == '/') skip.pop_back();
  std::vector<Pending> folders{{root.native(), {}, true}};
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
      if (!skip.empty() && local == skip) return;
      const bool valid = text::is_valid_utf8(name);
      std::string rel = current.rel;
      if (!rel.empty()) rel += '/';
      if (valid)
        rel += name;
      else
        rel += text::utf8_lossy(name);
      const bool exact = current.exact && valid;
      if (info->kind == Kind::Folder) {
        folders.push_back({std::move(local), std::move(rel), exact});
      } else {
        // Most paths are spelled exactly by `rel`: only the others keep
        // their own, which saves a copy of every path of a large source.
        seen.emplace_back(std::move(rel), SeenFile{info->size, info->mtime, exact ? std::string() : std::move(local)});
      }
    });
  }
  return SeenMap(std::move(seen));
}

fs::path local_path_of(const fs::path& root, const std::string& rel, const SeenFile& file) {
  if (!file.local.empty()) return file.local;
  std::string path = root.native();
  if (path.empty() || path.back() != '/') path += '/';
  path += rel;
  return path;
}

}  // namespace korvel::backup
