// backup: copies chosen folders of the computer to the user's drive, under
// «Резервные копии компьютеров» / device name / source name, on a schedule.
//
// A BackupService is made once at start-up and shared (by shared_ptr) by the
// command handlers and the scheduler thread. The commands change the source
// list in the personal database and steer the scheduler through three sets
// of ids and a wake-up; the scheduler runs one source at a time. A backup
// only ever adds to the drive: nothing here deletes a node on the server.
//
// Threads: any thread may call any method. `requested`, `allowed`, `detail`
// and the wake-up each have their own mutex, held only for the one change
// or copy, never while another lock or the database is taken, and never
// across a request or file work.
//
// Errors: the commands' errors are the window's Russian texts. Database
// writes are infallible (a failed write ends the program, see store.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "common/result.h"
#include "engine/shared.h"
#include "store/store.h"

namespace korvel::backup {

class SourceWatches;

// The drive's top folder that holds every computer's copies.
inline constexpr char kTopFolder[] = "Резервные копии компьютеров";

// ---- Rules without state, each a plain function.

// The folder-name rule for source and device names: "/", "\" and control
// characters U+0000…U+001F become "-"; white space is trimmed, every leading
// and trailing "." removed, white space trimmed again; the first 200
// characters are kept; an empty result, or one of dots only, is "Папка".
// Invalid UTF-8 is replaced.
std::string folder_name(std::string_view text);

// The name a file or folder of a source gets on the drive and in its file
// list. A name in UTF-8 is kept as it is. Any other (an archive's CP1251,
// say) has each byte that is not part of valid UTF-8 written as "%XX"
// (upper-case hex) and each "%" that stands before two hex digits as "%25",
// so that two such names stay two names and the bytes can be read back.
std::string drive_name(std::string_view name);

// `name`, or "{name} ({n})" with the smallest n ≥ 2 that no name in `taken`
// has (byte-wise).
std::string unique_name(const std::string& name, const std::vector<std::string>& taken);

// True when `inner` is `outer` or lies below it, comparing whole path
// components.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A local time for the window: "сегодня в 09:05" when it falls on the local
// date of `now`, else "07.03 в 09:05". Both in seconds since 1970.
std::string format_last_ok(int64_t time, int64_t now);

// One database of the 1C:Enterprise list.
struct OneCBase {
  std::string name;
  std::string path;
  bool operator==(const OneCBase&) const = default;
};

// The file databases listed in the text of an ibases.v8i file, in order,
// each path once (ASCII letter case ignored). Server databases are skipped.
std::vector<OneCBase> parse_ibases(std::string_view text);

// Whether a source is due for a run at `now` (seconds): asked for, never
// run, or its time has come — 15 minutes after the last start for `busy`,
// `error`, `offline` and `running`, `every_hours` otherwise; never while
// `warning` unless asked for.
bool is_due(const store::BackupSource& source, bool requested, int64_t now);

// What a finished run writes into its source.
struct Outcome {
  std::optional<int64_t> ok_time;  // replaces last_ok when present
  std::string state;
  std::string message;
  bool operator==(const Outcome&) const = default;
};

// The outcome of a run that went through all its files: busy files win
// over failed ones; then failures; then success at `now`.
Outcome outcome_of(const std::string& kind, int64_t busy, int64_t failed, const std::string& last_failure,
                   int64_t now);

// ---- The service.

class BackupService {
 public:
  // `scratch` is the folder runs put their snapshot files in; it is removed
  // with its contents after every run. `data_dir` is Korvel's own data
  // folder (its databases), which no run ever copies.
  BackupService(std::shared_ptr<Shared> shared, std::filesystem::path scratch, std::filesystem::path data_dir);
  ~BackupService();

  Shared& shared() { return *shared_; }
  const std::filesystem::path& scratch() const { return scratch_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The device name: `config` key "device", made once from the host name
  // with the folder-name rule and stored.
  std::string device_name();

  // BackupOverview: device, every source as the window shows it, detail.
  nlohmann::ordered_json overview();
  // Emits the `backup` event with the overview.
  void emit();

  // BackupSuggestions: the user's Documents, Desktop and Pictures folders
  // that exist, and the 1C file databases of this user's list.
  nlohmann::ordered_json suggestions();

  // backup_add: validates in order, stores the source (state 'waiting'),
  // asks for its first run and emits. Errors are the window's texts.
  Result<void> add(const std::string& path, const std::string& kind, const std::optional<std::string>& name);
  // backup_remove: forgets the source, its file list, its asked-for run and
  // its mass-change allowance (ids are given again to later sources), emits.
  // The copy on the drive stays. An unknown id changes nothing.
  void remove(int64_t id);
  // backup_every: 1, 4 or 24, else "Такого расписания нет"; emits.
  Result<void> set_every(int64_t id, int64_t hours);
  // backup_run: asks for a run of one source, or of every source.
  void request_run(std::optional<int64_t> id);
  // backup_allow: lets the next mass-change stop of `id` pass once and asks
  // for its run.
  void allow(int64_t id);
  // The source of that id, if there is one.
  std::optional<store::BackupSource> find_source(int64_t id);

  // True while a run of some source is going on (any thread may ask; the
  // update check uses it to find a quiet moment).
  bool run_in_progress() const { return runs_.load() > 0; }

  // ---- For the scheduler.

  bool is_requested(int64_t id);
  // Removes `id` from `requested`.
  void take_requested(int64_t id);
  // Removes `id` from `allowed`; true when it was there.
  bool take_allowed(int64_t id);
  // Removes `id` from `requested` and `allowed` and stops watching it: its
  // source is gone.
  void forget(int64_t id);
  std::string detail();
  void set_detail(std::string detail);
  // Installs the wake-up of the scheduler thread; until then nothing is sent.
  void set_waker(std::function<void()> wake);
  // Wakes the scheduler thread when there is one; never blocks, never fails.
  void wake();
  // Counts a run in or out (run_in_progress).
  void run_started() { runs_.fetch_add(1); }
  void run_ended() { runs_.fetch_sub(1); }
  // The totals of `id` as its run keeps them while it writes file rows, so
  // that the overview it sends with every file costs no count over the file
  // list; none makes the overview count the rows again.
  void set_run_totals(int64_t id, std::optional<store::BackupTotals> totals);
  // Which sources are watched between runs, and what their runs may rely on
  // (see source_watch.h); for the runs alone.
  SourceWatches& watches() { return *watches_; }

 private:
  std::optional<store::BackupTotals> run_totals(int64_t id);

  std::shared_ptr<Shared> shared_;
  std::filesystem::path scratch_;
  std::filesystem::path data_dir_;
  std::atomic<int> runs_{0};

  std::mutex requested_mu_;
  std::set<int64_t> requested_;  // guarded by requested_mu_
  std::mutex allowed_mu_;
  std::set<int64_t> allowed_;  // guarded by allowed_mu_
  std::mutex detail_mu_;
  std::string detail_;  // guarded by detail_mu_
  std::mutex totals_mu_;
  std::map<int64_t, store::BackupTotals> run_totals_;  // guarded by totals_mu_
  std::mutex wake_mu_;
  std::function<void()> wake_;  // guarded by wake_mu_
  std::unique_ptr<SourceWatches> watches_;
};

// ---- The scheduler and the run.

// Runs `source` once on the calling thread with the signed-in `client`, as
// if started at `now` (seconds): scan, mass-change guard, snapshot copy
// with hashing, upload of new content, gone marking, outcome. Emits
// `backup` at its start, on progress (at most every 400 ms) and at its end,
// and removes the scratch folder at the end.
void run_source(BackupService& service, const api::ApiClient& client, const store::BackupSource& source,
                int64_t now);

// One pass of the scheduler at `now`: nothing while signed out, else every
// due source in id order, one after another.
void run_due_sources(BackupService& service, int64_t now);

// Starts the scheduler thread once: a pass, then a wait of up to 60 s for a
// wake-up, for the life of the process.
void start_backup_thread(std::shared_ptr<BackupService> service);

// ---- Restoring a copy from the drive (restore.cpp).

// A name as the backup keeps it on the drive → the name's own bytes. A name
// that is not UTF-8 is stored with its bytes as "%XX" escapes; any other
// name is stored as it is.
std::string stored_name_bytes(std::string_view stored);

// `name` for n = 0, else with " (n)" before its extension: «Отчёт (1).xls».
std::string numbered_name(std::string_view name, int n);

// Where a restore stands: file `index` of `count` (from 1), `sent` of its
// `total` bytes; `path` as the drive names it inside the source.
struct RestoreProgress {
  std::string path;
  int64_t index = 0;
  int64_t count = 0;
  uint64_t sent = 0;
  uint64_t total = 0;
};

// What a restore did: files written under their own name or (`renamed`)
// under the next free «(n)», files whose identical content was already
// there, and files that failed, with the last failure as "{path}: {reason}".
struct RestoreSummary {
  int64_t written = 0;
  int64_t renamed = 0;
  int64_t present = 0;
  int64_t failed = 0;
  std::string last_failure;
  // The window's summary, e.g. "Восстановлено файлов: 3. Уже были в папке: 1".
  std::string text() const;
};

// The folder a restore of `source` may write into: `folder` must be an
// existing folder, and the source's own folder only while it is empty.
// Answers it in canonical form, or the window's Russian refusal.
Result<std::filesystem::path> restore_target(const store::BackupSource& source, const std::string& folder);

// Writes every file below the drive folder `remote_id` into `folder` at its
// path inside that drive folder. Each file arrives through a part file of
// its own and takes its name only when complete; a taken name gets the next
// free «(n)», unless the file there already holds the same bytes (it is then
// left alone and counted `present`), so a restore started again after an
// interruption writes nothing twice; part files an interrupted restore left
// are removed. A file that fails is counted and the next one follows; a
// listing that fails, a lost connection or a sign-out end the restore with
// the error's display text. `progress` is called on this thread before each
// file and as its bytes arrive.
Result<RestoreSummary> restore_copy(const api::ApiClient& client, int64_t remote_id,
                                    const std::filesystem::path& folder,
                                    const std::function<void(const RestoreProgress&)>& progress);

}  // namespace korvel::backup
