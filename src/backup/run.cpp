// One run of one backup source: scan, guard, snapshot copies, uploads into
// the source's folder on the drive, gone marking and the outcome.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <system_error>
#include <vector>

#include "backup/backup.h"
#include "backup/run_parts.h"
#include "backup/source_watch.h"
#include "platform/file_info.h"
#include "platform/source_file.h"

namespace korvel::backup {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kGuardFiles = 50;
constexpr auto kProgressEvery = std::chrono::milliseconds(400);
// File rows are written in batches of this many, or when the oldest waited
// this long.
constexpr std::size_t kRowsAtOnce = 64;
constexpr auto kRowsWaitAtMost = std::chrono::milliseconds(400);

constexpr char kUnavailable[] = "Папка недоступна: отключён диск или папку переместили";
constexpr char kClash[] = "имя не в UTF-8 совпало с именем другого файла";

// The sync folder or the data folder as the scan spells paths: resolved
// through links as far as it exists.
fs::path real_or_normal(const fs::path& folder) {
  auto real = platform::real_path(folder);
  return real.ok() ? *real : folder.lexically_normal();
}

// The server refused what one request carried (status 400: a name too long
// for the drive, say): the fault is that name's, not the run's.
bool is_refused_name(const api::ApiError& error) {
  return error.kind == api::ApiErrorKind::Failed && error.status == 400;
}

Outcome outcome_of_error(const api::ApiError& error) {
  if (error.kind == api::ApiErrorKind::Unauthorized) return {std::nullopt, "offline", "Требуется вход в программу"};
  if (error.kind == api::ApiErrorKind::Unreachable)
    return {std::nullopt, "offline", "Нет связи с диском, повторим через 15 минут"};
  return {std::nullopt, "error", error.display_text()};
}

// The part of a relative path before its last "/", and the part after it.
std::pair<std::string, std::string> split_last(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Calls `visit(path, a, b)` for every path of the two maps, in order, with
// null for the side that lacks it.
template <typename A, typename B, typename Visit>
void walk_together(const SortedMap<A>& as, const SortedMap<B>& bs, Visit visit) {
  auto a = as.begin();
  auto b = bs.begin();
  while (a != as.end() || b != bs.end()) {
    if (b == bs.end() || (a != as.end() && a->first < b->first)) {
      visit(a->first, &a->second, static_cast<const B*>(nullptr));
      ++a;
    } else if (a == as.end() || b->first < a->first) {
      visit(b->first, static_cast<const A*>(nullptr), &b->second);
      ++b;
    } else {
      visit(a->first, &a->second, &b->second);
      ++a;
      ++b;
    }
  }
}

class Run {
 public:
  Run(BackupService& service, const api::ApiClient& client, const store::BackupSource& source, int64_t now)
      : service_(service), db_(service.shared().personal()), client_(client), source_(source), now_(now),
        fence_(store::WriteFence::held(db_)) {}

  void go() {
    service_.take_requested(source_.id);
    plan_ = service_.watches().begin(source_);
    if (plan_.skip_walk) {
      totals_ = plan_.totals;
      service_.set_run_totals(source_.id, totals_);
    }
    db_.start_backup_run(source_.id, now_);
    service_.emit();
    std::optional<Outcome> outcome = copy();
    // A run stopped midway (a sign-out, the source removed) leaves the rows
    // to whoever changed them: the window counts them again.
    if (!outcome) service_.set_run_totals(source_.id, std::nullopt);
    if (outcome) db_.finish_backup_run(source_.id, outcome->ok_time, outcome->state, outcome->message);
    // A source removed during its run may have had a file row written after
    // the removal; a later source given the same id must not inherit it.
    std::optional<store::BackupSource> after = service_.find_source(source_.id);
    if (!after) {
      db_.remove_backup_source(source_.id);
      service_.forget(source_.id);
    } else if (outcome && outcome->state == "ok") {
      // Every file was copied or found unchanged: until the watcher sees a
      // change, the rows are the disk.
      service_.watches().settle(source_.id, plan_, totals_, after->remote_id);
    }
    service_.set_detail("");
    service_.emit();
    // Kept until now so that the last event of a run that went through
    // costs no count over the rows either: they are what it wrote.
    service_.set_run_totals(source_.id, std::nullopt);
    std::error_code ignored;
    fs::remove_all(service_.scratch(), ignored);
  }

 private:
  // The run up to its outcome; none when the source was removed meanwhile.
  std::optional<Outcome> copy() {
    std::error_code error;
    if (!fs::is_directory(source_.path, error)) return Outcome{std::nullopt, "error", kUnavailable};
    if (plan_.skip_walk) return outcome_of(source_.kind, 0, 0, "", now_);

    // Neither the sync folder (already on the drive) nor Korvel's own data
    // (its databases, locked while in use) is ever copied.
    std::vector<fs::path> skipped{real_or_normal(service_.data_dir())};
    if (auto folder = db_.get_setting("folder"); folder && !folder->empty()) skipped.push_back(real_or_normal(*folder));
    // The scan waits on the disk and the load on the processor, so they run
    // side by side.
    SeenMap seen;
    std::vector<std::string> clashes;
    std::size_t folders = 0;
    {
      std::jthread scan([&] {
        ScanResult scanned = scan_source(source_.path, skipped);
        seen = std::move(scanned.files);
        clashes = std::move(scanned.clashes);
        folders = scanned.folders;
      });
      std::vector<std::pair<std::string, store::BackupFile>> rows;
      for (store::BackupFile& file : db_.load_backup_files(source_.id)) {
        count(file, +1);
        std::string path = file.path;
        rows.emplace_back(std::move(path), std::move(file));
      }
      known_ = SortedMap<store::BackupFile>(std::move(rows));
    }
    service_.set_run_totals(source_.id, totals_);
    if (folders > kWatchedFoldersAtMost) service_.watches().unwatch(source_.id);

    // One walk over the two sorted maps together sorts every path: new or
    // changed (to copy), changed among the live rows (for the guard), or
    // gone from the disk.
    std::vector<std::string> to_copy;
    std::vector<std::string> gone;
    int64_t live = 0;
    int64_t changed = 0;
    walk_together(seen, known_, [&](const std::string& path, const SeenFile* file, const store::BackupFile* row) {
      if (row && !row->gone) ++live;
      if (!file) {
        if (!row->gone) gone.push_back(path);
        return;
      }
      const bool differs = !row || row->size != file->size || row->mtime != file->mtime;
      if (row && !row->gone && differs) ++changed;
      if (differs || row->gone) to_copy.push_back(path);
    });
    if (auto stop = guard(live, changed)) return stop;
    for (const std::string& path : clashes) fail_file(path, kClash);

    fs::create_directories(service_.scratch(), error);
    if (error) return Outcome{std::nullopt, "error", "Временная папка: " + error.message()};

    // Who holds files open for writing, asked once per run and only when
    // there is something to copy. The source's folder is opened once: every
    // file is reached from it, so a folder on the way that is swapped for a
    // link meanwhile is not followed out of the source.
    if (!to_copy.empty()) {
      writers_ = platform::OpenWriters::gather();
      auto opened = platform::SourceFolder::open(source_.path);
      if (!opened.ok()) return Outcome{std::nullopt, "error", kUnavailable};
      folder_.emplace(std::move(*opened));
    }
    // Several files go up at once: a small file costs a few round trips and
    // little else, so one at a time would leave the run waiting on them.
    std::atomic<std::size_t> next{0};
    {
      std::vector<std::jthread> helpers;
      for (std::size_t k = 1; k < std::min(kUploadsAtOnce, to_copy.size()); ++k)
        helpers.emplace_back([&, k] { copy_files(to_copy, seen, next, k); });
      copy_files(to_copy, seen, next, 0);
    }
    write_pending();
    if (removed_ || session_over_) return std::nullopt;
    if (fatal_) return fatal_;

    // The copiers wrote rows only for paths on the disk, so what was gone
    // before them is gone still.
    if (!gone.empty()) {
      db_.mark_backup_files_gone(source_.id, gone);
      for (const std::string& path : gone) {
        store::BackupFile& file = known_.at(path);
        count(file, -1);
        file.gone = true;
        count(file, +1);
      }
      service_.set_run_totals(source_.id, totals_);
    }

    if (!source_.remote_id && !folders_.count("")) {
      auto folder = find_folder("");
      if (!folder.ok()) return outcome_of_error(folder.error());
    }
    return outcome_of(source_.kind, busy_, failed_, last_failure_, now_);
  }

  // One of the run's copiers: takes the next file of `to_copy` until none is
  // left or the run stops. `k` names its own snapshot file, which is
  // rewritten for each file and goes with the scratch folder at the end:
  // creating and deleting a file for each small file costs more than
  // copying it.
  void copy_files(const std::vector<std::string>& to_copy, const SeenMap& seen, std::atomic<std::size_t>& next,
                  std::size_t k) {
    const fs::path snapshot = service_.scratch() / (std::to_string(source_.id) + "-" + std::to_string(k) + ".snap");
    // Each copier writes rows under the fence of the pass that started the
    // run, and stops once a sign-out or another account broke it.
    std::optional<store::WriteFence> fence;
    if (fence_) fence.emplace(db_, *fence_);
    while (!stop_.load()) {
      if (fence && fence->broken()) {
        session_over_ = true;
        stop_ = true;
        return;
      }
      const std::size_t i = next.fetch_add(1);
      if (i >= to_copy.size()) return;
      // A source removed meanwhile stops every copier at its next file.
      if (!service_.find_source(source_.id)) {
        removed_ = true;
        stop_ = true;
        return;
      }
      const std::string& path = to_copy[i];
      std::optional<Outcome> fatal = copy_one(path, to_copy.size(), disk_path_of(path, seen.at(path)), snapshot);
      finished_.fetch_add(1);
      if (fatal) {
        std::lock_guard lock(mu_);
        if (!fatal_) fatal_ = std::move(fatal);
        stop_ = true;
        return;
      }
    }
  }

  // Copies one file and sends it unless the drive has its content already;
  // an outcome only when the whole run must stop.
  std::optional<Outcome> copy_one(const std::string& path, std::size_t count, const std::string& disk,
                                  const fs::path& snapshot) {
    auto copied = copy_to_snapshot(*folder_, disk, snapshot, *writers_);
    if (!copied.ok()) {
      if (copied.error().busy) {
        std::lock_guard lock(mu_);
        ++busy_;
      } else {
        fail_file(path, copied.error().text);
      }
      return std::nullopt;
    }
    store::BackupFile row{path, copied->size, copied->mtime, copied->sha256, false};
    {
      std::lock_guard lock(mu_);
      if (auto it = known_.find(path); it != known_.end() && it->second.sha256 == copied->sha256) {
        record(std::move(row));
        return std::nullopt;
      }
    }

    auto [parent, name] = split_last(path);
    // The folder is passed in: clang 14 cannot capture a structured binding.
    api::ApiResult<int64_t> folder = [&](const auto& under) {
      std::lock_guard lock(folders_mu_);
      return find_folder(under);
    }(parent);
    if (!folder.ok()) {
      if (!is_refused_name(folder.error())) return outcome_of_error(folder.error());
      fail_file(path, folder.error().message);
      return std::nullopt;
    }
    const std::string prefix = source_.name + ": " + path;
    bool first = true;
    api::UploadRequest request;
    request.parent_id = *folder;
    request.name = name;
    request.local_file = snapshot;
    if (copied->held) request.content = *copied->held;
    request.sha256 = copied->sha256;
    request.progress = [&](uint64_t sent, uint64_t total) { progress(prefix, count, first, sent, total); };
    auto uploaded = client_.upload(request);
    if (!uploaded.ok()) {
      // A conflict or a refused name fails this file only.
      const api::ApiError& error = uploaded.error();
      if (error.kind != api::ApiErrorKind::Conflict && !is_refused_name(error)) return outcome_of_error(error);
      fail_file(path, error.message);
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    record(std::move(row));
    return std::nullopt;
  }

  // Counts one file as not copied, with why, for the source's message.
  void fail_file(const std::string& path, const std::string& why) {
    std::lock_guard lock(mu_);
    ++failed_;
    last_failure_ = path + ": " + why;
  }

  // Adds (`sign` +1) or takes away (-1) one file row in the run's totals.
  void count(const store::BackupFile& file, int sign) {
    if (file.gone) {
      totals_.gone += sign;
    } else {
      totals_.files += sign;
      totals_.bytes += sign * file.size;
    }
  }

  // Queues a file row; the queue is written when it is full or old enough.
  // Under mu_ while copiers run.
  void record(store::BackupFile row) {
    if (pending_.empty()) pending_since_ = Clock::now();
    pending_.push_back(std::move(row));
    if (pending_.size() >= kRowsAtOnce || Clock::now() - pending_since_ >= kRowsWaitAtMost) write_pending();
  }

  // Writes the queued rows in one transaction and only then counts them in
  // the run's totals, so the totals the window gets are those of the rows
  // written. A run killed meanwhile loses only rows of files already on the
  // drive: the next run sends them again. Under mu_ while copiers run.
  void write_pending() {
    if (pending_.empty()) return;
    db_.put_backup_files(source_.id, pending_);
    for (store::BackupFile& row : pending_) {
      // A row of a new path is only counted: each path is copied once a
      // run, so nothing looks it up again, and inserting into the sorted
      // rows would move every row after it.
      count(row, +1);
      if (auto it = known_.find(row.path); it != known_.end()) {
        count(it->second, -1);
        it->second = std::move(row);
      }
    }
    pending_.clear();
    service_.set_run_totals(source_.id, totals_);
  }

  // The mass-change guard over `changed` of the `live` rows: a stop, or
  // none to go on.
  std::optional<Outcome> guard(int64_t live, int64_t changed) {
    if (changed < kGuardFiles || 3 * changed < live) return std::nullopt;
    if (service_.take_allowed(source_.id)) return std::nullopt;
    return Outcome{std::nullopt, "warning",
                   "Изменено сразу " + std::to_string(changed) +
                       " файлов. Копия этой папки приостановлена: если это не вы, проверьте компьютер на вирусы. "
                       "Прежние версии на диске целы."};
  }

  // The drive folder for a relative folder path, created when missing; a
  // folder whose name the server refused stays refused for the run.
  api::ApiResult<int64_t> find_folder(const std::string& path) {
    if (auto it = refused_.find(path); it != refused_.end()) return it->second;
    auto found = create_folder(path);
    // Each file below a refused folder fails with it, without asking the
    // server again.
    if (!found.ok() && is_refused_name(found.error())) refused_.emplace(path, found.error());
    return found;
  }

  // find_folder without the refusals: known, or created now.
  api::ApiResult<int64_t> create_folder(const std::string& path) {
    if (auto it = folders_.find(path); it != folders_.end()) return it->second;
    std::optional<int64_t> id;
    if (path.empty()) {
      auto top = client_.create_folder(kTopFolder, std::nullopt);
      if (!top.ok()) return fail(top.error());
      auto device = client_.create_folder(service_.device_name(), top->id);
      if (!device.ok()) return fail(device.error());
      auto own = client_.create_folder(source_.name, device->id);
      if (!own.ok()) return fail(own.error());
      db_.set_backup_remote(source_.id, own->id);
      id = own->id;
    } else {
      auto [parent, name] = split_last(path);
      auto parent_id = find_folder(parent);
      if (!parent_id.ok()) return fail(parent_id.error());
      auto own = client_.create_folder(name, *parent_id);
      if (!own.ok()) return fail(own.error());
      id = own->id;
    }
    folders_[path] = *id;
    return *id;
  }

  // The first call during each upload always sets the text; the event that
  // carries it to the window goes at most every 400 ms across the run, so a
  // run of many small files sends a few events a second, not one a file. A
  // text set without its event goes with the next one. The event is sent
  // under the lock that set the text: it reads the text back, and another
  // copier's text set in between would take its place. The count in the
  // text is of the files finished so far, read as the text is set under the
  // lock, so it only grows: with several copiers at once, a file's place in
  // the list would make it go back and forth.
  void progress(const std::string& prefix, std::size_t count, bool& first, uint64_t sent, uint64_t total) {
    std::lock_guard lock(progress_mu_);
    const Clock::time_point now = Clock::now();
    const bool due = now - last_progress_ > kProgressEvery;
    if (!first && !due) return;
    first = false;
    const uint64_t percent = total == 0 ? 100 : sent * 100 / total;
    service_.set_detail(prefix + " (" + std::to_string(finished_.load()) + " из " + std::to_string(count) + "), " +
                        std::to_string(percent) + "%");
    if (!due) return;
    last_progress_ = now;
    service_.emit();
  }

  BackupService& service_;
  store::Database& db_;
  const api::ApiClient& client_;
  store::BackupSource source_;
  int64_t now_;
  std::optional<platform::OpenWriters> writers_;
  std::optional<platform::SourceFolder> folder_;  // the source's folder, opened once when there is work
  std::optional<store::WriteFence::Mark> fence_;  // of the pass that started the run
  SourceWatches::Plan plan_;

  std::mutex folders_mu_;
  std::map<std::string, int64_t> folders_;  // guarded by folders_mu_ while copiers run
  std::map<std::string, api::ApiError> refused_;  // guarded by folders_mu_ while copiers run

  std::mutex mu_;
  // The file rows of the source as the run found them, each replaced when
  // the run writes it again, and the totals of the rows written; the counts
  // of files not copied. Guarded by mu_ while copiers run.
  SortedMap<store::BackupFile> known_;
  std::vector<store::BackupFile> pending_;  // copied and sent, not yet written
  Clock::time_point pending_since_;
  store::BackupTotals totals_;
  int64_t busy_ = 0;
  int64_t failed_ = 0;
  std::string last_failure_;
  std::optional<Outcome> fatal_;  // the first error that stops the run

  std::atomic<std::size_t> finished_{0};  // files done with, copied or not
  std::atomic<bool> stop_{false};
  std::atomic<bool> removed_{false};
  std::atomic<bool> session_over_{false};

  std::mutex progress_mu_;
  Clock::time_point last_progress_;  // guarded by progress_mu_
};

}  // namespace

void run_source(BackupService& service, const api::ApiClient& client, const store::BackupSource& source,
                int64_t now) {
  service.run_started();
  Run(service, client, source, now).go();
  service.run_ended();
}

}  // namespace korvel::backup
