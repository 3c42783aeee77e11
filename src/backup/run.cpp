// One run of one backup source: scan, guard, snapshot copies, uploads into
// the source's folder on the drive, gone marking and the outcome.
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "backup/backup.h"
#include "backup/run_parts.h"
#include "platform/file_info.h"
#include "platform/source_file.h"

namespace korvel::backup {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kGuardFiles = 50;
constexpr auto kProgressEvery = std::chrono::milliseconds(400);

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

class Run {
 public:
  Run(BackupService& service, const api::ApiClient& client, const store::BackupSource& source, int64_t now)
      : service_(service), db_(service.shared().personal()), client_(client), source_(source), now_(now) {}

  void go() {
    service_.take_requested(source_.id);
    db_.start_backup_run(source_.id, now_);
    service_.emit();
    std::optional<Outcome> outcome = copy();
    service_.set_run_totals(source_.id, std::nullopt);
    if (outcome) db_.finish_backup_run(source_.id, outcome->ok_time, outcome->state, outcome->message);
    // A source removed during its run may have had a file row written after
    // the removal; a later source given the same id must not inherit it.
    if (!service_.find_source(source_.id)) db_.remove_backup_source(source_.id);
    service_.set_detail("");
    service_.emit();
    std::error_code ignored;
    fs::remove_all(service_.scratch(), ignored);
  }

 private:
  // The run up to its outcome; none when the source was removed meanwhile.
  std::optional<Outcome> copy() {
    std::error_code error;
    if (!fs::is_directory(source_.path, error))
      return Outcome{std::nullopt, "error", "Папка недоступна: отключён диск или папку переместили"};

    std::optional<fs::path> sync_folder;
    if (auto folder = db_.get_setting("folder"); folder && !folder->empty()) {
      auto real = platform::real_path(*folder);
      sync_folder = real.ok() ? *real : fs::path(*folder).lexically_normal();
    }
    SeenMap seen = scan_source(source_.path, sync_folder);
    for (store::BackupFile& file : db_.load_backup_files(source_.id)) {
      count(file, +1);
      known_.emplace(file.path, std::move(file));
    }
    service_.set_run_totals(source_.id, totals_);

    if (auto stop = guard(seen, known_)) return stop;

    std::vector<std::string> to_copy;
    for (const auto& [path, file] : seen) {
      auto it = known_.find(path);
      if (it == known_.end() || it->second.gone || it->second.size != file.size || it->second.mtime != file.mtime)
        to_copy.push_back(path);
    }

    fs::create_directories(service_.scratch(), error);
    if (error) return Outcome{std::nullopt, "error", "Временная папка: " + error.message()};
    const fs::path snapshot = service_.scratch() / (std::to_string(source_.id) + ".snap");

    // Who holds files open for writing, asked once per run and only when
    // there is something to copy.
    std::optional<platform::OpenWriters> writers;
    int64_t busy = 0;
    int64_t failed = 0;
    std::string last_failure;
    for (std::size_t i = 0; i < to_copy.size(); ++i) {
      const std::string& path = to_copy[i];
      if (!service_.find_source(source_.id)) return std::nullopt;
      if (!writers) writers = platform::OpenWriters::gather();

      auto copied = copy_to_snapshot(seen.at(path).local, snapshot, *writers);
      if (!copied.ok()) {
        if (copied.error().busy) {
          ++busy;
        } else {
          ++failed;
          last_failure = path + ": " + copied.error().text;
        }
        continue;
      }
      store::BackupFile row{path, copied->size, copied->mtime, copied->sha256, false};
      if (auto it = known_.find(path); it != known_.end() && it->second.sha256 == copied->sha256) {
        record(std::move(row));
        continue;
      }

      auto [parent, name] = split_last(path);
      auto folder = find_folder(parent);
      if (!folder.ok()) return outcome_of_error(folder.error());
      prefix_ = source_.name + ": " + path + " (" + std::to_string(i + 1) + " из " + std::to_string(to_copy.size()) +
                ")";
      first_progress_ = true;
      api::UploadRequest request;
      request.parent_id = *folder;
      request.name = name;
      request.local_file = snapshot;
      request.sha256 = copied->sha256;
      request.progress = [this](uint64_t sent, uint64_t total) { progress(sent, total); };
      auto uploaded = client_.upload(request);
      fs::remove(snapshot, error);
      if (uploaded.ok()) {
        record(std::move(row));
      } else if (uploaded.error().kind == api::ApiErrorKind::Conflict) {
        ++failed;
        last_failure = path + ": " + uploaded.error().message;
      } else {
        return outcome_of_error(uploaded.error());
      }
    }

    std::vector<std::string> gone;
    for (const auto& [path, file] : known_) {
      if (!file.gone && !seen.count(path)) gone.push_back(path);
    }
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
    return outcome_of(source_.kind, busy, failed, last_failure, now_);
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

  // Writes a file row and keeps the run's totals with it.
  void record(store::BackupFile row) {
    db_.put_backup_file(source_.id, row);
    if (auto it = known_.find(row.path); it != known_.end()) {
      count(it->second, -1);
      it->second = row;
    } else {
      known_.emplace(row.path, row);
    }
    count(row, +1);
    service_.set_run_totals(source_.id, totals_);
  }

  // The mass-change guard: a stop, or none to go on.
  std::optional<Outcome> guard(const SeenMap& seen, const std::map<std::string, store::BackupFile>& known) {
    int64_t live = 0;
    int64_t changed = 0;
    for (const auto& [path, file] : known) {
      if (file.gone) continue;
      ++live;
      auto it = seen.find(path);
      if (it != seen.end() && (it->second.size != file.size || it->second.mtime != file.mtime)) ++changed;
    }
    if (changed < kGuardFiles || 3 * changed < live) return std::nullopt;
    if (service_.take_allowed(source_.id)) return std::nullopt;
    return Outcome{std::nullopt, "warning",
                   "Изменено сразу " + std::to_string(changed) +
                       " файлов. Копия этой папки приостановлена: если это не вы, проверьте компьютер на вирусы. "
                       "Прежние версии на диске целы."};
  }

  // The drive folder for a relative folder path, created when missing.
  api::ApiResult<int64_t> find_folder(const std::string& path) {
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

  void progress(uint64_t sent, uint64_t total) {
    Clock::time_point now = Clock::now();
    if (!first_progress_ && now - last_progress_ <= kProgressEvery) return;
    first_progress_ = false;
    last_progress_ = now;
    uint64_t percent = total == 0 ? 100 : sent * 100 / total;
    service_.set_detail(prefix_ + ", " + std::to_string(percent) + "%");
    service_.emit();
  }

  BackupService& service_;
  store::Database& db_;
  const api::ApiClient& client_;
  store::BackupSource source_;
  int64_t now_;
  std::map<std::string, int64_t> folders_;
  // The file rows of the source as the run has written them, and their totals.
  std::map<std::string, store::BackupFile> known_;
  store::BackupTotals totals_;
  std::string prefix_;
  bool first_progress_ = true;
  Clock::time_point last_progress_;
};

}  // namespace

void run_source(BackupService& service, const api::ApiClient& client, const store::BackupSource& source,
                int64_t now) {
  service.run_started();
  Run(service, client, source, now).go();
  service.run_ended();
}

}  // namespace korvel::backup
