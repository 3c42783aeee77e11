// One engine cycle — personal feed, pass, feed; company feed, pass, feed —
// and how its outcome becomes the status record.
#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/product.h"
#include "engine/engine.h"
#include "engine/local_scan.h"
#include "platform/clock.h"
#include "platform/credentials.h"

namespace korvel::engine {

namespace {

namespace fs = std::filesystem;

// A file written to within this time is left for a later cycle. Shorter
// than the quiet the engine waits for after a wake-up, so a save that woke
// the engine is already quiet when the cycle looks at it.
constexpr std::chrono::nanoseconds kQuietPeriod = std::chrono::milliseconds(400);

// The company feed and pass. Without a company the mirror and records of a
// company the user has left are forgotten; its local files stay untouched.
EngineResult<void> sync_company(Shared& shared, const api::ApiClient& client, const fs::path& folder,
                                std::vector<FileProblem>& problems, uint64_t generation, FolderScans* scans) {
  auto access = pull_company_changes(shared.company(), client);
  if (!access) return fail(std::move(access).error());
  if (!*access) {
    if (shared.company().get_cursor() != 0) shared.company().reset_sync();
    shared.publish_status_if_current(generation, [](StatusRecord& status) { status.company.reset(); });
    return {};
  }
  const CompanyAccess& company = **access;
  const fs::path root = folder / product::kCompanyFolder;
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return EngineError::local(error.message());
  shared.publish_status_if_current(generation, [&](StatusRecord& status) { status.company = company.company; });

  PassContext ctx(root, shared, shared.company(), client,
                  company.editable ? AccessMode::CompanyEditable : AccessMode::CompanyReadOnly, company.readonly);
  ctx.quiet_period = kQuietPeriod;
  ctx.display_prefix = std::string(product::kCompanyFolder) + "/";
  ctx.generation = generation;
  if (scans) ctx.local_scan = &scans->company();
  KORVEL_TRY(run_pass(ctx));
  problems.insert(problems.end(), ctx.problems.begin(), ctx.problems.end());
  KORVEL_TRY(pull_company_changes(shared.company(), client));
  return {};
}

EngineResult<void> sync_all(Shared& shared, const api::ApiClient& client, const std::string& folder,
                            uint64_t generation, FolderScans* scans) {
  if (std::error_code ignored; !fs::is_directory(folder, ignored))
    return EngineError::local("Папка " + folder + " недоступна");
  shared.publish_status_if_current(generation, [](StatusRecord& status) {
    status.state = "syncing";
    status.message = "Синхронизация";
  });
  KORVEL_TRY(pull_changes(shared.personal(), client));
  PassContext ctx(folder, shared, shared.personal(), client);
  ctx.quiet_period = kQuietPeriod;
  ctx.generation = generation;
  if (scans) ctx.local_scan = &scans->personal();
  KORVEL_TRY(run_pass(ctx));
  // Files a pass stepped over make the cycle end "error" naming them, once
  // everything else is done.
  std::vector<FileProblem> problems = std::move(ctx.problems);
  KORVEL_TRY(pull_changes(shared.personal(), client));
  KORVEL_TRY(sync_company(shared, client, folder, problems, generation, scans));
  return outcome_of(problems);
}

void set_error(StatusRecord& status, std::string detail) {
  status.state = "error";
  status.message = "Ошибка синхронизации";
  status.detail = std::move(detail);
}

// Publishes the outcome of a cycle of `generation`. A cycle that outlived
// its session (a sign-out, another sign-in or a new folder came meanwhile)
// publishes nothing: the status already speaks for the new session.
void publish_outcome(Shared& shared, platform::CredentialStore& credentials, EngineResult<void> outcome,
                     uint64_t generation) {
  if (!outcome.ok() && outcome.error().kind == ErrorKind::Unauthorized) {
    // The server no longer knows this device: sign the computer out, so no
    // further cycle starts until the user signs in again. A token that was
    // replaced or removed meanwhile is not this cycle's to delete.
    const bool signed_out = shared.sign_out_if_current(generation, [&] { (void)credentials.remove(); });
    if (!signed_out) return;
    shared.publish_status([](StatusRecord& status) {
      status.state = "login";
      status.message = "Устройство отключено. Войдите заново";
      status.detail.clear();
    });
    return;
  }
  // A pause pressed while the cycle ended is kept: the status never says
  // everything is in step while sync is paused.
  if (outcome.ok() && shared.paused) outcome = EngineError::paused();
  std::vector<PendingItem> pending = pending_items(shared);
  std::string left_out = left_out_note(shared.personal());
  const std::string now = platform::local_time_hhmm(std::chrono::system_clock::now());
  shared.publish_status_if_current(generation, [&](StatusRecord& status) {
    status.pending = std::move(pending);
    if (outcome.ok()) {
      status.state = "idle";
      status.message = status.pending.empty() ? "Всё синхронизировано" : "Есть удалённое на компьютере";
      status.detail = std::move(left_out);
      status.last_sync = now;
      return;
    }
    const EngineError& error = outcome.error();
    switch (error.kind) {
      case ErrorKind::Unreachable:
        status.state = "offline";
        status.message = "Нет связи с диском";
        status.detail = error.message;  // the cause; the headline already says what failed
        break;
      case ErrorKind::Paused:
        // The mass-change guard's warning stays until the user answers it.
        if (status.state == "warning") break;
        status.state = "paused";
        status.message = "Синхронизация на паузе";
        status.detail.clear();
        break;
      default:
        set_error(status, error.display_text());
        break;
    }
  });
}

}  // namespace

void run_cycle(Shared& shared, platform::CredentialStore& credentials) { run_cycle(shared, credentials, nullptr); }

void run_cycle(Shared& shared, platform::CredentialStore& credentials, FolderScans* scans) {
  // A conflict being settled finishes before the passes look at the folder.
  const std::lock_guard folder_work(shared.folder_work);
  // Raised before anything is read, so a reset made after this point keeps
  // every write of this cycle out of the databases.
  store::WriteFence personal_fence(shared.personal());
  store::WriteFence company_fence(shared.company());
  // The generation is read before the folder: a new folder stores itself
  // before it starts its generation, so a cycle of the new generation
  // always reads the new folder.
  const Shared::Session session = shared.session();
  const std::optional<std::string> folder = shared.personal().get_setting("folder");
  if (!session.client || !folder) return;
  publish_outcome(shared, credentials, sync_all(shared, *session.client, *folder, session.generation, scans),
                  session.generation);
}

}  // namespace korvel::engine
