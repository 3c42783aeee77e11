// The node trees as the request logic sees them: loading nodes, deciding
// whether a caller may read or change a place, feed sequence numbers, and
// deletion of whole subtrees. Every function runs inside the caller's `Tx`.
//
// A user's own drive is the tree "u<user id>"; a company's is "c<company id>".
// Node ids are unique across all trees, so a parent id alone names the tree a
// new node joins.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db.h"
#include "problem.h"
#include "service.h"

namespace korvel::server {

struct Node {
  int64_t id = 0;
  std::string tree;
  std::optional<int64_t> parent_id;
  std::string kind;  // "file" or "folder"
  std::string name;
  std::optional<int64_t> version_id;
  std::string sha256;
  int64_t size = 0;
  bool deleted = false;
  std::string updated_at;
};

struct Membership {
  int64_t company_id = 0;
  std::string company;
  bool editable = false;
  std::string scope;
  std::set<int64_t> readonly;  // top-level company folders the member may not change
};

// A folder that receives new children: its tree and parent (none for the top).
struct Place {
  std::string tree;
  std::optional<int64_t> parent_id;
};

std::string personal_tree(int64_t user_id);
std::string company_tree(int64_t company_id);

// Current time as ISO 8601 UTC text, and as Unix seconds.
std::string now_text();
int64_t now_seconds();

std::optional<Node> load_node(Tx& tx, int64_t id);
std::optional<Membership> load_membership(Tx& tx, int64_t user_id);

// A live node in a tree the caller can see (own drive or own company).
Outcome<Node> readable_node(Tx& tx, const Caller& caller, int64_t id);
// A live node the caller may rename, move or delete.
Outcome<Node> changeable_node(Tx& tx, const Caller& caller, int64_t id);
// The folder `parent_id` (none: the top of the caller's drive), when the
// caller may add to it.
Outcome<Place> writable_place(Tx& tx, const Caller& caller, std::optional<int64_t> parent_id);

// Every live node of `tree`.
std::vector<Node> live_nodes(Tx& tx, const std::string& tree);

std::optional<Node> child_named(Tx& tx, const Place& place, std::string_view name);

// The next feed position of `tree`, and the last one handed out.
int64_t next_seq(Tx& tx, const std::string& tree);
int64_t current_seq(Tx& tx, const std::string& tree);

// Marks `node` and every live node below it deleted, each with a new
// feed position.
void delete_subtree(Tx& tx, const Node& node);

// The feed record of a node.
Json sync_node_json(const Node& node);

}  // namespace korvel::server
