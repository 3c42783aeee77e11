#include <system_error>
#include <vector>

#include "common/product.h"
#include "engine/engine.h"
#include "engine/local_fs.h"

namespace korvel::engine {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool skipped_at_top(std::string_view name, AccessMode mode) {
  if (name == ".korvel") return true;
  return mode == AccessMode::Personal && (name == product::kCompanyFolder || name == "Резервные копии компьютеров");
}

}  // namespace

bool is_ignored_name(std::string_view name) {
  if (name.size() >= 2 && starts_with(name, "~$")) return true;
  if (name.size() >= 6 && starts_with(name, ".~lock")) return true;
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".tmp") return true;
  return name == "Thumbs.db" || name == ".DS_Store" || name == "desktop.ini";
}

LocalMap scan_local(const fs::path& root, AccessMode mode) {
  LocalMap items;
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
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().native();
      if (current.rel.empty() && skipped_at_top(name, mode)) continue;
      // A name that is not UTF-8 cannot be a server name; the item is left
      // alone rather than synced under some other name.
      if (is_ignored_name(name) || !is_valid_utf8(name)) continue;
      // The directory listing already knows links, so they cost no call.
      std::error_code kind_ec;
      if (entry.is_symlink(kind_ec) || kind_ec) continue;
      // One lstat gives kind, size and time. Pipes, sockets and devices are
      // not files to sync (reading a pipe would block the pass), so only
      // files and folders come back.
      auto item = stat_item(entry.path());
      if (!item) continue;
      std::string rel = current.rel.empty() ? name : current.rel + "/" + name;
      if (item->is_folder) folders.push_back({entry.path(), rel});
      items.emplace(std::move(rel), *item);
    }
  }
  return items;
}

}  // namespace korvel::engine
