// The two change feed readers. Every page is stored together with its cursor
// in one transaction, so a pull broken off between pages resumes at the last
// stored page.
#include "engine/engine.h"

namespace korvel::engine {

namespace {

constexpr char kScopeKey[] = "scope";

std::vector<store::RemoteNode> mirror_rows(const std::vector<api::SyncNode>& items) {
  std::vector<store::RemoteNode> rows;
  rows.reserve(items.size());
  for (const api::SyncNode& item : items) {
    rows.push_back(store::RemoteNode{item.id, item.parent_id, item.kind, item.name, item.version_id, digest_of_hex(item.sha256), item.size,
                              item.deleted});
  }
  return rows;
}

}  // namespace

EngineResult<void> pull_changes(store::Database& db, const api::ApiClient& client) {
  while (true) {
    auto page = client.sync_changes(db.get_cursor());
    if (!page) return EngineError::from_api(page.error());
    db.save_remote_page(mirror_rows(page->items), page->cursor);
    if (!page->more) return {};
  }
}

EngineResult<std::optional<CompanyAccess>> pull_company_changes(store::Database& db, const api::ApiClient& client) {
  while (true) {
    const int64_t cursor = db.get_cursor();
    auto answer = client.company_changes(cursor);
    if (!answer) return EngineError::from_api(answer.error());
    if (!answer->has_value()) return std::optional<CompanyAccess>();
    const api::CompanyChanges& page = **answer;
    if (db.get_setting(kScopeKey) != page.scope) {
      // The mirror was built for other access: rebuild it from the start.
      // The per-path records stay, so the next pass pairs local files by path.
      db.reset_remote_tree();
      db.set_setting(kScopeKey, page.scope);
      if (cursor != 0) continue;
    }
    db.save_remote_page(mirror_rows(page.items), page.cursor);
    if (!page.more) {
      return std::optional<CompanyAccess>(
          CompanyAccess{page.company, page.editable, std::set<int64_t>(page.readonly.begin(), page.readonly.end())});
    }
  }
}

}  // namespace korvel::engine
