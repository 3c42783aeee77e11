// Folder creation, folder listings, renames and moves.
#include <vector>

#include "nodes.h"
#include "service.h"

namespace korvel::server {
namespace {

// Serializes the fields shown both in the path entries and in the child items of a listing.
Json folder_item_json(const Node& node) {
  return Json{{"id", node.id}, {"kind", node.kind}, {"name", node.name}, {"size", node.size},
              {"updated_at", node.updated_at}};
}

// True when `folder_id` is `ancestor` or lies below it.
bool is_within(Tx& tx, std::optional<int64_t> folder_id, int64_t ancestor) {
  // Climbs parent links from folder_id until one of three things happens: the folder equals
  // ancestor, a node is missing or has no parent, or 100000 steps pass. The cap means a parent
  // chain that loops returns false instead of running forever.
  for (int depth = 0; folder_id && depth < 100000; ++depth) {
    if (*folder_id == ancestor) return true;
    auto folder = load_node(tx, *folder_id);
    folder_id = folder ? folder->parent_id : std::nullopt;
  }
  return false;
}

}  // namespace

// Every request field is validated before the write transaction opens, so a malformed body fails
// without touching the database.
Outcome<Json> Service::create_folder(const Caller& caller, std::string_view body) {
  auto request = parse_object(body);
  if (!request) return fail(request.error());
  auto name = get_string(*request, "name");
  if (!name) return fail(name.error());
  auto parent_id = get_optional_integer(*request, "parent_id");
  if (!parent_id) return fail(parent_id.error());
  auto exist_ok = get_flag(*request, "exist_ok");
  if (!exist_ok) return fail(exist_ok.error());
  auto valid = check_name(*name);
  if (!valid) return fail(valid.error());

  auto tx = db_.write();
  auto place = writable_place(tx, caller, *parent_id);
  if (!place) return fail(place.error());
  // With exist_ok, an existing folder of that name answers its own id, so repeating the call is
  // harmless. A file of that name, or exist_ok false, is a conflict.
  if (auto existing = child_named(tx, *place, *name)) {
    if (existing->kind == "folder" && *exist_ok) return Json{{"id", existing->id}};
    return fail(conflict("Здесь уже есть объект с таким именем"));
  }
  auto insert = tx.prepare(
      "INSERT INTO nodes (tree, parent_id, kind, name, size, seq, updated_at) VALUES (?1, ?2, 'folder', ?3, 0, ?4, ?5)");
  // The new row takes a fresh seq from next_seq for the place's tree, inside the same transaction
  // as the insert.
  insert.bind(1, place->tree).bind(2, place->parent_id).bind(3, *name).bind(4, next_seq(tx, place->tree)).bind(5, now_text());
  insert.run();
  int64_t id = tx.last_insert_id();
  tx.commit();
  return Json{{"id", id}};
}

Outcome<Json> Service::list_folder(const Caller& caller, std::string_view id) {
  auto folder_id = parse_id(id);
  if (!folder_id) return fail(not_found("Папка не найдена"));
  auto tx = db_.read();
  auto folder = readable_node(tx, caller, *folder_id);
  if (!folder) return fail(not_found("Папка не найдена"));
  if (folder->kind != "folder") return fail(bad_request("Это не папка"));

  // The path is gathered from the folder upward and reversed at return so it reads from the top.
  // For example, folder C under B under A collects [C,B,A] and answers [A,B,C].
  std::vector<Json> path{folder_item_json(*folder)};
  for (auto parent = folder->parent_id; parent && path.size() < 100000;) {
    auto node = load_node(tx, *parent);
    if (!node) break;
    path.push_back(folder_item_json(*node));
    parent = node->parent_id;
  }
  Json items = Json::array();
  auto row = tx.prepare(
      "SELECT id FROM nodes WHERE parent_id = ?1 AND deleted = 0 ORDER BY kind = 'file', name");
  row.bind(1, folder->id);
  while (row.step()) {
    // A child id for which load_node returns nothing is left out of the items.
    if (auto child = load_node(tx, row.i64(0))) items.push_back(folder_item_json(*child));
  }
  return Json{{"path", Json(std::vector<Json>(path.rbegin(), path.rend()))}, {"items", std::move(items)}};
}

Outcome<Json> Service::patch_node(const Caller& caller, std::string_view id, std::string_view body) {
  auto node_id = parse_id(id);
  if (!node_id) return fail(not_found("Объект не найден"));
  auto request = parse_object(body);
  if (!request) return fail(request.error());
  auto name = get_string(*request, "name");
  if (!name) return fail(name.error());
  auto valid = check_name(*name);
  if (!valid) return fail(valid.error());
  auto move = get_flag(*request, "move");
  if (!move) return fail(move.error());
  auto parent_id = get_optional_integer(*request, "parent_id");
  if (!parent_id) return fail(parent_id.error());

  auto tx = db_.write();
  auto node = changeable_node(tx, caller, *node_id);
  if (!node) return fail(node.error());
  // Without move, the node keeps its tree and parent, so the request is only a rename.
  Place place{node->tree, node->parent_id};
  if (*move) {
    auto target = writable_place(tx, caller, *parent_id);
    if (!target) return fail(target.error());
    if (target->tree != node->tree)
      return fail(bad_request("Нельзя перемещать между своим диском и файлами компании"));
    // Starting at the target parent and walking upward rejects moving a folder into itself or into
    // any folder below it.
    if (node->kind == "folder" && is_within(tx, target->parent_id, node->id))
      return fail(bad_request("Нельзя переместить папку внутрь неё самой"));
    place = *target;
  }
  // An unchanged name and parent answers at once, leaving seq and updated_at untouched.
  if (place.parent_id == node->parent_id && *name == node->name) return Json{{"id", node->id}};
  // A match on the node itself is not a conflict. Only another node holding the name in the
  // destination is.
  if (auto existing = child_named(tx, place, *name); existing && existing->id != node->id)
    return fail(conflict("Здесь уже есть объект с таким именем"));
  // Rename and move share this one update. The seq is drawn for the node's tree, which the check
  // above keeps equal to the target's tree.
  auto update = tx.prepare("UPDATE nodes SET name = ?2, parent_id = ?3, seq = ?4, updated_at = ?5 WHERE id = ?1");
  update.bind(1, node->id).bind(2, *name).bind(3, place.parent_id).bind(4, next_seq(tx, node->tree)).bind(5, now_text());
  update.run();
  tx.commit();
  return Json{{"id", node->id}};
}

}  // namespace korvel::server
