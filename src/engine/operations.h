// The operations a pass carries its decisions out with, one path at a time.
// Each records its outcome in `entries` at once, so a pass broken off at any
// point leaves a consistent record. All run on the engine thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace korvel::engine {

// The local path of a relative path under the pass's root.
std::filesystem::path local_path(const PassContext& ctx, std::string_view rel);

// Whether every folder above `rel` is a real folder or not there yet: no
// symbolic link on the way, so whatever is written at `rel` stays under the
// root. Checked before anything is created, renamed or trashed at a path
// that did not come from this pass's scan.
bool no_link_above(const PassContext& ctx, std::string_view rel);

// Where files are written while they arrive: ".korvel/tmp" under the root.
std::filesystem::path temp_folder(const PassContext& ctx);

// Empties the temporary folder: what a failed transfer or a crash left
// there belongs to no one once a new pass starts.
void clear_temp_folder(const PassContext& ctx);

// Whether the pass may create, replace or move something on the server at
// `rel`: always in the personal pass, never in a read-only company pass; in
// an editable company pass only inside a top-level company folder known to
// the pass (ctx.folders) whose id is not read-only.
bool may_change(const PassContext& ctx, std::string_view rel);

// Shows `text` as the status detail unless the last text of this pass was
// shown 200 ms ago or less.
void set_detail_throttled(PassContext& ctx, const std::string& text);

// The server id of the folder that must hold `rel` (none at the top of the
// drive), creating missing folders on the server top-down and recording each
// as a folder entry and in ctx.folders.
EngineResult<std::optional<int64_t>> ensure_parent(PassContext& ctx, std::string_view rel);

enum class IfAbsent { No, Yes };

// Uploads the file at `rel` whose content hashed to `digest` while it had
// the size and time `hashed`. Done without doing anything when may_change
// refuses, when the server refuses as forbidden, when the file is no longer
// as it was hashed, or when what was read no longer hashes to `digest` (the
// file is being written; a later pass sends it). After an upload the entry
// records `digest` with the size and time of `hashed`, which is what the
// server checked it holds: a file changed during the upload then differs
// from its record and is sent again by a later pass as a local change. A
// conflict answer comes back as Conflict.
EngineResult<void> upload_file(PassContext& ctx, const std::string& rel, const std::string& digest,
                               std::optional<int64_t> base_version, IfAbsent if_absent, const LocalItem& hashed);

// Downloads `node` to `rel` through the temporary folder. The content must
// match the node's digest (when it has one) or the download fails (Failed)
// and nothing is kept. `seen` is what the pass found at `rel` (nullptr:
// nothing): just before the new file is moved into place the path must
// still be so — absent, or a file of the same size and time — otherwise the
// user's item is kept, nothing is recorded and the call is done.
EngineResult<void> download_file(PassContext& ctx, const std::string& rel, const RemoteNode& node,
                                 const LocalItem* seen);

// Whether a check copy of `node` hashes to `local_digest`.
EngineResult<bool> check_by_download(PassContext& ctx, const RemoteNode& node, const std::string& local_digest);

// "{stem} (конфликт, ПК {time}){ (n)}.{ext}", or without the extension part
// for a name whose only "." is its first byte or that has none. `copy` 1
// adds nothing; 2 and more add " (copy)".
std::string conflict_file_name(std::string_view name, std::string_view time, int copy);

// Moves the local item at `rel` (a file, or a folder with everything in
// it) to the first free conflict name beside it, never over an existing
// item, and answers the new relative path. Nothing is recorded.
EngineResult<std::string> move_aside(PassContext& ctx, const std::string& rel);

// Keeps both versions of a file changed on both sides: the local file moves
// to a free conflict name (never over an existing item) and is uploaded as a
// new file (any error of that upload is dropped), and the server's version
// is downloaded to `rel`.
EngineResult<void> resolve_conflict(PassContext& ctx, const std::string& rel, const RemoteNode& node);

// Moves the item at `rel` to the desktop trash; false when the trash refused
// and the item is still there.
bool move_to_recycle_bin(PassContext& ctx, const std::string& rel);

}  // namespace korvel::engine
