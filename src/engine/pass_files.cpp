// The file phase: every path that is a file on the server, on the disk or in
// the records, in byte order, gets the action `decide` gives it.
#include <algorithm>
#include <chrono>

#include "engine/decide.h"
#include "engine/in_flight.h"
#include "engine/local_fs.h"
#include "engine/operations.h"
#include "engine/pass.h"

namespace korvel::engine {

namespace {

// Walks the file paths of the three maps together, in byte order, without
// copying them into a set of their own.
class FilePaths {
 public:
  explicit FilePaths(const PassMaps& maps)
      : r_(maps.remote.begin()), r_end_(maps.remote.end()),
        e_(maps.entries.begin()), e_end_(maps.entries.end()),
        l_(maps.local.begin()), l_end_(maps.local.end()) {
    skip_non_files();
  }

  // The next path and its three views; false at the end.
  bool next(const CompactString*& path, PathState& state) {
    const CompactString* least = nullptr;
    if (r_ != r_end_) least = &r_->first;
    if (e_ != e_end_ && (!least || e_->first < *least)) least = &e_->first;
    if (l_ != l_end_ && (!least || l_->first < *least)) least = &l_->first;
    if (!least) return false;
    path = least;
    state = PathState{};
    const CompactString& key = *least;
    if (r_ != r_end_ && r_->first == key) state.remote = &r_->second;
    if (e_ != e_end_ && e_->first == key) state.entry = &e_->second;
    if (l_ != l_end_ && l_->first == key) state.local = &l_->second;
    return true;
  }

  // Steps past the path last returned.
  void advance(const PathState& state) {
    if (state.remote) ++r_;
    if (state.entry) ++e_;
    if (state.local) ++l_;
    skip_non_files();
  }

 private:
  void skip_non_files() {
    while (r_ != r_end_ && r_->second.kind != "file") ++r_;
    while (e_ != e_end_ && e_->second.kind != "file") ++e_;
    while (l_ != l_end_ && l_->second.is_folder) ++l_;
  }

  RemoteMap::const_iterator r_, r_end_;
  EntryMap::const_iterator e_, e_end_;
  LocalMap::const_iterator l_, l_end_;
};

store::Entry adopted(const std::string& path, const RemoteNode& r, const std::optional<std::string>& digest,
                     const LocalItem& l) {
  return store::Entry{path, r.id, r.version_id, l.size, l.mtime, digest_of_hex(digest), "file", false, false};
}

const LocalItem* seen_at(const PassMaps& maps, const std::string& path) {
  auto it = maps.local.find(path);
  return it == maps.local.end() ? nullptr : &it->second;
}

// Whether an action only moves one file's bytes between its own path and
// the drive, so that it may run beside other such transfers.
bool is_plain_transfer(Action action) {
  return action == Action::Upload || action == Action::UploadNew || action == Action::Download;
}

EngineResult<void> act(PassContext& ctx, const PassMaps& maps, InFlight& in_flight, const std::string& path,
                       const PathState& s, Action action, const std::optional<std::string>& digest) {
  // Everything else renames, trashes or makes a conflict copy beside the
  // path, which no transfer under way may be touching.
  if (is_plain_transfer(action)) {
    KORVEL_TRY(in_flight.collect());
  } else if (action != Action::Adopt && action != Action::MarkMissing && action != Action::Forget) {
    KORVEL_TRY(in_flight.wait_all());
  }
  switch (action) {
    case Action::Nothing: return {};
    case Action::Upload:
      // A file back on the disk where the drive may not take it is the
      // user's own change, kept and never sent: no longer held as deleted.
      if (!may_change(ctx, path)) {
        if (s.entry->missing || s.entry->restore) ctx.db.mark_entries(path, false, false);
        return {};
      }
      return in_flight.upload(path, *digest, s.entry->version_id, *s.local, s.remote);
    case Action::UploadNew: return in_flight.upload(path, *digest, std::nullopt, *s.local, nullptr);
    case Action::Adopt:
      ctx.db.put_entry(adopted(path, *s.remote, digest, *s.local));
      return {};
    case Action::KeepBoth: return resolve_conflict(ctx, path, *s.remote);
    case Action::Download: return in_flight.download(path, *s.remote, seen_at(maps, path));
    case Action::MarkMissing:
      ctx.db.mark_entries(path, true, false, noted(ctx, path, RecentAction::Held));
      return {};
    case Action::CompareByCheckCopy: {
      auto same = check_by_download(ctx, *s.remote, *digest);
      if (!same) return fail(std::move(same).error());
      if (!*same) return resolve_conflict(ctx, path, *s.remote);
      ctx.db.put_entry(adopted(path, *s.remote, digest, *s.local));
      return {};
    }
    case Action::TrashAndForget: {
      // Only a file deleted on the drive goes. One whose node is still there
      // but out of sight (moved under an ignored name, say) stays as a new
      // local file, and so does an edit made since the scan (looked at again
      // just before it goes); the next pass uploads either.
      const std::optional<LocalItem> now = stat_item(local_path(ctx, path));
      if (maps.live_ids.contains(s.entry->node_id) || !now || now->is_folder || !same_as_entry(*now, *s.entry)) {
        ctx.db.delete_entry(path);
        return {};
      }
      // A file the trash refused keeps its record: forgetting it would make
      // the next pass upload it back after the server deleted it.
      if (move_to_recycle_bin(ctx, path)) ctx.db.delete_entry(path, noted(ctx, path, RecentAction::Trash));
      return {};
    }
    case Action::Forget:
      ctx.db.delete_entry(path);
      return {};
  }
  return {};
}

// A local file that differs from its record and changed within the quiet
// period. A time ahead of the clock does not count: such a file would
// otherwise never be sent.
bool being_written(const PassContext& ctx, const PathState& s) {
  if (!s.local || ctx.quiet_period <= std::chrono::nanoseconds::zero()) return false;
  if (s.entry && same_as_entry(*s.local, *s.entry)) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t age = now - s.local->mtime;
  return age >= 0 && age < ctx.quiet_period.count();
}

// Decides and acts for one path of the file phase.
EngineResult<void> visit(PassContext& ctx, PassMaps& maps, InFlight& in_flight, const std::string& rel,
                         const PathState& s) {
  // A new local file that may not go to the server is not even hashed.
  if (s.local && !s.remote && !s.entry && !may_change(ctx, rel)) return {};
  // What the scan could not read is not known to be gone.
  if (!s.local && is_unknown(maps.unreadable, rel)) return {};
  if (being_written(ctx, s)) {
    maps.deferred = true;
    return {};
  }
  std::optional<std::string> digest;
  if (needs_local_digest(s)) {
    if (auto known = maps.new_digests.find(rel); known != maps.new_digests.end()) {
      digest = known->second;
    } else {
      auto computed = file_sha256(local_path(ctx, rel));
      if (!computed) return fail(std::move(computed).error());
      digest = std::move(*computed);
    }
  }
  const Action action = decide(s, digest);
  if (action == Action::Nothing) return {};
  // Otherwise the entry's digest stands for the file; written out only for
  // a path that is acted on, not for every unchanged one.
  if (!digest && s.entry && s.local) digest = hex_of(s.entry->sha256);
  // Every action but Nothing may write `entries`.
  maps.entries_written = true;
  if (ctx.before_change) ctx.before_change(rel);
  return act(ctx, maps, in_flight, rel, s, action, digest);
}

}  // namespace

EngineResult<void> sync_files(PassContext& ctx, PassMaps& maps) {
  const std::size_t problems_before = ctx.problems.size();
  // Transfers end in any order; their problems are listed in path order.
  auto in_path_order = [&] {
    std::stable_sort(ctx.problems.begin() + static_cast<std::ptrdiff_t>(problems_before), ctx.problems.end(),
                     [](const FileProblem& a, const FileProblem& b) { return a.path < b.path; });
  };
  EngineResult<void> outcome;
  {
    InFlight in_flight(ctx);
    FilePaths paths(maps);
    const CompactString* path = nullptr;
    PathState s;
    while (paths.next(path, s)) {
      if (ctx.stop_requested()) {
        outcome = EngineError::paused();
        break;
      }
      auto done = visit(ctx, maps, in_flight, *path, s);
      // One file's fault never stops the files after it.
      if (!done && !note_problem(ctx, *path, done.error())) {
        outcome = std::move(done);
        break;
      }
      paths.advance(s);
    }
    if (outcome) {
      outcome = in_flight.wait_all();
    } else {
      in_flight.stop_all();
    }
  }
  in_path_order();
  return outcome;
}

}  // namespace korvel::engine
