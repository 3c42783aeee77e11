// What only the drive's own web pages ask of the request logic: the signed-in
// account, and the demo's view of the "mailed" deletion code.
#include <cstdint>
#include <initializer_list>

#include "nodes.h"
#include "service.h"

namespace korvel::server {

// Reads the email, the name and whether a TOTP secret is set. A caller whose user row is missing
// gets the same 401 as a request with no sign-in, so the pages treat it as signed out.
Outcome<Json> Service::account(const Caller& caller) {
  auto tx = db_.read();
  auto row = tx.prepare("SELECT email, name, totp_secret IS NOT NULL FROM users WHERE id = ?1");
  row.bind(1, caller.user_id);
  if (!row.step()) return fail(Problem{401, "Требуется вход"});
  return Json{{"email", row.text(0)}, {"name", row.text(1)}, {"totp_enabled", row.i64(2) != 0}};
}

Outcome<std::string> Service::last_mail_code(const Caller& caller) {
  auto tx = db_.read();
  // Mail ids only grow, so the highest id for the user is the latest code. If no mail was ever
  // recorded, the answer is 404.
  auto row = tx.prepare("SELECT code FROM mail WHERE user_id = ?1 ORDER BY id DESC LIMIT 1");
  row.bind(1, caller.user_id);
  if (!row.step()) return fail(not_found("Писем с кодом не было"));
  return row.text(0);
}

namespace {

// The live nodes at the top of `tree`, folders first, as folder listing items.
Json top_items(Tx& tx, const std::string& tree) {
  // `kind = 'file'` is 0 for folders and 1 for files, so folders sort before files. Within each
  // group, items sort by name.
  auto row = tx.prepare(
      "SELECT id FROM nodes WHERE tree = ?1 AND parent_id IS NULL AND deleted = 0 ORDER BY kind = 'file', name");
  row.bind(1, tree);
  Json items = Json::array();
  while (row.step()) {
    // A row that load_node returns nothing for is left out of the listing rather than failing it.
    if (auto node = load_node(tx, row.i64(0)))
      items.push_back({{"id", node->id}, {"kind", node->kind}, {"name", node->name}, {"size", node->size},
                       {"updated_at", node->updated_at}});
  }
  return items;
}

// The file `id` names, when the caller may read it (or, with `change`, change it).
Outcome<Node> file_node(Tx& tx, const Caller& caller, std::string_view id, bool change) {
  auto node_id = parse_id(id);
  // An id that does not parse gets the same 404 as a missing file.
  if (!node_id) return fail(not_found("Файл не найден"));
  auto node = change ? changeable_node(tx, caller, *node_id) : readable_node(tx, caller, *node_id);
  // Only a 404 is reworded for a file; other refusals from the access check, such as a 403, pass
  // through unchanged.
  if (!node) return fail(node.error().status == 404 ? not_found("Файл не найден") : node.error());
  // An id that names a folder answers 400, not 404.
  if (node->kind != "file") return fail(bad_request("Это не файл"));
  return node;
}

}  // namespace

Outcome<Json> Service::web_top(const Caller& caller) {
  auto tx = db_.read();
  Json company = nullptr;
  // `company` stays JSON null unless the user has a membership. The personal items are always
  // listed.
  if (auto membership = load_membership(tx, caller.user_id)) {
    company = {{"name", membership->company},
               {"editable", membership->editable},
               {"readonly", Json(std::vector<int64_t>(membership->readonly.begin(), membership->readonly.end()))},
               {"items", top_items(tx, company_tree(membership->company_id))}};
  }
  return Json{{"items", top_items(tx, personal_tree(caller.user_id))}, {"company", std::move(company)}};
}

Outcome<Json> Service::versions(const Caller& caller, std::string_view id) {
  auto tx = db_.read();
  auto node = file_node(tx, caller, id, false);
  if (!node) return fail(node.error());
  // The sender: null when unknown (versions older than the record of
  // senders), 0 for the web pages, else the device's id and, while it is
  // still signed in, its name.
  auto row = tx.prepare(
      "SELECT v.id, v.size, v.created_at, s.device_id, d.name FROM versions v "
      "LEFT JOIN version_devices s ON s.version_id = v.id LEFT JOIN devices d ON d.id = s.device_id "
      "WHERE v.node_id = ?1 ORDER BY v.id DESC");
  row.bind(1, node->id);
  Json out = Json::array();
  while (row.step()) {
    // `current` is true only for the row matching the node's version_id. If the node has no
    // version_id, no row is current.
    out.push_back({{"id", row.i64(0)},
                   {"size", row.i64(1)},
                   {"created_at", row.text(2)},
                   {"current", node->version_id && row.i64(0) == *node->version_id},
                   {"device_id", row.is_null(3) ? Json(nullptr) : Json(row.i64(3))},
                   {"device_name", row.is_null(4) ? Json(nullptr) : Json(row.text(4))}});
  }
  return out;
}

Outcome<Json> Service::restore_version(const Caller& caller, std::string_view id, std::string_view version) {
  // The version id is checked before the write transaction opens, so a malformed id never takes
  // the write lock.
  auto version_id = parse_id(version);
  if (!version_id) return fail(not_found("Версия не найдена"));
  auto tx = db_.write();
  auto node = file_node(tx, caller, id, true);
  if (!node) return fail(node.error());
  // Matching node_id as well as id means a version that belongs to another file answers 404.
  auto row = tx.prepare("SELECT size, sha256 FROM versions WHERE id = ?1 AND node_id = ?2");
  row.bind(1, *version_id).bind(2, node->id);
  if (!row.step()) return fail(not_found("Версия не найдена"));
  const int64_t size = row.i64(0);
  const std::string sha256 = row.text(1);
  // The earlier content becomes a new version on top; history is never
  // rewritten, and the stored content is shared by its digest.
  const std::string now = now_text();
  auto insert = tx.prepare("INSERT INTO versions (node_id, size, sha256, created_at) VALUES (?1, ?2, ?3, ?4)");
  insert.bind(1, node->id).bind(2, size).bind(3, sha256).bind(4, now);
  insert.run();
  const int64_t made = tx.last_insert_id();
  // The sender is the caller's device id. The pages build their Caller with device 0, which
  // `versions` reports as the web pages.
  tx.prepare("INSERT INTO version_devices (version_id, device_id) VALUES (?1, ?2)")
      .bind(1, made)
      .bind(2, caller.device_id)
      .run();
  auto update = tx.prepare(
      "UPDATE nodes SET version_id = ?2, sha256 = ?3, size = ?4, seq = ?5, updated_at = ?6 WHERE id = ?1");
  // The tree's next sequence number marks the node as changed. The new version row, its sender and
  // the node update all commit together.
  update.bind(1, node->id).bind(2, made).bind(3, sha256).bind(4, size).bind(5, next_seq(tx, node->tree)).bind(6, now);
  update.run();
  tx.commit();
  return Json{{"version_id", made}, {"node", {{"id", node->id}}}};
}

Outcome<std::vector<Service::TreeEntry>> Service::folder_tree(const Caller& caller, std::string_view id) {
  auto folder_id = parse_id(id);
  if (!folder_id) return fail(not_found("Папка не найдена"));
  auto tx = db_.read();
  auto folder = readable_node(tx, caller, *folder_id);
  if (!folder) return fail(not_found("Папка не найдена"));
  if (folder->kind != "folder") return fail(bad_request("Это не папка"));
  // The list starts with the folder itself, whose path is just its name. For example, folder Docs
  // holding a.txt and subfolder x with b gives Docs, Docs/a.txt, Docs/x, Docs/x/b. Because the
  // loop runs by index over a list that keeps growing, each subfolder is visited after its parent.
  std::vector<TreeEntry> out{{folder->name, folder->id, true}};
  // Folders are walked in the order they were found, so each one comes
  // before its children.
  for (size_t next = 0; next < out.size(); ++next) {
    // Only folders have children to query; file entries are passed over.
    if (!out[next].folder) continue;
    auto children = tx.prepare("SELECT id, kind, name FROM nodes WHERE parent_id = ?1 AND deleted = 0 ORDER BY name");
    children.bind(1, out[next].id);
    while (children.step())
      out.push_back({out[next].path + "/" + children.text(2), children.i64(0), children.text(1) == "folder"});
  }
  return out;
}

namespace {

// The text members `names` and a usable `iterations` of a request, as stored.
Outcome<Json> key_members(const Json& request, std::initializer_list<const char*> names) {
  Json keys = Json::object();
  // The first member that is missing or not text ends the check with its error.
  for (const char* member : names) {
    auto text = get_string(request, member);
    if (!text) return fail(text.error());
    keys[member] = *text;
  }
  auto iterations = get_integer(request, "iterations");
  if (!iterations) return fail(iterations.error());
  // Accepted iteration counts run from 1 to UINT32_MAX. For example, 0 or 4294967296 both answer
  // 400.
  if (*iterations < 1 || *iterations > UINT32_MAX) return fail(bad_request("Неверное число итераций"));
  keys["iterations"] = *iterations;
  return keys;
}

}  // namespace

Outcome<Json> Service::switch_vault_on(const Caller& caller, std::string_view body) {
  auto request = parse_object(body);
  if (!request) return fail(request.error());
  // Switching the vault on needs all five key members plus iterations.
  auto members = key_members(*request, {"salt", "iv", "wrapped", "recovery_iv", "recovery_wrapped"});
  if (!members) return fail(members.error());
  Json keys = std::move(*members);
  {
    auto tx = db_.read();
    auto row = tx.prepare("SELECT vault IS NOT NULL FROM users WHERE id = ?1");
    row.bind(1, caller.user_id);
    if (row.step() && row.i64(0) != 0) return fail(conflict("Сейф уже включён"));
  }
  auto root = create_folder(caller, Json{{"name", "Сейф"}, {"parent_id", nullptr}, {"exist_ok", true}}.dump());
  if (!root) return fail(root.error());
  // The stored keys record the id of the vault's top folder alongside the wrapped key material.
  keys["root_id"] = (*root)["id"];
  auto tx = db_.write();
  // Two tabs switching it on at once: the first one's keys stay.
  auto store = tx.prepare("UPDATE users SET vault = ?2 WHERE id = ?1 AND vault IS NULL");
  store.bind(1, caller.user_id).bind(2, keys.dump());
  store.run();
  // No changed row means another request stored its keys after the check above. The conflict
  // returns without committing, so those first keys stay.
  if (tx.changes() == 0) return fail(conflict("Сейф уже включён"));
  tx.commit();
  return keys;
}

Outcome<Json> Service::change_vault_phrase(const Caller& caller, std::string_view body) {
  auto request = parse_object(body);
  if (!request) return fail(request.error());
  // Only salt, iv, wrapped and iterations are replaced. The recovery members and root_id stay as
  // stored.
  auto changed = key_members(*request, {"salt", "iv", "wrapped"});
  if (!changed) return fail(changed.error());
  auto previous = get_string(*request, "previous");
  if (!previous) return fail(previous.error());
  auto tx = db_.write();
  auto row = tx.prepare("SELECT vault FROM users WHERE id = ?1 AND vault IS NOT NULL");
  row.bind(1, caller.user_id);
  if (!row.step()) return fail(conflict("Сейф не включён"));
  auto keys = parse_object(row.text(0));
  if (!keys) return fail(keys.error());
  // `previous` must equal the stored wrapped key, so a change works only from the keys the page
  // last saw. If two tabs both send the same previous value, the second finds wrapped already
  // changed and gets 409.
  if (!keys->contains("wrapped") || (*keys)["wrapped"] != *previous)
    return fail(conflict("Фразу уже сменили в другом окне: откройте «Сейф» заново"));
  // Each new member overwrites its stored value. Members the request did not carry keep their old
  // values.
  for (const auto& [member, value] : changed->items()) (*keys)[member] = value;
  auto store = tx.prepare("UPDATE users SET vault = ?2 WHERE id = ?1");
  store.bind(1, caller.user_id).bind(2, keys->dump());
  store.run();
  tx.commit();
  return *keys;
}

}  // namespace korvel::server
