#include <system_error>
#include <vector>

#include "backup/run_parts.h"
#include "common/text.h"
#include "engine/engine.h"
#include "platform/file_info.h"

namespace korvel::backup {
namespace {

namespace fs = std::filesystem;

bool skipped_name(const std::string& name) {
  return engine::is_ignored_name(name) || name == "$RECYCLE.BIN" || name == "System Volume Information" ||
         name == ".korvel";
}

}  // namespace

SeenMap scan_source(const fs::path& root, const std::optional<fs::path>& sync_folder) {
  SeenMap seen;
  struct Pending {
    fs::path dir;
    std::string rel;  // "" for the root
  };
  std::vector<Pending> folders{{root, {}}};
  while (!folders.empty()) {
    Pending current = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current.dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      const std::string name = path.filename().native();
      if (skipped_name(name) || (sync_folder && path == *sync_folder)) continue;
      std::error_code kind_ec;
      if (it->is_symlink(kind_ec) || kind_ec) continue;
      auto info = platform::lstat_info(path);
      if (!info) continue;
      std::string rel = current.rel.empty() ? text::utf8_lossy(name) : current.rel + "/" + text::utf8_lossy(name);
      if (info->kind == platform::FileInfo::Kind::Folder) {
        folders.push_back({path, std::move(rel)});
      } else if (info->kind == platform::FileInfo::Kind::File) {
        seen.emplace(std::move(rel), SeenFile{info->size, info->mtime, path});
      }
    }
  }
  return seen;
}

}  // namespace korvel::backup
