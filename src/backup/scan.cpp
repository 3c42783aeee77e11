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
  SeenMap seen;
  struct Pending {
    std::string dir;
    std::string rel;  // "" for the root
  };
  // The sync folder as a path string built the way the scan builds them.
  std::string skip = sync_folder ? sync_folder->native() : std::string();
  while (skip.size() > 1 && skip.back() == '/') skip.pop_back();
  std::vector<Pending> folders{{root.native(), {}}};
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
      std::string rel = current.rel.empty() ? text::utf8_lossy(name) : current.rel + "/" + text::utf8_lossy(name);
      if (info->kind == Kind::Folder) {
        folders.push_back({std::move(local), std::move(rel)});
      } else {
        seen.emplace(std::move(rel), SeenFile{info->size, info->mtime, std::move(local)});
      }
    });
  }
  return seen;
}

}  // namespace korvel::backup
