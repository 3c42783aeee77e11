/*
 * Helpers the pass phases share: noting one path's problem, scanning the local root again, and
 * reading the records from the database. Both rescan and load_entries drop the left-out folders
 * from what they read. load_entries clears entries_written, so reload_entries reads the table
 * again only after a phase wrote it.
 */
#include "engine/pass_maps.h"

#include <algorithm>

#include "engine/local_scan.h"
#include "engine/selective.h"

namespace korvel::engine {

// For example, "a/b/c" gives 2 and a top-level "a" gives 0.
size_t depth_of(const std::string& rel) { return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')); }

bool note_problem(PassContext& ctx, const std::string& rel, const EngineError& error) {
  // The caller then ends the pass with this error.
  if (!error.of_one_path()) return false;
  ctx.problems.push_back(FileProblem{ctx.display_prefix + rel, error.display_text()});
  return true;
}

void rescan(const PassContext& ctx, PassMaps& maps) {
  if (ctx.local_scan) {
    ctx.local_scan->scan(ctx.root, ctx.mode, maps.local, maps.unreadable, maps.left_out);
  } else {
    maps.unreadable.clear();
    maps.local = scan_local(ctx.root, ctx.mode, &maps.unreadable);
  }
  drop_left_out(maps.left_out, maps.local);
}

void load_entries(PassContext& ctx, PassMaps& maps) {
  maps.entries_read_at = ctx.db.versions();
  maps.entries = load_entry_map(ctx.db);
  drop_left_out(maps.left_out, maps.entries);
  share_paths_with_local(maps, false, true);
  maps.entries_written = false;
}

void reload_entries(PassContext& ctx, PassMaps& maps) {
  if (maps.entries_written) load_entries(ctx, maps);
}

void share_paths_with_local(PassMaps& maps, bool remote, bool entries) {
  if (remote) maps.remote.share_keys(maps.local);
  if (!entries) return;
  maps.entries.share_keys(maps.local);
  // Only a record whose path equals its key in text, but is held apart, is reassigned, so it then
  // shares the key's storage.
  for (auto& [path, entry] : maps.entries)
    if (entry.path == path && !entry.path.shares_text_with(path)) entry.path = path;
}

}  // namespace korvel::engine
