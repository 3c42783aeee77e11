#include <system_error>
#include <vector>

#include "common/product.h"
#include "common/text.h"
#include "engine/engine.h"
#include "engine/local_fs.h"
#include "engine/local_scan.h"
#include "platform/file_info.h"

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

std::error_code scan_folder(const fs::path& root, AccessMode mode, const std::string& rel, bool deep,
                            std::vector<std::pair<std::string, LocalItem>>& items, std::set<std::string>* unreadable) {
  auto note_unreadable = [&](const std::string& path) {
    if (unreadable) unreadable->insert(path);
  };
  struct Pending {
    fs::path dir;
    std::string rel;  // "" for the root
  };
  std::vector<Pending> folders{{rel.empty() ? root : root / rel, rel}};
  std::error_code first;
  bool listing_first = true;
  while (!folders.empty()) {
    Pending current = std::move(folders.back());
    folders.pop_back();
    // A folder that cannot be listed (denied, or an error half-way) is not
    // an empty folder: what it holds is unknown, never gone.
    const std::error_code listed =
        platform::list_folder(current.dir, [&](std::string_view name, const std::optional<platform::FileInfo>& info) {
          if (current.rel.empty() && skipped_at_top(name, mode)) return;
          // A name that is not UTF-8 cannot be a server name; the item is
          // left alone rather than synced under some other name.
          if (is_ignored_name(name) || !text::is_valid_utf8(name)) return;
          std::string path = current.rel.empty() ? std::string(name) : current.rel + "/" + std::string(name);
          if (!info) {
            note_unreadable(path);
            return;
          }
          // Pipes, sockets and devices are not files to sync (reading a
          // pipe would block the pass), and links are not followed, so only
          // files and folders come back.
          using Kind = platform::FileInfo::Kind;
          if (info->kind != Kind::File && info->kind != Kind::Folder) return;
          const bool is_folder = info->kind == Kind::Folder;
          if (is_folder && deep) folders.push_back({current.dir / std::string(name), path});
          items.emplace_back(std::move(path), LocalItem{is_folder ? 0 : info->size, info->mtime, is_folder});
        });
    if (listed) note_unreadable(current.rel);
    if (listing_first) first = listed;
    listing_first = false;
  }
  return first;
}

bool is_scanned_path(std::string_view rel, AccessMode mode) {
  bool top = true;
  for (;;) {
    const size_t slash = rel.find('/');
    const std::string_view name = rel.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if ((top && skipped_at_top(name, mode)) || is_ignored_name(name) || !text::is_valid_utf8(name)) return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
    top = false;
  }
}

LocalMap scan_local(const fs::path& root, AccessMode mode, std::set<std::string>* unreadable) {
  std::vector<std::pair<std::string, LocalItem>> items;
  scan_folder(root, mode, {}, true, items, unreadable);
  return LocalMap(std::move(items));
}

bool is_unknown(const std::set<std::string>& unreadable, std::string_view rel) {
  if (unreadable.empty()) return false;
  // The root ("") holds everything.
  if (unreadable.count(std::string())) return true;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (unreadable.count(std::string(rel.substr(0, slash)))) return true;
  }
  return unreadable.count(std::string(rel)) != 0;
}

}  // namespace korvel::engine
