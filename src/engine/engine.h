// engine: brings a local folder and the drive into step.
//
// The change feeds keep a mirror of the server's tree in each database
// (pull_changes, pull_company_changes); a reconciliation pass (run_pass)
// compares that mirror, a fresh scan of the local folder and the per-path
// record of the last agreement (`entries`), and carries out what each path
// needs: download, upload, adopt, keep both versions, hold a local deletion
// for the user, move to the trash, or follow a move. A pass never deletes
// anything on the server.
//
// Threads: everything here runs on the engine thread, except that a pass
// moves the bytes of up to four uploads and downloads at once on worker
// threads of its own; their results are checked, put in place and recorded
// back on the engine thread. The databases lock themselves per operation;
// no lock is held across a request or file work.
// The paused flag of Shared is read without a lock and ends a pass at its
// next check with ErrorKind::Paused.
//
// Errors: every operation ends with success or one EngineError. Database
// writes are infallible (a failed write ends the program, see store.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "common/result.h"
#include "common/sorted_map.h"
#include "engine/shared.h"
#include "store/store.h"

namespace korvel::platform {
class DiskFlusher;
}

namespace korvel::engine {

class LocalScan;

// The API's six kinds, then the two only the engine makes.
enum class ErrorKind { Unauthorized, CodeRequired, Conflict, Forbidden, Failed, Unreachable, Local, Paused };

struct EngineError {
  ErrorKind kind = ErrorKind::Local;
  // Local: the system's message or an engine text. API kinds: as ApiError's
  // message. Paused: empty.
  std::string message;
  // The fault is the path's own (it cannot be read or written, failed its
  // digest, was refused by the server), not the connection's or the
  // whole pass's: the pass notes it and goes on with the next path.
  bool one_path = false;

  // Whether the pass may step over this error: Local, Forbidden and
  // Conflict errors, and those marked one_path. Unauthorized, CodeRequired,
  // Unreachable, Paused and other server failures end the pass.
  bool of_one_path() const;

  // The API error's display text for its kinds; the message for Local; empty
  // for Paused, which is never shown.
  std::string display_text() const;

  // The one place where an ApiError becomes an engine error. A transfer the
  // engine stopped itself (ApiError::stopped) becomes Paused; one that could
  // not use its own local file (ApiError::local_file) becomes Local.
  static EngineError from_api(const api::ApiError& error);
  static EngineError local(std::string message);
  static EngineError paused();
};

template <typename T>
using EngineResult = Result<T, EngineError>;

// A path whose fault a pass stepped over, with the error's display text.
struct FileProblem {
  std::string path;  // as the user sees it: company paths under «Файлы компании»
  std::string text;
  bool operator==(const FileProblem&) const = default;
};

// The outcome of passes that stepped over `problems`: success when there
// are none, else Local naming the paths, at most three of them with their
// texts and then how many more.
EngineResult<void> outcome_of(const std::vector<FileProblem>& problems);

// ---- Change feeds.

// Brings the personal mirror to the end of the personal feed: every page is
// stored with its cursor in one transaction, until the server says no more.
EngineResult<void> pull_changes(store::Database& db, const api::ApiClient& client);

// What the company feed's last page says about the user's access.
struct CompanyAccess {
  std::string company;            // the company's name
  bool editable = false;          // false: nothing in the company root may change on the server
  std::set<int64_t> readonly;     // top-level company folders that stay read-only
  bool operator==(const CompanyAccess&) const = default;
};

// Brings the company mirror to the end of the company feed. nullopt when the
// server answers 404 (no company; the database is not touched). A change of
// the feed's scope resets the mirror and reads the feed again from 0.
EngineResult<std::optional<CompanyAccess>> pull_company_changes(store::Database& db, const api::ApiClient& client);

// ---- The three views of a pass. Relative paths join components with "/",
// have no leading or trailing "/" and compare byte by byte.

// What a pass needs of a live mirror node, by its path. The name and the
// parent are in the path, and only a live node has one, so a million of them
// cost 64 bytes each instead of a whole mirror row.
struct RemoteNode {
  int64_t id = 0;
  OptionalId version_id;  // none for folders
  int64_t size = 0;
  std::optional<Sha256Digest> sha256;
  store::NodeKind kind;
  bool operator==(const RemoteNode&) const = default;
};
using RemoteMap = SortedMap<RemoteNode>;

// Every live mirror node that has a usable path, by path. Left out, with
// everything below them: nodes whose parent chain is broken or longer than
// 256 names; nodes whose name could not be a single local name (empty, ".",
// "..", containing "/" or NUL); names the scan never syncs (is_ignored_name;
// ".korvel" at the top); and the top-level «Резервные копии компьютеров» and
// «Файлы компании». Of two nodes with the same path one is kept.
RemoteMap remote_paths(store::Database& db);
RemoteMap remote_paths(const std::vector<store::RemoteNode>& live_nodes);
// The same, freeing `live_nodes` once the map is built.
RemoteMap remote_paths(std::vector<store::RemoteNode>&& live_nodes);

// The ids of every live mirror node, sorted, so a lookup is a search of one
// block of memory.
struct LiveIds {
  std::vector<int64_t> ids;
  bool contains(int64_t id) const { return std::binary_search(ids.begin(), ids.end(), id); }
};

// True for names that are never synced nor backed up: "~$…", ".~lock…",
// "….tmp", "Thumbs.db", ".DS_Store", "desktop.ini" (bytes, case-sensitive).
bool is_ignored_name(std::string_view name);

enum class AccessMode { Personal, CompanyEditable, CompanyReadOnly };

struct LocalItem {
  int64_t size = 0;   // bytes; 0 for a folder
  int64_t mtime = 0;  // last write, nanoseconds since 1970-01-01 00:00 UTC
  bool is_folder = false;
  bool operator==(const LocalItem&) const = default;
};
using LocalMap = SortedMap<LocalItem>;

// Walks `root` (not itself) without following symbolic links. Skipped with
// everything below them: ".korvel" at the top; in Personal mode the
// top-level «Файлы компании» and «Резервные копии компьютеров»; ignored
// names; names that are not valid UTF-8. Symbolic links and special files
// are skipped. An entry whose metadata cannot be read, and a folder that
// cannot be listed to its end, go into `unreadable` (when given) by path
// ("" for the root): what is there is unknown, which is not absent.
LocalMap scan_local(const std::filesystem::path& root, AccessMode mode,
                    std::set<std::string>* unreadable = nullptr);

// Whether `rel` is, or lies below, a path that scan_local could not read.
bool is_unknown(const std::set<std::string>& unreadable, std::string_view rel);

// The last agreement per path, as loaded whole from `entries`, without
// spare room (a pass may keep it from one cycle to the next).
using EntryMap = SortedMap<store::Entry>;
EntryMap load_entry_map(store::Database& db);

// The mass-change guard's count: recorded files (not missing) that are
// still on the disk as files but whose size or time differs from the record.
int64_t count_changed_files(const EntryMap& entries, const LocalMap& local);

// The pass's mass-change guard: true to go on. With 51 or more changed
// files, unless the user allowed mass changes, it sets the paused flag and
// publishes the "warning" status, and the pass ends with Paused.
bool mass_change_guard(const EntryMap& entries, const LocalMap& local, Shared& shared);

// SHA-256 of a file as 64 lowercase hex digits, read in 1 MiB blocks; Local
// with the system's message when it cannot be opened or read.
EngineResult<std::string> file_sha256(const std::filesystem::path& file);

// ---- The pass.

// Everything one pass works with. The engine cycle builds a fresh one per
// pass; `folders` starts empty and the pass fills it.
struct PassContext {
  PassContext(std::filesystem::path root, Shared& shared, store::Database& db, api::ApiClient client,
              AccessMode mode = AccessMode::Personal, std::set<int64_t> readonly_ids = {})
      : root(std::move(root)),
        shared(shared),
        db(db),
        client(std::move(client)),
        mode(mode),
        readonly_ids(std::move(readonly_ids)) {}

  std::filesystem::path root;  // the sync folder, or the company root inside it
  Shared& shared;              // status record and flags
  store::Database& db;         // where `entries` live
  api::ApiClient client;
  AccessMode mode;
  std::set<int64_t> readonly_ids;       // from CompanyAccess; empty for the personal pass
  std::map<std::string, int64_t> folders;  // relative path → server folder id
  // When the status detail last changed; transfers under way on other
  // threads move it too (so it changes through a const context).
  mutable std::atomic<std::chrono::steady_clock::time_point> last_progress{std::chrono::steady_clock::now()};
  // Paths whose own fault the pass stepped over (EngineError::of_one_path),
  // in the order met, with the pass's `display_prefix` before each path.
  std::vector<FileProblem> problems;
  std::string display_prefix;
  // A local file changed less than this long ago is being written: the pass
  // leaves it alone and asks the engine for another cycle, rather than send
  // or move a file that is half-written. The engine cycle sets it; zero
  // takes every file as it is.
  std::chrono::nanoseconds quiet_period{0};
  // For tests: called with a relative path at the last moment before the
  // pass acts on it (a file action, or the rename that follows a move made
  // on the server, with the target's path), so a test can change the disk
  // exactly between the pass's look and its action.
  std::function<void(const std::string& rel)> before_change;
  // The session the pass works for (Shared::session); once another has
  // begun, transfers stop as they do for a pause. 0: not tied to one.
  uint64_t generation = 0;
  // What brings downloads to the disk before they are recorded; null: the
  // disk's own (platform::disk_flusher). Tests watch the order through it.
  platform::DiskFlusher* flusher = nullptr;
  // Keeps this root's last scan and looks again only where the folder
  // watcher saw changes; null: every scan walks the whole root.
  LocalScan* local_scan = nullptr;
  // Set when the pass ended at once: nothing it reads had changed since a
  // pass that found nothing to do.
  bool skipped = false;

  // True when the pass should end at its next check: paused, or its session
  // is over (a sign-out, a sign-in or a new folder came meanwhile).
  bool stop_requested() const { return shared.paused || (generation != 0 && !shared.is_current(generation)); }
};

// One reconciliation pass. An error of one path (EngineError::of_one_path)
// is noted in ctx.problems and the pass goes on; any other error ends it,
// and what was done before stays done and recorded.
EngineResult<void> run_pass(PassContext& ctx);

}  // namespace korvel::engine

// ---- Engine thread, status and pending deletions.

namespace korvel::platform {
class CredentialStore;
}

namespace korvel::engine {

// Starts the engine thread; called once at start-up. The thread installs its
// wake-up in `shared`, keeps a folder watcher on the sync folder (changes
// outside ".korvel" wake it), and each turn runs one cycle when not paused,
// signed in and with a folder set, then waits up to 30 s for a wake-up,
// settles 1.5 s and drops the wake-ups queued meanwhile. It sleeps in the
// kernel between turns. Removing the wake-up from `shared` (set_waker with
// none) ends the thread after its current turn. `credentials` holds the
// device token, deleted when the server rejects it.
void start_engine(std::shared_ptr<Shared> shared, std::shared_ptr<platform::CredentialStore> credentials);

// One cycle on the calling thread — personal feed, pass, feed; company feed,
// pass, feed — and its outcome published as the status. A rejected token
// signs the computer out: the client leaves `shared`, the token leaves
// `credentials`, and the state becomes "login". Does nothing while signed
// out or without a folder.
void run_cycle(Shared& shared, platform::CredentialStore& credentials);

// Items deleted on the computer and kept on the drive, from both databases
// (company paths displayed under "Файлы компании/"): a deleted folder once,
// not with what it held; sorted by path bytes, shorter first.
std::vector<PendingItem> pending_items(Shared& shared);

// A displayed path's database and relative path: "Файлы компании/" leads
// into the company database, anything else is personal and unchanged.
struct RoutedPath {
  bool company = false;
  std::string relative;
  bool operator==(const RoutedPath&) const = default;
};
RoutedPath route_path(const std::string& displayed);

// ---- Recent changes.

// What sync did to a path, for the user's list of recent changes.
enum class RecentAction { Sent, Received, Trash, Held, Conflict };

// The action as `recent` answers it: "sent", "received", "trash" (moved to
// the desktop trash), "held" (a local deletion kept for the user) or
// "conflict". These names are part of the command's answer and stay.
std::string_view recent_action_name(RecentAction action);

// The newest store::kRecentKept events of both databases together, newest
// first; company paths are displayed under "Файлы компании/".
std::vector<store::RecentEvent> recent_items(Shared& shared);

// The folder to show for `displayed` (a path as the user sees it, relative
// to the sync folder `root`): the folder holding it, or the nearest folder
// above that is still there. Refused, with a text for the user, when the
// path is absolute, has an empty, "." or ".." component or bytes that are not
// UTF-8, or leads outside `root` (through a link, say).
Result<std::filesystem::path, std::string> folder_to_show(const std::filesystem::path& root,
                                                          const std::string& displayed);

// ---- Conflict copies.

// The name a conflict copy stood for: "{stem}{ext}" for a name that
// conflict_file_name made ("{stem} (конфликт, ПК YYYY-MM-DD HH-MM){ (n)}{ext}"),
// none for any other name.
std::optional<std::string> conflict_original_name(std::string_view copy_name);

// A conflict copy in the sync folder with the path it belongs to, both as
// the user sees them (company ones under "Файлы компании/"). A copy a pass
// on this computer made holds this computer's version and `path` the
// drive's; a copy another computer made arrives here like any file.
struct ConflictPair {
  std::string path;
  std::string copy;
  std::optional<LocalItem> path_item;  // none when nothing is at `path` now
  LocalItem copy_item;
  bool made_here = false;  // a pass on this computer made the copy
};

// Every conflict copy under `folder` (company ones below its company
// folder), by copy path, found by name; the scan's rules apply (no links
// followed, ignored names and the service folder left out).
// `made_here` is read from the databases of `shared`.
std::vector<ConflictPair> conflict_pairs(const std::filesystem::path& folder);
std::vector<ConflictPair> conflict_pairs(Shared& shared, const std::filesystem::path& folder);

// ---- Settling a conflict.

// Which content of a conflict pair stays: the computer's (the copy's), the
// drive's (the path's), or both under names of their own.
enum class KeepChoice { Mine, Drive, Both };

// For tests: called with the name of each step about to change something
// ("send_mine", "send_drive", "trash", "rename", "record"); false ends the
// work right there, as a kill would.
using SettleSteps = std::function<bool(std::string_view step)>;

// Settles one pair that conflict_pairs lists (displayed paths), under
// Shared::folder_work so no pass meets it half done; errors are Russian
// texts for the user.
// Mine/Drive: the chosen content becomes the current version of `path` on
// the drive, the other one is first kept among that file's versions (the
// drive's content is sent again on top of the computer's, never written
// over), and on the computer the content not kept goes to the desktop trash.
// The copy then leaves the folder, so a pass holds it as any local deletion.
// Both: the copy takes the first free name "{stem} N{ext}" from N = 2.
// Refused, changing nothing on the drive, when a path is not such a pair,
// `path` is not synced yet or was edited since, or a file changes meanwhile.
// Broken off at any step, nothing is lost: a pass or another call finishes.
Result<void, std::string> settle_conflict(Shared& shared, const std::string& path, const std::string& copy,
                                          KeepChoice keep, const SettleSteps& steps = {});

// Whether `displayed` is a relative path of plain names: not empty, valid
// UTF-8 without NUL, no empty, "." or ".." component, no leading "/".
bool is_plain_relative(std::string_view displayed);

// ---- Folders left out of this computer (selective sync).

// The drive folders kept off this computer, as displayed paths (company ones
// under "Файлы компании/"), sorted, none below another. Kept in the personal
// database's `config`, which forgets them with the account (reset_sync).
std::vector<std::string> left_out_folders(store::Database& personal);

// Leaves out exactly `paths` and wakes the engine, which removes the local
// copies itself (never as deletions, never touching the drive). Refused,
// storing nothing, with a text for the user naming the path: when a path is
// not a relative path of a folder on the drive (one left out already may be
// gone from the drive since), or when a folder newly left out holds anything
// on this computer not yet sent to the drive (a new or edited file, a new
// folder, a held deletion, something that cannot be read).
Result<void, std::string> set_left_out_folders(Shared& shared, const std::vector<std::string>& paths);

// "Не все папки на этом компьютере" while any folder is left out, else empty.
std::string left_out_note(store::Database& personal);

// A folder of the drive as the mirror knows it, with the bytes and number
// of the files below it.
struct DriveFolder {
  std::string path;  // displayed (company ones under "Файлы компании/")
  int64_t size = 0;
  int64_t files = 0;
  bool operator==(const DriveFolder&) const = default;
};

// Every folder of both mirrors that a pass would sync, sorted by path.
std::vector<DriveFolder> drive_folders(Shared& shared);

// Marks each path and everything recorded below it to be brought back from
// the drive, then wakes the engine. Paths without an entry change nothing.
void restore(Shared& shared, const std::vector<std::string>& paths);

// Asks the server to delete the recorded nodes of `paths` (displayed paths;
// unrecorded ones are skipped) and answers its confirmation object as sent.
// Errors are the window's texts: "Нечего удалять", "Удаляйте свои файлы и
// файлы компании по отдельности", "Требуется вход", or the server's command
// text. Nothing is sent when it fails before the request.
Result<nlohmann::json, std::string> delete_remote(Shared& shared, const std::vector<std::string>& paths);

// Passes one factor's code to the confirmation and answers its object as
// sent; a "completed" one wakes the engine. Errors as delete_remote.
Result<nlohmann::json, std::string> submit_factor(Shared& shared, const std::string& confirmation_id,
                                                  const std::string& factor, const std::string& code);

// Cancels the confirmation when signed in; every outcome is ignored.
void cancel_confirmation(Shared& shared, const std::string& confirmation_id);

}  // namespace korvel::engine
