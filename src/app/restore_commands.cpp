// `backup_restore`: a source's copy on the drive written back into a folder
// the user chose. It runs on the worker pool, one restore at a time, and
// answers the summary when done; meanwhile the `restore` event carries its
// progress for the source's card.
#include <atomic>
#include <chrono>

#include "app/commands.h"

namespace korvel::app {
namespace {

// Progress events come at most this often, like a backup run's.
constexpr auto kProgressEvery = std::chrono::milliseconds(400);

// The `restore` event: {"id", "state": running|done|failed, "text"}, where
// the text is the progress line, the summary or the error.
void emit_restore(Shared& shared, int64_t id, const char* state, const std::string& text) {
  shared.events().emit("restore", nlohmann::ordered_json{{"id", id}, {"state", state}, {"text", text}});
}

std::string progress_text(const backup::RestoreProgress& step) {
  const uint64_t percent = step.total == 0 ? 100 : step.sent * 100 / step.total;
  return "Восстановление: " + step.path + " (" + std::to_string(step.index) + " из " + std::to_string(step.count) +
         "), " + std::to_string(percent) + "%";
}

CommandResult restore(const Services& services, int64_t id, const std::string& folder) {
  std::optional<store::BackupSource> source = services.backup->find_source(id);
  if (!source) return fail(std::string("Папка не найдена"));
  if (!source->remote_id) return fail(std::string("Копии этой папки на диске ещё нет"));
  auto target = backup::restore_target(*source, folder);
  if (!target) return fail(target.error().text);
  std::optional<api::ApiClient> client = services.shared->api_client();
  if (!client) return fail(api::ApiError{api::ApiErrorKind::Unauthorized, {}}.command_text());

  Shared& shared = *services.shared;
  emit_restore(shared, id, "running", "Восстановление: список файлов");
  auto last = std::chrono::steady_clock::now() - kProgressEvery;
  auto done = backup::restore_copy(*client, *source->remote_id, *target, [&](const backup::RestoreProgress& step) {
    const auto now = std::chrono::steady_clock::now();
    if (step.sent != 0 && step.sent != step.total && now - last < kProgressEvery) return;
    last = now;
    emit_restore(shared, id, "running", progress_text(step));
  });
  if (!done) {
    emit_restore(shared, id, "failed", done.error().text);
    return fail(done.error().text);
  }
  const std::string summary = done->text();
  emit_restore(shared, id, "done", summary);
  return nlohmann::ordered_json(summary);
}

}  // namespace

void register_restore_commands(CommandTable& table, const Services& services) {
  // Two restores at once would race for the same free names.
  auto running = std::make_shared<std::atomic<bool>>(false);
  table.add({"backup_restore", Run::Async, {{"id", ArgType::Integer}, {"folder", ArgType::Text}},
             [services, running](const Args& args) -> CommandResult {
               if (running->exchange(true)) return fail(std::string("Восстановление уже идёт"));
               CommandResult result = restore(services, args.integer("id"), args.text("folder"));
               running->store(false);
               return result;
             }});
}

}  // namespace korvel::app
