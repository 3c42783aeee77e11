// The views a reconciliation pass works on, and the few helpers every phase
// shares for them. The phases (pass.h) build on this; nothing here calls a
// phase, so the helpers sit below the phases instead of beside run_pass.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace korvel::engine {

struct PassMaps {
  RemoteMap remote;
  // Ids of every live node of the mirror, with those the remote map leaves
  // out (under an ignored name, a broken chain, a special top folder): such
  // a node is still on the drive, so its local copy is not redundant.
  LiveIds live_ids;
  EntryMap entries;
  // The database's write numbers taken just before `entries` were read: the
  // records are kept for the next pass as of then.
  store::Database::Versions entries_read_at;
  LocalMap local;
  // What the scan could not read (see scan_local): paths at or below these
  // are neither present nor absent, so nothing is decided for them.
  std::set<std::string> unreadable;
  // Digests of new local files computed while looking for local moves,
  // reused by the file phase.
  std::map<std::string, std::string> new_digests;
  // Whether a phase wrote `entries` since they were loaded; a reload of an
  // unchanged table is skipped.
  bool entries_written = false;
  // A file was left alone because it is still being written.
  bool deferred = false;
  // This pass's folders left out of the computer (relative to its root):
  // the scan and every reading of `entries` leave their paths out.
  std::vector<std::string> left_out;
  // A phase changed `remote` or `entries` in memory rather than reading them
  // again: they no longer show the database, so the pass keeps neither.
  bool edited = false;
};

// Notes `error` as a problem of `rel` when it is one path's own fault
// (EngineError::of_one_path) and answers true: the pass goes on. False for
// an error that ends the pass.
bool note_problem(PassContext& ctx, const std::string& rel, const EngineError& error);

// Scans the local root (again) into the local map and `unreadable`.
void rescan(const PassContext& ctx, PassMaps& maps);

// Reads `entries` from the database, noting when.
void load_entries(PassContext& ctx, PassMaps& maps);
// Loads `entries` again when a phase wrote them.
void reload_entries(PassContext& ctx, PassMaps& maps);

// Makes the paths of `remote` (when `remote` is set) and of `entries` (keys
// and each record's own path) share their text with the local map's keys,
// so that views kept from one cycle to the next hold each long path once.
// Called when they were read afresh; nothing else changes.
void share_paths_with_local(PassMaps& maps, bool remote, bool entries);

// Number of "/" in a relative path: folders sort before what they hold.
size_t depth_of(const std::string& rel);

}  // namespace korvel::engine
