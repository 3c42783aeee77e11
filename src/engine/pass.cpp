#include "engine/pass.h"

#include <algorithm>
#include <thread>

#include "engine/operations.h"

namespace korvel::engine {

size_t depth_of(const std::string& rel) { return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')); }

bool note_problem(PassContext& ctx, const std::string& rel, const EngineError& error) {
  if (!error.of_one_path()) return false;
  ctx.problems.push_back(FileProblem{ctx.display_prefix + rel, error.display_text()});
  return true;
}

void rescan(const PassContext& ctx, PassMaps& maps) {
  maps.unreadable.clear();
  maps.local = scan_local(ctx.root, ctx.mode, &maps.unreadable);
}

void reload_entries(PassContext& ctx, PassMaps& maps) {
  if (!maps.entries_written) return;
  maps.entries = load_entry_map(ctx.db);
  maps.entries_written = false;
}

EngineResult<void> run_pass(PassContext& ctx) {
  clear_temp_folder(ctx);
  PassMaps maps;
  {
    // The scan waits on the disk and the loads on the processor, so they run
    // side by side; they fill different maps, and only this thread writes
    // the records the loads read.
    std::jthread scan([&ctx, &maps] { rescan(ctx, maps); });
    std::vector<RemoteNode> live = ctx.db.load_remote_tree();
    maps.live_ids.reserve(live.size());
    for (const RemoteNode& node : live) maps.live_ids.insert(node.id);
    maps.remote = remote_paths(std::move(live));
    maps.entries = load_entry_map(ctx.db);
  }
  if (ctx.shared.after_scan) ctx.shared.after_scan();

  KORVEL_TRY(follow_server_moves(ctx, maps));

  for (const auto& [path, node] : maps.remote) {
    if (node.kind == "folder") ctx.folders[path] = node.id;
  }

  if (!mass_change_guard(maps.entries, maps.local, ctx.shared)) return EngineError::paused();

  KORVEL_TRY(set_clashes_aside(ctx, maps));
  KORVEL_TRY(follow_local_moves(ctx, maps));
  KORVEL_TRY(sync_server_folders(ctx, maps));
  KORVEL_TRY(create_local_only_folders(ctx, maps));
  reload_entries(ctx, maps);
  auto files = sync_files(ctx, maps);
  // Files being written get another look once they have been quiet a while.
  if (maps.deferred) ctx.shared.wake_engine();
  if (!files) return files;
  reload_entries(ctx, maps);
  unhold_returned_folders(ctx, maps);
  reload_entries(ctx, maps);
  forget_gone_folders(ctx, maps);
  return {};
}

}  // namespace korvel::engine
