// The personal and company change feeds. Every change of a node stores the
// next sequence number of its tree on the node, so a node's latest state
// appears once, at its latest position; a page lists nodes by position.
#include "nodes.h"
#include "service.h"

namespace korvel::server {
namespace {

Outcome<int64_t> parse_cursor(std::string_view since) {
  if (since.empty()) return int64_t{0};
  auto cursor = parse_id(since);
  if (!cursor) return fail(bad_request("Неверная позиция ленты изменений"));
  return *cursor < 0 ? 0 : *cursor;
}

// One page after `since`. From position 0 the page holds only live nodes:
// a client starting afresh has nothing to forget.
Json feed_page(Tx& tx, const std::string& tree, int64_t since, int page_size) {
  auto row = tx.prepare(
      "SELECT id, tree, parent_id, kind, name, version_id, sha256, size, deleted, updated_at, seq FROM nodes "
      "WHERE tree = ?1 AND seq > ?2 AND (deleted = 0 OR ?2 > 0) ORDER BY seq LIMIT ?3");
  row.bind(1, tree).bind(2, since).bind(3, static_cast<int64_t>(page_size) + 1);
  Json items = Json::array();
  int64_t last_seq = since;
  bool more = false;
  while (row.step()) {
    if (static_cast<int>(items.size()) == page_size) {
      more = true;
      break;
    }
    Node node{row.i64(0), row.text(1), row.opt_i64(2), row.text(3), row.text(4),
              row.opt_i64(5), row.text(6), row.i64(7), row.i64(8) != 0, row.text(9)};
    items.push_back(sync_node_json(node));
    last_seq = row.i64(10);
  }
  int64_t cursor = more ? last_seq : std::max(since, current_seq(tx, tree));
  return Json{{"items", std::move(items)}, {"cursor", cursor}, {"more", more}};
}

}  // namespace

Outcome<Json> Service::changes(const Caller& caller, std::string_view since) {
  auto cursor = parse_cursor(since);
  if (!cursor) return fail(cursor.error());
  auto tx = db_.read();
  return feed_page(tx, personal_tree(caller.user_id), *cursor, options_.page_size);
}

Outcome<Json> Service::company_changes(const Caller& caller, std::string_view since) {
  auto cursor = parse_cursor(since);
  if (!cursor) return fail(cursor.error());
  auto tx = db_.read();
  auto membership = load_membership(tx, caller.user_id);
  if (!membership) return fail(not_found("Вы не состоите в компании"));
  Json page = feed_page(tx, company_tree(membership->company_id), *cursor, options_.page_size);
  page["company"] = membership->company;
  page["scope"] = membership->scope;
  page["editable"] = membership->editable;
  page["readonly"] = Json(std::vector<int64_t>(membership->readonly.begin(), membership->readonly.end()));
  return page;
}

}  // namespace korvel::server
