// Writing, rotating and saving the diagnostic log. Each fact becomes one line
// "2026-12-15T16:04:05Z <fact>" built only from the typed fields.
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <span>
#include <system_error>

#include "diagnostics/diagnostics.h"
#include "platform/file_io.h"
#include "platform/replace_file.h"

namespace korvel::diagnostics {
namespace {

// The live file. When a line would push it past file_bytes_, it is renamed to kOlder, replacing
// any earlier kOlder, so the log never spans more than these two files.
constexpr char kCurrent[] = "korvel.log";
constexpr char kOlder[] = "korvel.log.1";

// A UTC instant split into calendar date and time of day, both to whole seconds.
struct UtcNow {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

// Floors system_clock to seconds and then to the day, so the time of day is what remains since
// midnight; 16:04:05.9 becomes 16:04:05.
UtcNow utc_now() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  return {std::chrono::year_month_day(day), std::chrono::hh_mm_ss(now - day)};
}

// Pads to two digits: 7 gives "07" and 12 gives "12". It is used for month, day, hour, minute and
// second.
std::string two(unsigned value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// "2026-12-15"
std::string date_text(const UtcNow& now) {
  return std::to_string(static_cast<int>(now.date.year())) + "-" + two(static_cast<unsigned>(now.date.month())) +
         "-" + two(static_cast<unsigned>(now.date.day()));
}

// "2026-12-15T16:04:05Z"
std::string stamp_text(const UtcNow& now) {
  return date_text(now) + "T" + two(now.time.hours().count()) + ":" + two(now.time.minutes().count()) + ":" +
         two(static_cast<unsigned>(now.time.seconds().count())) + "Z";
}

// Each name_of turns an enumerator into the fixed word written to the log. A value outside the
// listed enumerators falls through the switch and is written as "?".
const char* name_of(Area area) {
  switch (area) {
    case Area::Sync: return "sync";
    case Area::SignIn: return "sign-in";
    case Area::Backup: return "backup";
    case Area::Safe: return "safe";
    case Area::Update: return "update";
    case Area::Settings: return "settings";
    case Area::Network: return "network";
  }
  return "?";
}

const char* name_of(CauseKind kind) {
  switch (kind) {
    case CauseKind::Unreachable: return "unreachable";
    case CauseKind::Certificate: return "certificate";
    case CauseKind::SignedOut: return "signed-out";
    case CauseKind::CodeRequired: return "code-required";
    case CauseKind::Refused: return "refused";
    case CauseKind::Proxy: return "proxy";
    case CauseKind::LocalFile: return "local-file";
    case CauseKind::Stopped: return "stopped";
    case CauseKind::Other: return "other";
  }
  return "?";
}

const char* name_of(SyncState state) {
  switch (state) {
    case SyncState::Login: return "login";
    case SyncState::Setup: return "setup";
    case SyncState::Syncing: return "syncing";
    case SyncState::Idle: return "idle";
    case SyncState::Offline: return "offline";
    case SyncState::Error: return "error";
    case SyncState::Paused: return "paused";
    case SyncState::Warning: return "warning";
  }
  return "?";
}

const char* name_of(BackupResult result) {
  switch (result) {
    case BackupResult::Ok: return "ok";
    case BackupResult::Busy: return "busy";
    case BackupResult::Error: return "error";
    case BackupResult::Offline: return "offline";
    case BackupResult::Warning: return "warning";
    case BackupResult::Other: return "other";
  }
  return "?";
}

const char* name_of(UpdateStep step) {
  switch (step) {
    case UpdateStep::Found: return "found";
    case UpdateStep::Ready: return "ready";
    case UpdateStep::Installing: return "installing";
    case UpdateStep::Failed: return "failed";
  }
  return "?";
}

const char* name_of(Setting setting) {
  switch (setting) {
    case Setting::Autostart: return "autostart";
    case Setting::Notifications: return "notifications";
    case Setting::UploadLimit: return "upload_limit";
    case Setting::DownloadLimit: return "download_limit";
    case Setting::Proxy: return "proxy";
  }
  return "?";
}

// Dotted triple: {0, 4, 1} gives "0.4.1", the same shape Version::parse accepts.
std::string text_of(Version v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// A missing or unreadable file counts as 0 bytes, so a missing log rotates only when one line
// alone exceeds the limit.
uint64_t size_or_zero(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

// A missing or unreadable file reads as empty: the log is best effort.
std::string read_or_empty(const std::filesystem::path& file) {
  // Binary mode copies the bytes unchanged, which save relies on when it joins the two files.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    // from_chars accepts no sign and no leading space, and it reports out-of-range for a part
    // above uint32_t, so "-1.2.3", " 1.2.3" and an oversized part all fail here.
    auto [next, rc] = std::from_chars(at, end, *parts[i]);
    if (rc != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  // Anything after the third number, such as a trailing space or a fourth part, rejects the whole
  // text.
  if (at != end) return std::nullopt;
  return v;
}

// file_bytes_ is the limit that write compares each file's size plus the new line against. folder_
// holds both log files.
Log::Log(std::filesystem::path folder, uint64_t file_bytes) : folder_(std::move(folder)), file_bytes_(file_bytes) {}

// Folder errors are ignored, so a Log is returned even when the folder is unusable. Later writes
// then fail without any report.
std::shared_ptr<Log> Log::open(std::filesystem::path folder, uint64_t file_bytes) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // perms::owner_all replaces the folder's mode, clearing every group and other bit.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  return std::shared_ptr<Log>(new Log(std::move(folder), file_bytes));
}

// The stamp and text are built before mu_ is taken. Only the rotate-and-append steps run under the
// lock, so appends through one Log never interleave with a rotation.
void Log::write(const std::string& fact) {
  const std::string line = stamp_text(utc_now()) + " " + fact + "\n";
  std::lock_guard lock(mu_);
  const auto current = folder_ / kCurrent;
  std::error_code error;
  // With a 4096-byte limit, a 4050-byte file plus a 60-byte line makes 4110, so the file becomes
  // kOlder and the line starts a fresh file. A rename error is ignored and the line is appended to
  // the existing file.
  if (size_or_zero(current) + line.size() > file_bytes_) std::filesystem::rename(current, folder_ / kOlder, error);
  // Checked after rotation, so a file just renamed away counts as new and the recreated file gets
  // the owner-only mode below.
  const bool created = !std::filesystem::exists(current, error);
  {
    // The stream is closed and flushed at the end of this scope, before the file's mode is
    // changed.
    std::ofstream out(current, std::ios::binary | std::ios::app);
    out << line;
  }
  // Only a file this call created is set to owner read and write alone. An existing file keeps its
  // mode.
  if (created) std::filesystem::permissions(current, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
}

// Version{0, 4, 1} with headless true writes "start version=0.4.1 headless".
void Log::started(Version version, bool headless) {
  write("start version=" + text_of(version) + (headless ? " headless" : " window"));
}

void Log::signed_in() { write("signed-in"); }
void Log::signed_out() { write("signed-out"); }
void Log::sync_state(SyncState state) { write(std::string("sync-state ") + name_of(state)); }

// Writes the state the cycle ended in, the pending count and the duration in milliseconds as plain
// numbers.
void Log::cycle(const CycleCounts& counts) {
  write(std::string("cycle ended=") + name_of(counts.ended_in) + " pending=" + std::to_string(counts.pending) +
        " ms=" + std::to_string(counts.milliseconds));
}

// Zero in http_status or system_error means the value is absent, so each key appears only when
// set. Refused with 503 in the Sync area gives "error area=sync cause=refused status=503".
void Log::error(Area area, const Cause& cause) {
  std::string fact = std::string("error area=") + name_of(area) + " cause=" + name_of(cause.kind);
  if (cause.http_status != 0) fact += " status=" + std::to_string(cause.http_status);
  // The text in parentheses comes from the generic category, so its wording depends on the
  // platform's library; only the number is fixed.
  if (cause.system_error != 0)
    fact += " errno=" + std::to_string(cause.system_error) + " (" +
            std::generic_category().message(cause.system_error) + ")";
  write(fact);
}

void Log::backup_run(int64_t source_id, BackupResult result, uint64_t files) {
  write("backup-run source=" + std::to_string(source_id) + " result=" + name_of(result) +
        " files=" + std::to_string(files));
}

// An absent version leaves just the step, as in "update failed".
void Log::update(UpdateStep step, std::optional<Version> version) {
  write(std::string("update ") + name_of(step) + (version ? " version=" + text_of(*version) : std::string()));
}

// An absent value leaves just the name, as in "setting proxy". A present value is joined by '=',
// as in "setting upload_limit=512".
void Log::setting_changed(Setting setting, std::optional<uint64_t> value) {
  write(std::string("setting ") + name_of(setting) + (value ? "=" + std::to_string(*value) : std::string()));
}

// Checks the target, snapshots both log files, writes and syncs them as a part file, then moves it
// under the first free name. Returns that path or a TextError.
Result<std::filesystem::path> Log::save(const std::filesystem::path& folder) const {
  std::error_code error;
  // Only an absolute path to an existing directory that platform::folder_writable accepts passes.
  // A relative path, a missing path and a plain file all get the same fixed refusal text.
  if (!folder.is_absolute() || !std::filesystem::is_directory(folder, error) || !platform::folder_writable(folder))
    return TextError{"Журнал можно сохранить только в существующую папку, доступную для записи"};
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    // Both files are read under mu_, so no rotation runs between the two reads. Putting the older
    // file first keeps the lines in time order, and a missing file adds nothing.
    bytes = read_or_empty(folder_ / kOlder) + read_or_empty(folder_ / kCurrent);
  }
  // Every later failure carries the platform's error text after a fixed prefix.
  const auto failed = [](const std::string& cause) { return TextError{"Не удалось сохранить журнал: " + cause}; };
  auto part = platform::PartFile::create(folder, "korvel-log");
  if (!part.ok()) return failed(part.error().text);
  auto written = (*part)->write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!written.ok()) return failed(written.error().text);
  // The content is fully written and synced before any final name is tried.
  if (auto closed = (*part)->sync_and_close(); !closed.ok()) return failed(closed.error().text);
  const std::string stem = "korvel-журнал-" + date_text(utc_now());
  // The next free name: a file of the user's is never replaced.
  for (int n = 1; n <= 1000; ++n) {
    // Tries "<stem>.log", then "<stem> (2).log" up to "<stem> (1000).log". The stem carries the
    // current UTC date.
    const auto target = folder / (n == 1 ? stem + ".log" : stem + " (" + std::to_string(n) + ").log");
    auto moved = (*part)->commit(target);
    if (!moved.ok()) return failed(moved.error().text);
    // Any other Moved result means the name is taken, so the loop moves to the next name. A commit
    // error ends the save at once.
    if (*moved == platform::PartFile::Moved::Done) return target;
  }
  // Reached only when all 1000 names were taken.
  return failed("все имена заняты");
}

}  // namespace korvel::diagnostics
