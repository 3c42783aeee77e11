/*
 * Implements the node-tree queries against the nodes, trees, members, companies and
 * member_readonly tables, always through the caller's open Tx. Access checks are layered.
 * readable_node accepts a live node whose tree is the caller's own drive or their company's.
 * changeable_node and writable_place then pass the relevant folder to may_change_below, which
 * checks that the membership is editable and, by walking up to the top-level ancestor, that the
 * member's read-only set does not cover it. Feed positions come from a per-tree counter in the
 * trees table that next_seq advances, and delete_subtree uses one of them for each node it marks.
 */
#include "nodes.h"

#include <chrono>
#include <ctime>
#include <vector>

namespace korvel::server {
namespace {

// The column order here is the index order read_node reads by, so a change to one must be matched
// in the other.
constexpr const char* kNodeColumns =
    "id, tree, parent_id, kind, name, version_id, sha256, size, deleted, updated_at";

// Reads the current row of a query that selected kNodeColumns; deleted is stored as an integer,
// and any nonzero value means true.
Node read_node(const Stmt& row) {
  Node node;
  node.id = row.i64(0);
  node.tree = row.text(1);
  node.parent_id = row.opt_i64(2);
  node.kind = row.text(3);
  node.name = row.text(4);
  node.version_id = row.opt_i64(5);
  node.sha256 = row.text(6);
  node.size = row.i64(7);
  node.deleted = row.i64(8) != 0;
  node.updated_at = row.text(9);
  return node;
}

// The top-level folder above `node` (the node itself when it is at the top).
int64_t top_ancestor(Tx& tx, const Node& node) {
  // The walk starts at the node itself, and each step moves id to the parent and fetches that
  // parent's own parent. Example: node 7 under 5 under top-level 2 gives id 5 with parent 2, then
  // id 2 with no parent, and returns 2.
  int64_t id = node.id;
  std::optional<int64_t> parent = node.parent_id;
  // Trees are acyclic (moves into oneself are refused); the bound guards a damaged database.
  for (int depth = 0; parent && depth < 100000; ++depth) {
    id = *parent;
    auto row = tx.prepare("SELECT parent_id FROM nodes WHERE id = ?1");
    row.bind(1, id);
    // A parent id with no row ends the walk at that id.
    parent = row.step() ? row.opt_i64(0) : std::nullopt;
  }
  return id;
}

// Judges adding to or changing things directly inside `folder`. The caller's own drive always
// passes. A folder in any other company's tree gives 404, not 403. After that, the membership must
// be editable and the folder's top-level ancestor must not be read-only.
Result<void, Problem> may_change_below(Tx& tx, const Caller& caller, const Node& folder) {
  if (folder.tree == personal_tree(caller.user_id)) return {};
  auto membership = load_membership(tx, caller.user_id);
  if (!membership || folder.tree != company_tree(membership->company_id))
    return not_found("Папка не найдена");
  if (!membership->editable) return forbidden("Нет прав на изменение файлов компании");
  // For a top-level folder, top_ancestor returns its own id, so a read-only top folder also blocks
  // changes directly inside it.
  if (membership->readonly.count(top_ancestor(tx, folder)))
    return forbidden("Эта папка компании доступна только для чтения");
  return {};
}

}  // namespace

// For example, user 42 owns "u42" and company 42 owns "c42"; the prefix keeps the two apart.
std::string personal_tree(int64_t user_id) { return "u" + std::to_string(user_id); }
std::string company_tree(int64_t company_id) { return "c" + std::to_string(company_id); }

// The format always gives 20 characters, which fit the 32-byte buffer with the terminating NUL.
std::string now_text() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Follows the system wall clock, so it moves if that clock is set.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Deleted nodes load too; callers that need live nodes check `deleted` themselves.
std::optional<Node> load_node(Tx& tx, int64_t id) {
  auto row = tx.prepare(std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE id = ?1");
  row.bind(1, id);
  if (!row.step()) return std::nullopt;
  return read_node(row);
}

// Only the first members row of the user is read; the read-only set is the user's member_readonly
// rows, whatever the company.
std::optional<Membership> load_membership(Tx& tx, int64_t user_id) {
  auto row = tx.prepare(
      "SELECT m.company_id, c.name, m.editable, m.scope FROM members m JOIN companies c ON c.id = m.company_id "
      "WHERE m.user_id = ?1");
  row.bind(1, user_id);
  if (!row.step()) return std::nullopt;
  Membership out{row.i64(0), row.text(1), row.i64(2) != 0, row.text(3), {}};
  auto folders = tx.prepare("SELECT folder_id FROM member_readonly WHERE user_id = ?1");
  folders.bind(1, user_id);
  while (folders.step()) out.readonly.insert(folders.i64(0));
  return out;
}

Outcome<Node> readable_node(Tx& tx, const Caller& caller, int64_t id) {
  auto node = load_node(tx, id);
  // A missing node, a deleted one and one in a foreign tree all give the same 404 text.
  if (!node || node->deleted) return fail(not_found("Объект не найден"));
  if (node->tree == personal_tree(caller.user_id)) return *node;
  auto membership = load_membership(tx, caller.user_id);
  if (membership && node->tree == company_tree(membership->company_id)) return *node;
  return fail(not_found("Объект не найден"));
}

// On the caller's own drive any readable node may be changed. In a company tree, rights are judged
// on the node's parent folder.
Outcome<Node> changeable_node(Tx& tx, const Caller& caller, int64_t id) {
  auto node = readable_node(tx, caller, id);
  if (!node) return node;
  if (node->tree == personal_tree(caller.user_id)) return node;
  // Top-level company nodes have no parent to judge by, so members are always refused here.
  if (!node->parent_id) return fail(forbidden("Папки компании верхнего уровня меняет только администратор"));
  auto parent = load_node(tx, *node->parent_id);
  if (!parent) return fail(not_found("Объект не найден"));
  auto allowed = may_change_below(tx, caller, *parent);
  if (!allowed) return fail(allowed.error());
  return node;
}

Outcome<Place> writable_place(Tx& tx, const Caller& caller, std::optional<int64_t> parent_id) {
  // No parent means the top of the caller's own drive, with no further checks; a company's top
  // level can never be reached this way.
  if (!parent_id) return Place{personal_tree(caller.user_id), std::nullopt};
  auto folder = readable_node(tx, caller, *parent_id);
  if (!folder) return fail(not_found("Папка не найдена"));
  if (folder->kind != "folder") return fail(bad_request("Это не папка"));
  auto allowed = may_change_below(tx, caller, *folder);
  if (!allowed) return fail(allowed.error());
  return Place{folder->tree, folder->id};
}

// There is no ORDER BY, so callers must not rely on the order of the result.
std::vector<Node> live_nodes(Tx& tx, const std::string& tree) {
  auto row = tx.prepare(std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE tree = ?1 AND deleted = 0");
  row.bind(1, tree);
  std::vector<Node> out;
  while (row.step()) out.push_back(read_node(row));
  return out;
}

// coalesce maps a top-level node's null parent to 0, and an absent place.parent_id binds as 0, so
// top-level names compare alike; this holds only while no node has id 0. Only the first match is
// returned.
std::optional<Node> child_named(Tx& tx, const Place& place, std::string_view name) {
  auto row = tx.prepare(std::string("SELECT ") + kNodeColumns +
                        " FROM nodes WHERE tree = ?1 AND coalesce(parent_id, 0) = ?2 AND name = ?3 AND deleted = 0");
  row.bind(1, place.tree).bind(2, place.parent_id.value_or(0)).bind(3, name);
  if (!row.step()) return std::nullopt;
  return read_node(row);
}

int64_t next_seq(Tx& tx, const std::string& tree) {
  // The upsert creates a tree's counter at 1 on first use and otherwise adds one; a tree at 5 gets
  // 6, read from the RETURNING row.
  auto row = tx.prepare(
      "INSERT INTO trees (tree, seq) VALUES (?1, 1) ON CONFLICT (tree) DO UPDATE SET seq = seq + 1 RETURNING seq");
  row.bind(1, tree);
  row.step();
  int64_t seq = row.i64(0);
  row.run();
  return seq;
}

int64_t current_seq(Tx& tx, const std::string& tree) {
  auto row = tx.prepare("SELECT seq FROM trees WHERE tree = ?1");
  row.bind(1, tree);
  // A tree that has never had a position handed out reads 0, one below the first value next_seq
  // returns.
  return row.step() ? row.i64(0) : 0;
}

void delete_subtree(Tx& tx, const Node& node) {
  std::vector<int64_t> ids;
  // UNION drops repeats, and the walk stops at deleted nodes, so anything below an already-deleted
  // folder is not reached. The starting node is always included.
  auto below = tx.prepare(
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT n.id FROM nodes n JOIN sub ON n.parent_id = sub.id "
      "WHERE n.deleted = 0) SELECT id FROM sub");
  below.bind(1, node.id);
  while (below.step()) ids.push_back(below.i64(0));
  // One timestamp is shared by every node of this deletion.
  std::string updated_at = now_text();
  for (int64_t id : ids) {
    auto update = tx.prepare("UPDATE nodes SET deleted = 1, seq = ?2, updated_at = ?3 WHERE id = ?1");
    // Each node gets its own position from node.tree; with the counter at 10, three nodes get 11,
    // 12 and 13.
    update.bind(1, id).bind(2, next_seq(tx, node.tree)).bind(3, updated_at);
    update.run();
  }
}

// The tree and updated_at are left out. A top-level node sends a JSON null parent.
Json sync_node_json(const Node& node) {
  Json out = {{"id", node.id},
              {"parent_id", node.parent_id ? Json(*node.parent_id) : Json(nullptr)},
              {"kind", node.kind},
              {"name", node.name},
              {"size", node.size},
              {"deleted", node.deleted}};
  // version_id and sha256 are sent only for a node that has a version.
  if (node.version_id) {
    out["version_id"] = *node.version_id;
    out["sha256"] = node.sha256;
  }
  return out;
}

}  // namespace korvel::server
