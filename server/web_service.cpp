// What only the drive's own web pages ask of the request logic: the signed-in
// account, and the demo's view of the "mailed" deletion code.
#include "nodes.h"
#include "service.h"

namespace korvel::server {

Outcome<Json> Service::account(const Caller& caller) {
  auto tx = db_.read();
  auto row = tx.prepare("SELECT email, name, totp_secret IS NOT NULL FROM users WHERE id = ?1");
  row.bind(1, caller.user_id);
  if (!row.step()) return fail(Problem{401, "Требуется вход"});
  return Json{{"email", row.text(0)}, {"name", row.text(1)}, {"totp_enabled", row.i64(2) != 0}};
}

Outcome<std::string> Service::last_mail_code(const Caller& caller) {
  auto tx = db_.read();
  auto row = tx.prepare("SELECT code FROM mail WHERE user_id = ?1 ORDER BY id DESC LIMIT 1");
  row.bind(1, caller.user_id);
  if (!row.step()) return fail(not_found("Писем с кодом не было"));
  return row.text(0);
}

namespace {

// The live nodes at the top of `tree`, folders first, as folder listing items.
Json top_items(Tx& tx, const std::string& tree) {
  auto row = tx.prepare(
      "SELECT id FROM nodes WHERE tree = ?1 AND parent_id IS NULL AND deleted = 0 ORDER BY kind = 'file', name");
  row.bind(1, tree);
  Json items = Json::array();
  while (row.step()) {
    if (auto node = load_node(tx, row.i64(0)))
      items.push_back({{"id", node->id}, {"kind", node->kind}, {"name", node->name}, {"size", node->size},
                       {"updated_at", node->updated_at}});
  }
  return items;
}

}  // namespace

Outcome<Json> Service::web_top(const Caller& caller) {
  auto tx = db_.read();
  Json company = nullptr;
  if (auto membership = load_membership(tx, caller.user_id)) {
    company = {{"name", membership->company},
               {"editable", membership->editable},
               {"readonly", Json(std::vector<int64_t>(membership->readonly.begin(), membership->readonly.end()))},
               {"items", top_items(tx, company_tree(membership->company_id))}};
  }
  return Json{{"items", top_items(tx, personal_tree(caller.user_id))}, {"company", std::move(company)}};
}

}  // namespace korvel::server
