// The phases of a reconciliation pass over the three per-pass views. Each
// phase is its own function so that run_pass reads as the order of phases.
#pragma once

#include "engine/engine.h"
#include "engine/pass_maps.h"

namespace korvel::engine {

EngineResult<void> follow_server_moves(PassContext& ctx, PassMaps& maps);
// A file on one side and a folder on the other at one path: the local item
// moves aside to a conflict name, its records are forgotten, and the views
// are read again.
EngineResult<void> set_clashes_aside(PassContext& ctx, PassMaps& maps);
EngineResult<void> follow_local_moves(PassContext& ctx, PassMaps& maps);
EngineResult<void> sync_server_folders(PassContext& ctx, PassMaps& maps);
EngineResult<void> create_local_only_folders(PassContext& ctx, PassMaps& maps);
EngineResult<void> sync_files(PassContext& ctx, PassMaps& maps);
// Held folders that are on the disk again (a newer file from the drive came
// back into one) are no longer held; what else they held stays held.
void unhold_returned_folders(PassContext& ctx, PassMaps& maps);
void forget_gone_folders(PassContext& ctx, PassMaps& maps);

}  // namespace korvel::engine
