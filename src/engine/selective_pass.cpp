// The pass's side of folders left out of this computer: their local copies
// leave without being taken for deletions, and nothing below them is synced.
#include <algorithm>
#include <system_error>

#include "engine/decide.h"
#include "engine/local_fs.h"
#include "engine/operations.h"
#include "engine/selective.h"

namespace korvel::engine {

namespace fs = std::filesystem;

namespace {

constexpr char kLeftOutText[] =
    "папка снята в «Выбрать папки», поэтому то, что в ней лежит на этом компьютере, не отправляется на диск. "
    "Перенесите это в другую папку или снова отметьте папку в «Выбрать папки»";

// Whether the file at `e.path` holds what was last synced there, or what the
// drive holds there now: either way the drive keeps that content.
bool holds_synced_content(const PassContext& ctx, const PassMaps& maps, const store::Entry& e) {
  auto digest = file_sha256(local_path(ctx, e.path));
  if (!digest) return false;
  if (e.sha256 && *digest == *e.sha256) return true;
  auto remote = maps.remote.find(e.path);
  return remote != maps.remote.end() && remote->second.sha256 && *remote->second.sha256 == *digest;
}

class Remover {
 public:
  Remover(PassContext& ctx, PassMaps& maps) : ctx_(ctx), maps_(maps) {}

  // The record goes once its file is gone: a kill in between leaves a record
  // without a file, which the next pass drops the same way.
  void file(const store::Entry& e) {
    if (is_unknown(maps_.unreadable, e.path)) return;
    auto local = maps_.local.find(e.path);
    if (local != maps_.local.end()) {
      // Changed here since it was synced, or being written: it stays, and the
      // folder it is in is explained.
      if (local->second.is_folder || !same_as_entry(local->second, e)) return;
      if (!holds_synced_content(ctx_, maps_, e)) return;
      if (ctx_.before_change) ctx_.before_change(e.path);
      // Looked at again just before it goes: an edit since the hash keeps it.
      const std::optional<LocalItem> now = stat_item(local_path(ctx_, e.path));
      if (!now || now->is_folder || !same_as_entry(*now, e)) return;
      std::error_code ec;
      fs::remove(local_path(ctx_, e.path), ec);
      if (ec) {
        note_problem(ctx_, e.path, EngineError::local(ec.message()));
        return;
      }
      maps_.local.erase(e.path);
    }
    forget(e.path);
  }

  // A recorded folder goes once nothing is left in it.
  void folder(const store::Entry& e) {
    if (is_unknown(maps_.unreadable, e.path)) return;
    const fs::path path = local_path(ctx_, e.path);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() != fs::file_type::not_found) {
      if (ec || !fs::is_directory(status) || !no_link_above(ctx_, e.path)) return;
      // Removes only an empty folder.
      fs::remove(path, ec);
      if (ec) return;
      maps_.local.erase(e.path);
    }
    forget(e.path);
  }

 private:
  void forget(const std::string& path) {
    ctx_.db.delete_entry(path);
    maps_.entries.erase(path);
    maps_.edited = true;
  }

  PassContext& ctx_;
  PassMaps& maps_;
};

// Records at or below a left-out folder, and records elsewhere whose node
// the drive now keeps below one (moved there by another device): the local
// copies of both leave this computer.
void take_local_copies_away(PassContext& ctx, PassMaps& maps) {
  std::vector<int64_t> ids_left_out;
  for (const auto& [path, node] : maps.remote) {
    if (is_left_out(maps.left_out, path)) ids_left_out.push_back(node.id);
  }
  std::sort(ids_left_out.begin(), ids_left_out.end());
  std::vector<store::Entry> files;
  std::vector<store::Entry> folders;
  for (const auto& [path, e] : maps.entries) {
    const bool moved_there = !e.missing && std::binary_search(ids_left_out.begin(), ids_left_out.end(), e.node_id);
    if (!moved_there && !is_left_out(maps.left_out, path)) continue;
    (e.kind == "folder" ? folders : files).push_back(e);
  }
  Remover remover(ctx, maps);
  for (const store::Entry& e : files) remover.file(e);
  std::stable_sort(folders.begin(), folders.end(),
                   [](const store::Entry& a, const store::Entry& b) { return depth_of(a.path) > depth_of(b.path); });
  for (const store::Entry& e : folders) remover.folder(e);
}

}  // namespace

bool is_at_or_below(std::string_view path, std::string_view folder) {
  if (path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

bool is_left_out(const std::vector<std::string>& folders, std::string_view path) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return is_at_or_below(path, folder); });
}

std::vector<std::string> read_left_out_folders(PassContext& ctx) {
  const bool company = &ctx.db == &ctx.shared.company();
  std::vector<std::string> here;
  for (const std::string& displayed : left_out_folders(ctx.shared.personal())) {
    RoutedPath routed = route_path(displayed);
    if (routed.company == company) here.push_back(std::move(routed.relative));
  }
  return here;
}

void leave_out_folders(PassContext& ctx, PassMaps& maps, std::vector<std::string> left_out) {
  maps.left_out = std::move(left_out);
  if (maps.left_out.empty()) return;
  take_local_copies_away(ctx, maps);
  maps.edited |= drop_left_out(maps.left_out, maps.remote);
  maps.edited |= drop_left_out(maps.left_out, maps.entries);
  drop_left_out(maps.left_out, maps.local);
  // What stays is the user's (changed here, or made here under the folder's
  // name later): said once per folder, never merged into the drive.
  for (const std::string& rel : maps.left_out) {
    std::error_code ec;
    if (fs::symlink_status(local_path(ctx, rel), ec).type() != fs::file_type::not_found)
      note_problem(ctx, rel, EngineError::local(kLeftOutText));
  }
}

}  // namespace korvel::engine
