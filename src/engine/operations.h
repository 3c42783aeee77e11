// The operations a pass carries its decisions out with, one path at a time.
// Each records its outcome in `entries` at once, so a pass broken off at any
// point leaves a consistent record. All run on the engine thread, but for
// the middle steps of a transfer (send_upload, fetch_download).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Shows `text` as the status detail at once, unless the pass's session is
// over. Any thread.
void publish_detail(const PassContext& ctx, const std::string& text);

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

// A transfer in three steps, so that a pass can keep several under way: the
// first step (prepare_*) and the last (upload_change with record_uploads,
// land_downloads) run on the engine thread and do every look at the disk,
// every change of a local name and every write of `entries`; the middle
// step (send_upload, fetch_download) only moves bytes between the drive and
// the temporary folder and may run on any thread. It reads of `ctx` only
// what is safe to share (the API client, the status, the stop flags, the
// progress clock).
// `stop` ends the middle step early, as a pause does.
using StopAsked = std::function<bool()>;

struct UploadPlan {
  std::string rel;
  std::string digest;
  LocalItem hashed;
  std::optional<int64_t> parent_id;
  std::optional<int64_t> base_version;
  IfAbsent if_absent = IfAbsent::No;
};

// The checks and folders before an upload (see upload_file); none when
// there is nothing to send.
EngineResult<std::optional<UploadPlan>> prepare_upload(PassContext& ctx, const std::string& rel,
                                                       const std::string& digest,
                                                       std::optional<int64_t> base_version, IfAbsent if_absent,
                                                       const LocalItem& hashed);
api::ApiResult<api::UploadResult> send_upload(const PassContext& ctx, const UploadPlan& plan, const StopAsked& stop);
// What to record of what the server took: its entry with the event that
// tells of it; none when nothing is to be recorded (the server refused the
// file or it changed while it went). Paused when the pass's session is
// over. A conflict answer comes back as Conflict.
EngineResult<std::optional<store::EntryChange>> upload_change(const PassContext& ctx, const UploadPlan& plan,
                                                              const api::ApiResult<api::UploadResult>& sent);
// Writes upload_change's entries in one transaction, unless the pass's
// session ended since (then Paused, and nothing is recorded: the next
// session's first pass finds the same content on both sides and adopts it).
EngineResult<void> record_uploads(PassContext& ctx, const std::vector<store::EntryChange>& changes);

struct DownloadPlan {
  std::string rel;
  RemoteNode node;
  std::optional<LocalItem> seen;
  std::filesystem::path temp;
};

// The checks before a download (see download_file); none when the path is
// no longer as the pass saw it.
EngineResult<std::optional<DownloadPlan>> prepare_download(PassContext& ctx, const std::string& rel,
                                                           const RemoteNode& node, const LocalItem* seen);
// Fetches into the temporary file and answers the digest of what arrived,
// which must match the node's (when it has one).
EngineResult<std::string> fetch_download(const PassContext& ctx, const DownloadPlan& plan, const StopAsked& stop);

// A download whose bytes have arrived in its temporary file, with the
// digest fetch_download answered.
struct Arrived {
  DownloadPlan plan;
  std::string digest;
};

// Moves downloads that arrived into place and records them, in an order
// that a power cut cannot undo in part: the content of all is flushed to
// the disk before any takes its name, each is moved after the last look at
// its path, and the folders they were moved into (up to the root) are
// flushed before any entry is written. Nothing then records a file whose
// content or name the disk may lose, and a batch shares the flushes' cost.
// Answers each download's outcome in order; all are Paused (nothing moved)
// when the pass's session is over.
std::vector<EngineResult<void>> land_downloads(PassContext& ctx, std::span<const Arrived> arrived);

// Records the downloads a kill cut off between their rename and their
// entry: a landing intent whose path holds a regular file of exactly its
// content becomes that drive version's entry, with the file's size and
// time; any other (the rename never happened, or the file was changed
// since) is only dropped, and the usual rules apply to what is there.
// Every intent is gone afterwards. Run before a pass reads anything.
void record_cut_off_landings(PassContext& ctx);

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
// item, and answers the new relative path. No entry is recorded; the copy
// is remembered as made on this computer (remember_conflict_copy).
EngineResult<std::string> move_aside(PassContext& ctx, const std::string& rel);

// Adds `copy_rel` to the conflict copies made under `root` on this
// computer, kept in `db`'s config; copies no longer there are forgotten at
// the same time, so the list holds only copies that exist.
void remember_conflict_copy(store::Database& db, const std::filesystem::path& root, const std::string& copy_rel);

// Keeps both versions of a file changed on both sides: the local file moves
// to a free conflict name (never over an existing item) and is uploaded as a
// new file (any error of that upload is dropped), and the server's version
// is downloaded to `rel`.
EngineResult<void> resolve_conflict(PassContext& ctx, const std::string& rel, const RemoteNode& node);

// The event `action` on `rel` as of now, with the path as the user sees it,
// to be written with the entry it belongs to.
store::RecentEvent noted(const PassContext& ctx, std::string_view rel, RecentAction action);

// Moves the item at `rel` to the desktop trash; false when the trash refused
// and the item is still there.
bool move_to_recycle_bin(PassContext& ctx, const std::string& rel);

}  // namespace korvel::engine
