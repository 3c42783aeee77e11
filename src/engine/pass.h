// The phases of a reconciliation pass over the three per-pass views. Each
// phase is its own function so that run_pass reads as the order of phases.
#pragma once

#include <map>
#include <string>

#include "engine/engine.h"

namespace korvel::engine {

struct PassMaps {
  RemoteMap remote;
  EntryMap entries;
  LocalMap local;
  // Digests of new local files computed while looking for local moves,
  // reused by the file phase.
  std::map<std::string, std::string> new_digests;
  // Whether a phase wrote `entries` since they were loaded; a reload of an
  // unchanged table is skipped.
  bool entries_written = false;
};

// Loads `entries` again when a phase wrote them.
void reload_entries(PassContext& ctx, PassMaps& maps);

// Number of "/" in a relative path: folders sort before what they hold.
size_t depth_of(const std::string& rel);

EngineResult<void> follow_server_moves(PassContext& ctx, PassMaps& maps);
EngineResult<void> follow_local_moves(PassContext& ctx, PassMaps& maps);
EngineResult<void> sync_server_folders(PassContext& ctx, PassMaps& maps);
EngineResult<void> create_local_only_folders(PassContext& ctx, PassMaps& maps);
EngineResult<void> sync_files(PassContext& ctx, PassMaps& maps);
void forget_gone_folders(PassContext& ctx, PassMaps& maps);

}  // namespace korvel::engine
