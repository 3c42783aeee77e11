// A file on one side and a folder on the other under the same name cannot
// both be at that path. Both are kept, as a conflict keeps both versions of
// a file: the local item moves aside to a conflict name (and is uploaded
// from there as new), and the server's item comes down under the name.
#include <set>

#include "engine/operations.h"
#include "engine/pass.h"

namespace korvel::engine {

namespace {

// Whether `path` lies inside one of `moved` (a moved folder took it along).
bool inside_moved(const std::set<std::string>& moved, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (moved.count(path.substr(0, slash))) return true;
  }
  return false;
}

// Forgets the records of `path` and of everything below it: they describe
// what moved aside, which is new under its new name.
void forget_subtree(PassContext& ctx, const EntryMap& entries, const std::string& path) {
  ctx.db.delete_entry(path);
  for (auto it = entries.lower_bound(path + "/"), end = entries.lower_bound(path + "0"); it != end; ++it)
    ctx.db.delete_entry(it->first);
}

}  // namespace

EngineResult<void> set_clashes_aside(PassContext& ctx, PassMaps& maps) {
  std::set<std::string> moved;
  LocalMap::Cursor local_at = maps.local.cursor();
  for (const auto& [path, node] : maps.remote) {
    const LocalItem* local = local_at.find(path);
    if (!local || (node.kind == "folder") == local->is_folder) continue;
    if (inside_moved(moved, path)) continue;
    if (ctx.stop_requested()) return EngineError::paused();
    auto aside = move_aside(ctx, path);
    // An item that cannot be moved stays, and the next pass tries again.
    if (!aside) continue;
    forget_subtree(ctx, maps.entries, path);
    moved.insert(path);
  }
  if (!moved.empty()) {
    load_entries(ctx, maps);
    rescan(ctx, maps);
  }
  return {};
}

}  // namespace korvel::engine
