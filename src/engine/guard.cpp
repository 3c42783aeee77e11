/*
 * Pauses sync when too many recorded files changed on disk at once. It counts files whose size or
 * mtime differ from their entries and, at the limit unless the user allowed it, sets paused and
 * publishes a warning.
 */
#include "engine/engine.h"

namespace korvel::engine {

namespace {

// 51 or more changed files trip the guard; 50 still pass.
constexpr int64_t kMassChangeLimit = 51;

}  // namespace

EntryMap load_entry_map(store::Database& db) {
  EntryMap entries(db.load_entries_by_path());
  entries.shrink_to_fit();
  return entries;
}

int64_t count_changed_files(const EntryMap& entries, const LocalMap& local) {
  int64_t changed = 0;
  LocalMap::Cursor local_at = local.cursor();
  for (const auto& [path, entry] : entries) {
    // Only file entries not marked missing count; a file that is gone, replaced by a folder, or
    // new is not counted.
    if (entry.kind != "file" || entry.missing) continue;
    const LocalItem* item = local_at.find(path);
    if (!item || item->is_folder) continue;
    if (item->size != entry.size || item->mtime != entry.mtime) ++changed;
  }
  return changed;
}

bool mass_change_guard(const EntryMap& entries, const LocalMap& local, Shared& shared) {
  const int64_t changed = count_changed_files(entries, local);
  // Returns false only after setting paused, so the engine loop runs no cycle until sync is
  // resumed.
  if (changed < kMassChangeLimit || shared.mass_change_allowed) return true;
  shared.paused = true;
  shared.publish_status([&](StatusRecord& status) {
    status.state = "warning";
    status.message = "Изменено сразу " + std::to_string(changed) + " файлов";
    status.detail =
        "Синхронизация приостановлена. Если это не вы, отключите компьютер от сети: прежние версии файлов "
        "сохранены на диске. Если изменения ваши, нажмите «Продолжить».";
  });
  return false;
}

}  // namespace korvel::engine
