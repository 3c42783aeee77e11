// Feeds the diagnostic log from the backend's own events: the `status`,
// `backup` and `update` records already say when a sign-in, a cycle, a
// backup run or an update step happened. Only typed facts are taken from
// them (states, ids, counts, versions); their texts never reach the log.
#include <chrono>
#include <map>

#include "app/commands.h"
#include "common/product.h"
#include "platform/dirs.h"

namespace korvel::app {
namespace {

using diagnostics::Log;
using Json = nlohmann::ordered_json;

std::optional<diagnostics::SyncState> sync_state_of(const std::string& state) {
  using S = diagnostics::SyncState;
  static const std::map<std::string, S> states{{"login", S::Login},     {"setup", S::Setup},   {"syncing", S::Syncing},
                                               {"idle", S::Idle},       {"offline", S::Offline}, {"error", S::Error},
                                               {"paused", S::Paused},   {"warning", S::Warning}};
  auto found = states.find(state);
  if (found == states.end()) return std::nullopt;
  return found->second;
}

// The kind of failure a status stands for. Its headline only says that sync
// failed; the detail carries the cause: the transport's for "offline", and
// for "error" the files a pass could not use, a folder that is gone, or
// the server's refusal. Only the kind is logged.
diagnostics::CauseKind cause_of(const std::string& state, const std::string& detail) {
  using K = diagnostics::CauseKind;
  if (detail.find("прокси") != std::string::npos) return K::Proxy;
  if (state == "offline") return detail.find("certificate") != std::string::npos ? K::Certificate : K::Unreachable;
  if (detail.rfind("«", 0) == 0 || detail.rfind("Папка ", 0) == 0) return K::LocalFile;
  if (detail.rfind("Введите код", 0) == 0) return K::CodeRequired;
  if (detail.rfind("Требуется вход", 0) == 0) return K::SignedOut;
  return K::Refused;
}

diagnostics::BackupResult backup_result_of(const std::string& state) {
  using R = diagnostics::BackupResult;
  if (state == "ok") return R::Ok;
  if (state == "busy") return R::Busy;
  if (state == "error") return R::Error;
  if (state == "offline") return R::Offline;
  if (state == "warning") return R::Warning;
  return R::Other;
}

std::string text_or_empty(const Json& record, const char* key) {
  auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// What the listener remembers between events. The hub calls its listeners
// one at a time under its own lock, so this needs no lock of its own.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  void on_event(const std::string& event, const Json& payload) {
    if (!payload.is_object()) return;
    if (event == "status") on_status(payload);
    if (event == "backup") on_backup(payload);
    if (event == "update") on_update(payload);
  }

 private:
  void on_status(const Json& status) {
    const std::string state = text_or_empty(status, "state");
    if (state == last_state_) return;
    auto typed = sync_state_of(state);
    if (!typed) return;
    const auto now = std::chrono::steady_clock::now();
    if (last_state_ == "login" && state != "login") log_->signed_in();
    if (!last_state_.empty() && last_state_ != "login" && state == "login") log_->signed_out();
    if (last_state_ == "syncing") {
      const auto pending = status.contains("pending") && status["pending"].is_array() ? status["pending"].size() : 0;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - syncing_since_).count();
      log_->cycle({*typed, pending, static_cast<uint64_t>(ms)});
    } else {
      log_->sync_state(*typed);
    }
    if (state == "error" || state == "offline")
      log_->error(diagnostics::Area::Sync, {cause_of(state, text_or_empty(status, "detail")), 0, 0});
    if (state == "syncing") syncing_since_ = now;
    last_state_ = state;
  }

  void on_backup(const Json& overview) {
    if (!overview.contains("sources") || !overview["sources"].is_array()) return;
    for (const Json& source : overview["sources"]) {
      if (!source.is_object() || !source.contains("id") || !source["id"].is_number_integer()) continue;
      const int64_t id = source["id"].get<int64_t>();
      const std::string state = text_or_empty(source, "state");
      std::string& last = backup_states_[id];
      if (last == "running" && state != "running") {
        const uint64_t files = source.contains("files") && source["files"].is_number_unsigned()
                                   ? source["files"].get<uint64_t>()
                                   : 0;
        log_->backup_run(id, backup_result_of(state), files);
      }
      last = state;
    }
  }

  void on_update(const Json& update) {
    const std::string available = text_or_empty(update, "available");
    const std::string error = text_or_empty(update, "error");
    const bool ready = update.value("ready", false);
    const bool installing = update.value("installing", false);
    const auto version = diagnostics::Version::parse(available);
    if (!available.empty() && available != update_available_) log_->update(diagnostics::UpdateStep::Found, version);
    if (ready && !update_ready_) log_->update(diagnostics::UpdateStep::Ready, version);
    if (installing && !update_installing_) log_->update(diagnostics::UpdateStep::Installing, version);
    if (!error.empty() && error != update_error_) log_->update(diagnostics::UpdateStep::Failed, version);
    update_available_ = available;
    update_error_ = error;
    update_ready_ = ready;
    update_installing_ = installing;
  }

  std::shared_ptr<Log> log_;
  std::string last_state_;
  std::chrono::steady_clock::time_point syncing_since_ = std::chrono::steady_clock::now();
  std::map<int64_t, std::string> backup_states_;
  std::string update_available_, update_error_;
  bool update_ready_ = false, update_installing_ = false;
};

}  // namespace

std::shared_ptr<diagnostics::Log> start_diagnostic_log(EventHub& events, bool headless,
                                                       const std::string& first_state) {
  auto folder = platform::cache_dir();
  if (!folder.ok()) return nullptr;
  auto log = Log::open(*folder);
  if (auto version = diagnostics::Version::parse(product::kVersion)) log->started(*version, headless);
  auto recorder = std::make_shared<Recorder>(log);
  recorder->on_event("status", Json{{"state", first_state}});
  events.listen([recorder](const std::string& event, const Json& payload) { recorder->on_event(event, payload); });
  return log;
}

}  // namespace korvel::app
