// Landing intents (`landing_intents`): what a batch of downloads is about to
// move into place, kept only from just before the renames until the entries
// that record them are written.
#include <string_view>
#include <utility>

#include "store/landing_table.h"
#include "store/sqlite.h"

namespace korvel::store {
namespace {

// The upsert keys on path, so a later intent for the same path replaces the earlier one and each
// path holds at most one intent.
constexpr std::string_view kPutIntent =
    "INSERT INTO landing_intents (path, node_id, version_id, sha256, size) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(path) DO UPDATE SET node_id = ?2, version_id = ?3, sha256 = ?4, size = ?5";
// With no ORDER BY, intents come back in whatever order the table yields them.
constexpr std::string_view kLoadIntents = "SELECT path, node_id, version_id, sha256, size FROM landing_intents";
constexpr std::string_view kDropIntent = "DELETE FROM landing_intents WHERE path = ?1";

}  // namespace

// Takes no lock and opens no transaction; drop_landing_intents calls it while holding mu_, between
// its own kBegin and kCommit.
void drop_landing_intent_locked(Database::Connection& c, std::string_view path) {
  CheckedQuery(c, kDropIntent, "удаление намерения скачивания").bind(1, path).run();
}

void Database::put_landing_intents(const std::vector<LandingIntent>& intents) {
  // An empty batch returns before taking the lock or opening a transaction.
  if (intents.empty()) return;
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  Connection& c = *connection_;
  CheckedQuery(c, kBegin, "транзакция").run();
  for (const LandingIntent& intent : intents) {
    CheckedQuery(c, kPutIntent, "запись намерения скачивания")
        .bind(1, intent.path)
        .bind(2, intent.node_id)
        .bind(3, intent.version_id)
        .bind(4, intent.sha256.hex())
        .bind(5, intent.size)
        .run();
  }
  CheckedQuery(c, kCommit, "сохранение изменений").run();
}

std::vector<LandingIntent> Database::load_landing_intents() {
  std::lock_guard lock(mu_);
  // Each row keeps its stored hex next to the intent, because the digest is parsed only after all
  // rows are read, and a row whose text fails to parse is left out of the result.
  auto rows = CheckedQuery(*connection_, kLoadIntents, kUnexpectedError).collect([](const Query& row) {
    return std::pair(row.text(3), LandingIntent{.path = row.text(0),
                                                .node_id = row.integer(1),
                                                .version_id = row.optional_integer(2),
                                                .size = row.integer(4)});
  });
  std::vector<LandingIntent> intents;
  for (auto& [hex, intent] : rows) {
    // A digest that does not read as one could never match a file.
    auto digest = Sha256Digest::from_hex(hex);
    if (!digest) continue;
    intent.sha256 = *digest;
    intents.push_back(std::move(intent));
  }
  return intents;
}

void Database::drop_landing_intents(const std::vector<std::string>& paths) {
  // An empty list returns before the lock and before any transaction.
  if (paths.empty()) return;
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  Connection& c = *connection_;
  CheckedQuery(c, kBegin, "транзакция").run();
  for (const std::string& path : paths) drop_landing_intent_locked(c, path);
  CheckedQuery(c, kCommit, "сохранение изменений").run();
}

}  // namespace korvel::store
