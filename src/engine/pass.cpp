#include "engine/pass.h"

#include <algorithm>

namespace korvel::engine {

size_t depth_of(const std::string& rel) { return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')); }

void reload_entries(PassContext& ctx, PassMaps& maps) {
  if (!maps.entries_written) return;
  maps.entries = load_entry_map(ctx.db);
  maps.entries_written = false;
}

EngineResult<void> run_pass(PassContext& ctx) {
  PassMaps maps;
  maps.remote = remote_paths(ctx.db);
  maps.entries = load_entry_map(ctx.db);
  maps.local = scan_local(ctx.root, ctx.mode);
  if (ctx.shared.after_scan) ctx.shared.after_scan();

  KORVEL_TRY(follow_server_moves(ctx, maps));

  for (const auto& [path, node] : maps.remote) {
    if (node.kind == "folder") ctx.folders[path] = node.id;
  }

  if (!mass_change_guard(maps.entries, maps.local, ctx.shared)) return EngineError::paused();

  KORVEL_TRY(follow_local_moves(ctx, maps));
  KORVEL_TRY(sync_server_folders(ctx, maps));
  KORVEL_TRY(create_local_only_folders(ctx, maps));
  reload_entries(ctx, maps);
  KORVEL_TRY(sync_files(ctx, maps));
  reload_entries(ctx, maps);
  forget_gone_folders(ctx, maps);
  return {};
}

}  // namespace korvel::engine
