#include <chrono>
#include <utility>

#include "api/api.h"
#include "common/product.h"
#include "platform/program.h"
#include "platform/replace_file.h"
#include "platform/run_program.h"
#include "updates/base64.h"
#include "updates/manifest.h"
#include "updates/minisign.h"
#include "updates/updates.h"

namespace korvel::updates {
namespace {

constexpr uint64_t kManifestLimit = 1 << 20;
constexpr uint64_t kReleaseLimit = uint64_t{256} << 20;
constexpr char kCheckFailed[] = "Не удалось проверить обновления: ";
constexpr char kDownloadFailed[] = "Не удалось скачать обновление: ";
constexpr char kInstallFailed[] = "Не удалось установить обновление: ";
constexpr char kNothingPending[] = "Обновление ещё не скачано";
constexpr char kUpdatesOff[] = "Проверка обновлений выключена: ";
// Long enough for a program to load its libraries on a busy computer, short
// enough that a new file that hangs does not hold the update thread.
constexpr std::chrono::seconds kVersionLimit{5};

// Why this build does not look for updates, or nothing when it does.
std::optional<std::string> why_off(const UpdateSource& source) {
  if (source.base.empty()) return std::string(kUpdatesOff) + "в этой сборке не задан адрес обновлений";
  if (source.public_key.empty()) return std::string(kUpdatesOff) + "в этой сборке не задан ключ подписи обновлений";
  return std::nullopt;
}

// The trusted comment a release is signed with: it binds the signed file to
// the version and platform it is announced for, which the manifest alone
// does not (anyone who can change the manifest could otherwise offer an
// older signed release, or another platform's file).
std::string release_comment(const std::string& version, const std::string& platform) {
  return "korvel " + version + " " + platform;
}

// Runs the new executable, still under its temporary name, with --version:
// it must start and answer with exactly the announced version, so a file
// that cannot run never replaces one that can.
Result<void> answers_as(const std::filesystem::path& executable, const std::string& version) {
  auto run = platform::run_program(executable, {executable.string(), "--version"}, kVersionLimit);
  if (!run.ok()) return TextError{"новая версия не запускается: " + run.error().text};
  switch (run->end) {
    case platform::ProgramRun::End::TimedOut:
      return TextError{"новая версия не ответила на --version за " + std::to_string(kVersionLimit.count()) + " с"};
    case platform::ProgramRun::End::Signalled:
      return TextError{"новая версия не запускается: её остановил сигнал " + std::to_string(run->code)};
    case platform::ProgramRun::End::Exited:
      if (run->code != 0)
        return TextError{"новая версия не запускается: код выхода " + std::to_string(run->code)};
      break;
  }
  std::string line = run->output;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  const std::string expected = std::string(product::kName) + " " + version;
  if (line != expected) return TextError{"новая версия называет себя не «" + expected + "»"};
  return {};
}

// https anywhere; plain http only to exactly 127.0.0.1, by the rule the
// sign-in address follows (so "http://127.0.0.1:1@elsewhere" is refused).
bool allowed_address(std::string_view address) { return api::check_server_address(address).ok(); }

std::string transport_reason(const api::ApiError& error) {
  if (error.kind == api::ApiErrorKind::Unreachable) return "нет связи с сервером обновлений: " + error.message;
  return error.message;
}

// The manifest of `source`, or why it could not be read.
Result<Manifest> fetch_manifest(const UpdateSource& source) {
  if (!allowed_address(source.base)) return TextError{"адрес обновлений должен начинаться с https://"};
  auto answer = api::fetch(source.base + "/downloads/latest.json", "application/json", kManifestLimit);
  if (!answer.ok()) return TextError{transport_reason(answer.error())};
  if (answer->status < 200 || answer->status >= 300)
    return TextError{"сервер обновлений ответил кодом " + std::to_string(answer->status)};
  return read_manifest(answer->body, source.platform);
}

// The release file's bytes, or why they could not be downloaded.
Result<std::string> fetch_release(const ReleaseFile& file) {
  if (!allowed_address(file.url)) return TextError{"адрес файла обновления должен начинаться с https://"};
  // A release is a file of up to hundreds of megabytes: on a slow line it
  // may take longer than any fixed limit, so only a stall ends it.
  auto answer = api::fetch(file.url, "application/octet-stream", kReleaseLimit, api::Limit::Stall);
  if (!answer.ok()) return TextError{transport_reason(answer.error())};
  if (answer->status < 200 || answer->status >= 300)
    return TextError{"Download request failed with status: " + std::to_string(answer->status)};
  return std::move(answer->body);
}

}  // namespace

nlohmann::ordered_json UpdateState::to_json() const {
  nlohmann::ordered_json out;
  out["current"] = current;
  out["available"] = available ? nlohmann::ordered_json(*available) : nlohmann::ordered_json(nullptr);
  out["ready"] = ready;
  out["installing"] = installing;
  out["error"] = error;
  out["manual"] = manual;
  return out;
}

bool quiet_moment(std::string_view engine_state, bool backup_running) {
  if (backup_running) return false;
  for (std::string_view quiet : {"idle", "setup", "login", "paused", "offline"})
    if (engine_state == quiet) return true;
  return false;
}

Result<InstallTarget> running_program() {
  auto executable = platform::executable_path();
  if (!executable.ok()) return fail(executable.error());
  auto arguments = platform::program_arguments();
  if (!arguments.ok()) return fail(arguments.error());
  return InstallTarget{std::move(*executable), std::move(*arguments)};
}

UpdateService::UpdateService(std::string current_version, UpdateSource source, std::optional<InstallTarget> target,
                             UpdateHooks hooks)
    : source_(std::move(source)),
      target_(std::move(target)),
      manual_(!target_ || !platform::folder_writable(target_->executable.parent_path())),
      off_(why_off(source_)),
      hooks_(std::move(hooks)) {
  state_.current = std::move(current_version);
  if (off_) state_.error = *off_;
  if (!hooks_.restart) hooks_.restart = [](const InstallTarget& t) {
    return platform::restart_as(t.executable, t.arguments);
  };
}

UpdateState UpdateService::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

std::string UpdateService::download_page() const { return source_.base + "/downloads/"; }

void UpdateService::change(const std::function<void(UpdateState&)>& edit) {
  UpdateState copy;
  {
    std::lock_guard lock(state_mu_);
    edit(state_);
    copy = state_;
  }
  if (hooks_.emit) hooks_.emit(copy);
}

void UpdateService::check() {
  if (off_) return;
  auto manifest = fetch_manifest(source_);
  if (!manifest.ok()) {
    change([&](UpdateState& s) { s.error = kCheckFailed + manifest.error().text; });
    return;
  }
  std::optional<Version> current = parse_version(state().current);
  if (!current || compare_versions(manifest->version, *current) <= 0) {
    change([](UpdateState& s) { s.error.clear(); });
    return;
  }
  if (!manifest->file) {
    change([&](UpdateState& s) { s.error = kCheckFailed + ("в описании выпуска нет платформы " + source_.platform); });
    return;
  }
  // While an earlier verified download waits, `available` keeps naming it
  // until the newer one is verified too: the version shown is the version
  // that installing puts in place.
  std::optional<std::string> waiting;
  {
    std::lock_guard lock(pending_mu_);
    if (pending_) waiting = pending_->version;
  }
  if (waiting == manifest->version_text) {
    change([](UpdateState& s) { s.error.clear(); });
    return;
  }
  change([&](UpdateState& s) {
    if (!waiting) s.available = manifest->version_text;
    s.error.clear();
    if (manual_) s.manual = true;
  });
  if (manual_) return;

  auto bytes = fetch_release(*manifest->file);
  if (!bytes.ok()) {
    change([&](UpdateState& s) { s.error = kDownloadFailed + bytes.error().text; });
    return;
  }
  // A file whose signature does not hold is never offered for installation.
  std::optional<std::string> signature = decode_base64(manifest->file->signature);
  Pending pending{manifest->version_text, signature.value_or(""), std::move(*bytes)};
  if (auto verified = verify(pending); !verified.ok()) {
    change([&](UpdateState& s) { s.error = kDownloadFailed + verified.error().text; });
    return;
  }
  {
    std::lock_guard lock(pending_mu_);
    pending_ = std::move(pending);
  }
  change([&](UpdateState& s) {
    s.available = manifest->version_text;
    s.ready = true;
    s.error.clear();
  });
}

Result<void> UpdateService::verify(const Pending& pending) const {
  auto key = parse_public_key_setting(source_.public_key);
  if (!key.ok()) return fail(key.error());
  auto signature = parse_signature(pending.signature);
  if (!signature.ok()) return fail(signature.error());
  KORVEL_TRY(updates::verify(*key, *signature, pending.bytes));
  if (signature->trusted_comment != release_comment(pending.version, source_.platform))
    return TextError{"подпись выдана не для версии " + pending.version + " для " + source_.platform};
  return {};
}

Result<void> UpdateService::install_pending(const Pending& pending) {
  KORVEL_TRY(verify(pending));
  if (!target_) return TextError{"не найден исполняемый файл программы"};
  bool refused = false;
  auto replaced = platform::replace_file(target_->executable, pending.bytes, [&](const std::filesystem::path& staged) {
    auto answered = answers_as(staged, pending.version);
    refused = !answered.ok();
    return answered;
  });
  if (!replaced.ok()) {
    if (refused) return fail(replaced.error());
    return TextError{"не удалось записать новую версию: " + replaced.error().text};
  }
  auto restarted = hooks_.restart(*target_);
  if (!restarted.ok()) return TextError{"не удалось запустить новую версию: " + restarted.error().text};
  return {};
}

Result<void, std::string> UpdateService::install() {
  if (manual_) {
    if (!state().available) return fail(std::string(kNothingPending));
    if (!hooks_.open_page) return fail(std::string("Не удалось открыть сайт"));
    auto opened = hooks_.open_page(download_page());
    if (!opened.ok()) return fail(opened.error().text);
    return {};
  }
  std::optional<Pending> pending;
  {
    std::lock_guard lock(pending_mu_);
    pending.swap(pending_);
  }
  if (!pending) return fail(std::string(kNothingPending));
  change([](UpdateState& s) { s.installing = true; });
  auto installed = install_pending(*pending);
  if (!installed.ok()) {
    change([&](UpdateState& s) {
      s.ready = false;
      s.installing = false;
      s.error = kInstallFailed + installed.error().text;
    });
    return fail(installed.error().text);
  }
  return {};
}

void UpdateService::tick() {
  if (off_) return;
  if (turns_since_check_ < 0 || turns_since_check_ >= kTurnsPerCheck) {
    check();
    turns_since_check_ = 0;
  }
  ++turns_since_check_;
  if (!state().ready) return;
  const std::string engine = hooks_.engine_state ? hooks_.engine_state() : std::string();
  const bool backups = hooks_.backup_running && hooks_.backup_running();
  if (quiet_moment(engine, backups)) (void)install();
}

}  // namespace korvel::updates
