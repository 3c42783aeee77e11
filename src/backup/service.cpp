// BackupService: the source list as the commands change it, the record the
// window shows, and the sets through which the commands steer the scheduler.
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "backup/backup.h"
#include "backup/source_watch.h"
#include "platform/dirs.h"
#include "platform/file_info.h"
#include "platform/host.h"
#include "platform/source_file.h"

namespace korvel::backup {
namespace {

namespace fs = std::filesystem;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty optional becomes JSON null, so the key is still present in the source's view.
nlohmann::ordered_json optional_json(const std::optional<int64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The sync folder in canonical form, as far as it can be resolved.
std::optional<fs::path> sync_folder(store::Database& db) {
  // An unset or empty "folder" setting means there is no sync folder. If the folder cannot be
  // resolved (for example, it is missing), its lexically normal spelling is returned instead, so
  // the containment check in add still applies.
  std::optional<std::string> folder = db.get_setting("folder");
  if (!folder || folder->empty()) return std::nullopt;
  auto real = platform::real_path(*folder);
  return real.ok() ? *real : fs::path(*folder).lexically_normal();
}

// Opened in binary mode so the bytes arrive unchanged. Returns nullopt when the file cannot be
// opened or a read fails, and an empty string for an empty file.
std::optional<std::string> read_text_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

BackupService::BackupService(std::shared_ptr<Shared> shared, fs::path scratch, fs::path data_dir)
    : shared_(std::move(shared)), scratch_(std::move(scratch)), data_dir_(std::move(data_dir)),
      watches_(std::make_unique<SourceWatches>()) {}

BackupService::~BackupService() = default;

// The name derived from the host is stored on the first call, so later calls return the stored
// name even if the host name changes.
std::string BackupService::device_name() {
  store::Database& db = shared_->personal();
  if (auto stored = db.get_setting("device")) return *stored;
  std::string name = folder_name(platform::host_name());
  db.set_setting("device", name);
  return name;
}

nlohmann::ordered_json BackupService::overview() {
  store::Database& db = shared_->personal();
  const int64_t now = now_seconds();
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const store::BackupSource& source : db.load_backup_sources()) {
    // Totals placed by set_run_totals take precedence over the stored ones until they are cleared
    // with nullopt.
    std::optional<store::BackupTotals> kept = run_totals(source.id);
    store::BackupTotals totals = kept ? *kept : db.backup_totals(source.id);
    nlohmann::ordered_json view;
    view["id"] = source.id;
    view["path"] = source.path;
    view["name"] = source.name;
    view["kind"] = source.kind;
    view["every_hours"] = source.every_hours;
    view["remote_id"] = optional_json(source.remote_id);
    // The last success is formatted relative to the same `now` for every source in this record.
    view["last_ok"] = source.last_ok ? nlohmann::ordered_json(format_last_ok(*source.last_ok, now))
                                     : nlohmann::ordered_json(nullptr);
    view["files"] = totals.files;
    view["bytes"] = totals.bytes;
    view["gone"] = totals.gone;
    view["state"] = source.state;
    view["message"] = source.message;
    sources.push_back(std::move(view));
  }
  nlohmann::ordered_json record;
  record["device"] = device_name();
  record["sources"] = std::move(sources);
  record["detail"] = detail();
  return record;
}

std::optional<store::BackupTotals> BackupService::run_totals(int64_t id) {
  std::lock_guard lock(totals_mu_);
  auto kept = run_totals_.find(id);
  if (kept == run_totals_.end()) return std::nullopt;
  return kept->second;
}

// Passing nullopt removes the kept totals, so overview falls back to the database totals for this
// source.
void BackupService::set_run_totals(int64_t id, std::optional<store::BackupTotals> totals) {
  std::lock_guard lock(totals_mu_);
  if (totals) {
    run_totals_[id] = *totals;
  } else {
    run_totals_.erase(id);
  }
}

// Rebuilds the whole record and sends it as the "backup" event; each command below calls this
// after changing state.
void BackupService::emit() { shared_->events().emit("backup", overview()); }

nlohmann::ordered_json BackupService::suggestions() {
  // Only the special folders that resolve and currently exist as directories are offered.
  const std::pair<platform::SpecialDir, const char*> standard[] = {
      {platform::SpecialDir::Documents, "Документы"},
      {platform::SpecialDir::Desktop, "Рабочий стол"},
      {platform::SpecialDir::Pictures, "Изображения"},
  };
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const auto& [which, title] : standard) {
    std::optional<fs::path> dir = platform::user_special_dir(which);
    std::error_code error;
    if (!dir || !fs::is_directory(*dir, error)) continue;
    nlohmann::ordered_json row;
    row["title"] = title;
    row["path"] = dir->string();
    folders.push_back(std::move(row));
  }

  nlohmann::ordered_json bases = nlohmann::ordered_json::array();
  std::optional<fs::path> list = platform::onec_base_list();
  // A missing or unreadable base list is parsed as empty text.
  std::optional<std::string> text = list ? read_text_file(*list) : std::nullopt;
  for (const OneCBase& base : parse_ibases(text.value_or(""))) {
    std::error_code error;
    // The size is that of 1Cv8.1CD inside the base's folder; it is null when that size cannot be
    // read.
    auto size = fs::file_size(fs::path(base.path) / "1Cv8.1CD", error);
    nlohmann::ordered_json row;
    row["name"] = base.name;
    row["path"] = base.path;
    row["size"] = error ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(static_cast<int64_t>(size));
    bases.push_back(std::move(row));
  }

  nlohmann::ordered_json result;
  result["folders"] = std::move(folders);
  result["bases"] = std::move(bases);
  return result;
}

// The checks run in order: known kind, path resolves, the resolved path is itself a folder, not a
// whole drive, not inside the sync folder, and no overlap in either direction with an existing
// source. For example, with /home/u/Docs already a source, adding /home/u fails because Docs lies
// within it.
Result<void> BackupService::add(const std::string& path, const std::string& kind,
                                const std::optional<std::string>& name) {
  if (kind != "folder" && kind != "1c") return TextError{"Неизвестный вид копии"};
  auto canonical = platform::real_path(path);
  if (path.empty() || !canonical.ok()) return TextError{"Папка не найдена"};
  auto info = platform::lstat_info(*canonical);
  if (!info || info->kind != platform::FileInfo::Kind::Folder) return TextError{"Это не папка"};
  // A drive root such as "/" has no relative part, so it is rejected here.
  if (!canonical->has_relative_path()) return TextError{"Выберите папку, а не весь диск"};

  store::Database& db = shared_->personal();
  if (auto folder = sync_folder(db); folder && path_within(*canonical, *folder))
    return TextError{"Эта папка внутри папки синхронизации и уже есть на диске"};
  std::vector<store::BackupSource> sources = db.load_backup_sources();
  std::vector<std::string> names;
  for (const store::BackupSource& source : sources) {
    if (path_within(*canonical, source.path) || path_within(source.path, *canonical))
      return TextError{"Пересекается с папкой «" + source.name + "», она уже копируется"};
    names.push_back(source.name);
  }

  // The name comes from the caller or from the folder's last component, and is then made distinct
  // from every existing source name.
  std::string chosen = unique_name(folder_name(name ? *name : canonical->filename().string()), names);
  // 1C bases default to every 24 hours and folders to every hour; request_run then wakes the
  // backup thread so the first copy starts without waiting out its sleep.
  int64_t id = db.add_backup_source(canonical->string(), chosen, kind, kind == "1c" ? 24 : 1);
  request_run(id);
  emit();
  return {};
}

void BackupService::remove(int64_t id) {
  shared_->personal().remove_backup_source(id);
  // Drops any pending request, a granted permission and the source's watcher, so a reused id
  // starts clean.
  forget(id);
  emit();
}

Result<void> BackupService::set_every(int64_t id, int64_t hours) {
  // Only the schedules of 1, 4 and 24 hours are accepted; the id itself is not checked here.
  if (hours != 1 && hours != 4 && hours != 24) return TextError{"Такого расписания нет"};
  shared_->personal().set_backup_every(id, hours);
  emit();
  return {};
}

// nullopt requests every source. Ids go into a set, so repeated requests for one source merge into
// one. The waker is called after the lock is released.
void BackupService::request_run(std::optional<int64_t> id) {
  std::vector<int64_t> ids;
  if (id) {
    ids.push_back(*id);
  } else {
    for (const store::BackupSource& source : shared_->personal().load_backup_sources()) ids.push_back(source.id);
  }
  {
    std::lock_guard lock(requested_mu_);
    requested_.insert(ids.begin(), ids.end());
  }
  wake();
}

// The permission is consumed once by take_allowed, which returns true only for the first call
// after each allow.
void BackupService::allow(int64_t id) {
  {
    std::lock_guard lock(allowed_mu_);
    allowed_.insert(id);
  }
  request_run(id);
}

// Reads the whole source list on each call; returns nullopt for an unknown id.
std::optional<store::BackupSource> BackupService::find_source(int64_t id) {
  for (store::BackupSource& source : shared_->personal().load_backup_sources()) {
    if (source.id == id) return std::move(source);
  }
  return std::nullopt;
}

bool BackupService::is_requested(int64_t id) {
  std::lock_guard lock(requested_mu_);
  return requested_.count(id) > 0;
}

void BackupService::take_requested(int64_t id) {
  std::lock_guard lock(requested_mu_);
  requested_.erase(id);
}

bool BackupService::take_allowed(int64_t id) {
  std::lock_guard lock(allowed_mu_);
  return allowed_.erase(id) > 0;
}

void BackupService::forget(int64_t id) {
  take_requested(id);
  take_allowed(id);
  watches_->forget(id);
}

std::string BackupService::detail() {
  std::lock_guard lock(detail_mu_);
  return detail_;
}

void BackupService::set_detail(std::string detail) {
  std::lock_guard lock(detail_mu_);
  detail_ = std::move(detail);
}

void BackupService::set_waker(std::function<void()> wake) {
  std::lock_guard lock(wake_mu_);
  wake_ = std::move(wake);
}

// The callback is copied under the lock and called outside it, so set_waker can run meanwhile.
// Before any waker is set this does nothing, but requests remain in requested_ for the next pass
// to see.
void BackupService::wake() {
  std::function<void()> wake;
  {
    std::lock_guard lock(wake_mu_);
    wake = wake_;
  }
  if (wake) wake();
}

}  // namespace korvel::backup
