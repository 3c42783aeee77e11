// The list of recent sync events (`recent`), kept short: each addition drops
// what lies beyond the newest kRecentKept rows, so the table never grows.
#include <string_view>

#include "store/sqlite.h"
#include "store/store.h"

namespace korvel::store {
namespace {

constexpr std::string_view kAddRecent = "INSERT INTO recent (time, path, action) VALUES (?1, ?2, ?3)";
// Row ids only grow while the newest row stays, so the id order is the order
// of addition even when the clock steps back.
constexpr std::string_view kTrimRecent =
    "DELETE FROM recent WHERE id <= (SELECT id FROM recent ORDER BY id DESC LIMIT 1 OFFSET ?1)";
constexpr std::string_view kLoadRecent = "SELECT time, path, action FROM recent ORDER BY id DESC LIMIT ?1";

void add_recent_locked(Database::Connection& c, const std::vector<RecentEvent>& events) {
  for (const RecentEvent& event : events) {
    CheckedQuery(c, kAddRecent, "запись недавнего изменения")
        .bind(1, event.time)
        .bind(2, event.path)
        .bind(3, event.action)
        .run();
  }
  CheckedQuery(c, kTrimRecent, "сокращение недавних изменений").bind(1, kRecentKept).run();
}

}  // namespace

void Database::write_with_events(const std::vector<RecentEvent>& events, bool entries,
                                 const std::function<void(Connection&)>& write) {
  std::lock_guard lock(mu_);
  if (fenced_out_locked()) return;
  Connection& c = *connection_;
  CheckedQuery(c, kBegin, "транзакция").run();
  write(c);
  add_recent_locked(c, events);
  CheckedQuery(c, kCommit, "сохранение изменений").run();
  if (entries) ++entry_writes_;
}

void Database::write_with_event(const RecentEvent& event, bool entries,
                                const std::function<void(Connection&)>& write) {
  write_with_events({event}, entries, write);
}

void Database::add_recent(const RecentEvent& event) {
  write_with_event(event, false, [](Connection&) {});
}

std::vector<RecentEvent> Database::load_recent() {
  std::lock_guard lock(mu_);
  return CheckedQuery(*connection_, kLoadRecent, kUnexpectedError).bind(1, kRecentKept).collect([](const Query& row) {
    return RecentEvent{.time = row.integer(0), .path = row.text(1), .action = row.text(2)};
  });
}

}  // namespace korvel::store
