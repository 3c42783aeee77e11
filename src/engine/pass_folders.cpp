// Folders: those on the server are made or recorded locally, those only on
// the disk are made on the server, and records of folders gone from the
// server are dropped (the folder itself goes to the trash when empty).
#include <algorithm>
#include <system_error>

#include "engine/local_fs.h"
#include "engine/operations.h"
#include "engine/pass.h"

namespace korvel::engine {

namespace fs = std::filesystem;

namespace {

store::Entry folder_entry(const std::string& path, int64_t id) {
  return store::Entry{path, id, std::nullopt, 0, 0, std::nullopt, "folder", false, false};
}

enum class Order { ShallowFirst, DeepestFirst };

void sort_by_depth(std::vector<std::string>& paths, Order order) {
  std::stable_sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
    return order == Order::DeepestFirst ? depth_of(a) > depth_of(b) : depth_of(a) < depth_of(b);
  });
}

}  // namespace

EngineResult<void> sync_server_folders(PassContext& ctx, PassMaps& maps) {
  std::vector<std::string> folders;
  for (const auto& [path, node] : maps.remote) {
    if (node.kind == "folder") folders.push_back(path);
  }
  sort_by_depth(folders, Order::ShallowFirst);
  for (const std::string& path : folders) {
    const int64_t id = maps.remote.at(path).id;
    auto local = maps.local.find(path);
    auto entry = maps.entries.find(path);
    const store::Entry* e = entry == maps.entries.end() ? nullptr : &entry->second;
    if (local != maps.local.end() && local->second.is_folder) {
      // A record of another node at this path (the folder was deleted on the
      // drive and made anew under its name) takes the live one, so that
      // following moves and deleting on the drive reach the folder shown.
      if (!e || e->missing || (e->kind == "folder" && e->node_id != id)) {
        ctx.db.put_entry(folder_entry(path, id));
        maps.entries_written = true;
      }
      continue;
    }
    // Below something the scan could not read: not known to be gone.
    if (is_unknown(maps.unreadable, path)) continue;
    if (e && !e->restore) {
      // Gone from the disk: the folder and what was recorded below it wait
      // for the user.
      if (!e->missing) {
        ctx.db.mark_entries(path, true, false, noted(ctx, path, RecentAction::Held));
        maps.entries_written = true;
      }
      continue;
    }
    // Something else holds the folder's name (a file, a link): the two
    // cannot both be here, so the path is left for the user instead of
    // failing every pass or writing through the link.
    std::error_code ec;
    if (local != maps.local.end() || !no_link_above(ctx, path) ||
        fs::symlink_status(local_path(ctx, path), ec).type() != fs::file_type::not_found) {
      continue;
    }
    fs::create_directories(local_path(ctx, path), ec);
    if (ec) {
      note_problem(ctx, path, EngineError::local(ec.message()));
      continue;
    }
    ctx.db.put_entry(folder_entry(path, id));
    maps.entries_written = true;
  }
  return {};
}

EngineResult<void> create_local_only_folders(PassContext& ctx, PassMaps& maps) {
  std::vector<std::string> folders;
  for (const auto& [path, item] : maps.local) {
    if (item.is_folder && !maps.entries.count(path) && !maps.remote.count(path)) folders.push_back(path);
  }
  sort_by_depth(folders, Order::ShallowFirst);
  for (const std::string& path : folders) {
    if (ctx.stop_requested()) return EngineError::paused();
    if (!may_change(ctx, path)) continue;
    maps.entries_written = true;  // ensure_parent may record folders too
    auto parent = ensure_parent(ctx, path);
    if (!parent) {
      if (!note_problem(ctx, path, parent.error())) return fail(std::move(parent).error());
      continue;
    }
    auto created = ctx.client.create_folder(fs::path(path).filename().native(), *parent);
    if (!created) {
      const EngineError error = EngineError::from_api(created.error());
      if (!note_problem(ctx, path, error)) return error;
      continue;
    }
    ctx.folders[path] = created->id;
    ctx.db.put_entry(folder_entry(path, created->id));
  }
  return {};
}

void unhold_returned_folders(PassContext& ctx, PassMaps& maps) {
  for (const auto& [path, entry] : maps.entries) {
    if (entry.kind != "folder" || !entry.missing) continue;
    const std::optional<LocalItem> now = stat_item(local_path(ctx, path));
    if (!now || !now->is_folder) continue;
    store::Entry back = entry;
    back.missing = false;
    back.restore = false;
    // The folder at this path on the drive may be a newer node than the one
    // held (the held one deleted there and a folder of its name made anew).
    if (auto live = ctx.folders.find(path); live != ctx.folders.end()) back.node_id = live->second;
    ctx.db.put_entry(back);
    maps.entries_written = true;
  }
}

void forget_gone_folders(PassContext& ctx, PassMaps& maps) {
  std::vector<std::string> gone;
  for (const auto& [path, entry] : maps.entries) {
    if (entry.kind == "folder" && !maps.remote.count(path) && !ctx.folders.count(path)) gone.push_back(path);
  }
  sort_by_depth(gone, Order::DeepestFirst);
  for (const std::string& path : gone) {
    const fs::path local = local_path(ctx, path);
    std::error_code ec;
    const bool is_folder = no_link_above(ctx, path) && fs::is_directory(fs::symlink_status(local, ec));
    bool empty = false;
    if (is_folder) {
      fs::directory_iterator it(local, ec);
      empty = !ec && it == fs::directory_iterator();
    }
    // An empty folder the trash refused keeps its record, so the next pass
    // tries again instead of creating it on the server anew.
    if (empty && !move_to_recycle_bin(ctx, path)) continue;
    if (empty) {
      ctx.db.delete_entry(path, noted(ctx, path, RecentAction::Trash));
    } else {
      ctx.db.delete_entry(path);
    }
  }
}

}  // namespace korvel::engine
