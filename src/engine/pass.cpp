#include "engine/pass.h"

#include <algorithm>
#include <thread>

#include "engine/kept_views.h"
#include "engine/local_scan.h"
#include "engine/operations.h"
#include "engine/selective.h"

namespace korvel::engine {

namespace {

void load_mirror(store::Database& db, PassMaps& maps) {
  std::vector<store::RemoteNode> live = db.load_remote_tree();
  maps.live_ids.ids.clear();
  maps.live_ids.ids.reserve(live.size());
  for (const store::RemoteNode& node : live) maps.live_ids.ids.push_back(node.id);
  std::sort(maps.live_ids.ids.begin(), maps.live_ids.ids.end());
  maps.remote = remote_paths(std::move(live));
  maps.remote.shrink_to_fit();
}

// Gives the pass's views back to be kept, at whatever point the pass ends,
// unless a phase changed them in memory. The records go with the numbers of
// their last reading, so those a pass read again after its own writes serve
// the next pass too.
class GiveBack {
 public:
  GiveBack(KeptViews* kept, const store::Database::Versions& read_at, PassMaps& maps)
      : kept_(kept), read_at_(read_at), maps_(maps) {}
  ~GiveBack() {
    if (!kept_ || maps_.edited) return;
    kept_->keep_remote(read_at_, std::move(maps_.remote), std::move(maps_.live_ids));
    kept_->keep_entries(maps_.entries_read_at, std::move(maps_.entries));
  }
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;

 private:
  KeptViews* kept_;
  store::Database::Versions read_at_;
  PassMaps& maps_;
};

// Gives the scan's views back to the root's scanner, which starts the next
// scan from them, at whatever point the pass ends.
class ReturnScan {
 public:
  ReturnScan(LocalScan* scan, PassMaps& maps) : scan_(scan), maps_(maps) {}
  ~ReturnScan() {
    if (scan_) scan_->give_back(maps_.local, maps_.unreadable, maps_.left_out);
  }
  ReturnScan(const ReturnScan&) = delete;
  ReturnScan& operator=(const ReturnScan&) = delete;

 private:
  LocalScan* scan_;
  PassMaps& maps_;
};

}  // namespace

EngineResult<void> run_pass(PassContext& ctx) {
  clear_temp_folder(ctx);
  record_cut_off_landings(ctx);
  PassMaps maps;
  ReturnScan return_scan(ctx.local_scan, maps);
  std::vector<std::string> left_out = read_left_out_folders(ctx);
  KeptViews* kept = ctx.shared.kept_views(ctx.db);
  // Taken before anything is read: a write after this moves the numbers, so
  // a view is never kept as older than it is.
  const store::Database::Versions read_at = ctx.db.versions();
  KeptViews::QuietStart start{read_at, ctx.root, ctx.mode, ctx.readonly_ids, left_out};
  // The same records, mirror, choices and files as when the last pass found
  // nothing to do: this one would decide nothing either. Only the scan is
  // needed to know, which keeps an idle cycle's cost flat in the tree's size.
  const bool after_quiet = kept && ctx.local_scan && kept->take_quiet(start);
  if (after_quiet) {
    rescan(ctx, maps);
    if (ctx.local_scan->last_unchanged()) {
      if (ctx.shared.after_scan) ctx.shared.after_scan();
      kept->keep_quiet(std::move(start));
      ctx.skipped = true;
      return {};
    }
  }
  const bool remote_kept = kept && kept->take_remote(read_at, maps.remote, maps.live_ids);
  const bool entries_kept = kept && kept->take_entries(read_at, maps.entries);
  maps.entries_read_at = read_at;
  {
    // The scan waits on the disk and the loads on the processor, so they run
    // side by side; they fill different maps, and only this thread writes
    // the records the loads read.
    std::jthread scan([&ctx, &maps, after_quiet] {
      if (!after_quiet) rescan(ctx, maps);
    });
    if (!remote_kept) load_mirror(ctx.db, maps);
    if (!entries_kept) maps.entries = load_entry_map(ctx.db);
  }
  share_paths_with_local(maps, !remote_kept, !entries_kept);
  GiveBack give_back(kept, read_at, maps);
  if (ctx.shared.after_scan) ctx.shared.after_scan();
  leave_out_folders(ctx, maps, std::move(left_out));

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
  // Nothing written, nothing left for later and nothing to report: a pass
  // that starts from the same place again may end at once. A phase changes
  // the views in memory only beside a write, which moves the numbers; taking
  // the left-out folders out of them follows from the start itself.
  if (kept && ctx.local_scan && !maps.deferred && ctx.problems.empty() && maps.unreadable.empty() &&
      ctx.db.versions() == read_at) {
    kept->keep_quiet(std::move(start));
  }
  return {};
}

}  // namespace korvel::engine
