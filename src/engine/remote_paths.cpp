// Relative paths for the mirror's nodes. Names come from the server and are
// outside input: a name that could not be one local path component would let
// a node write outside the synced root, so such a node gets no path, and
// neither does anything below it.
#include <unordered_map>

#include "common/product.h"
#include "engine/engine.h"

namespace korvel::engine {

namespace {

constexpr size_t kMaxNames = 256;
constexpr char kBackupFolder[] = "Резервные копии компьютеров";
constexpr char kServiceFolder[] = ".korvel";

bool is_safe_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Whether a node of this name at this depth (1 = top) may have a path.
bool may_have_path(std::string_view name, size_t depth) {
  if (!is_safe_name(name) || is_ignored_name(name)) return false;
  if (depth == 1 && (name == kBackupFolder || name == product::kCompanyFolder || name == kServiceFolder)) return false;
  return true;
}

struct Resolved {
  bool has_path = false;
  size_t depth = 0;
  std::string path;
};

// The path of each node that may have one, in the order of `live_nodes`;
// empty for the others.
std::vector<std::string> resolve_paths(const std::vector<RemoteNode>& live_nodes) {
  std::unordered_map<int64_t, const RemoteNode*> by_id;
  by_id.reserve(live_nodes.size());
  for (const RemoteNode& node : live_nodes) by_id.emplace(node.id, &node);

  // Each node's path is its parent's path and its name, so paths are
  // resolved once per node, walking up only to the first resolved ancestor.
  std::unordered_map<int64_t, Resolved> resolved;
  resolved.reserve(live_nodes.size());
  std::vector<const RemoteNode*> chain;
  for (const RemoteNode& start : live_nodes) {
    if (resolved.count(start.id)) continue;
    chain.clear();
    const Resolved* base = nullptr;  // the resolved ancestor above the chain
    bool broken = false;
    const RemoteNode* node = &start;
    while (true) {
      chain.push_back(node);
      if (chain.size() > kMaxNames) {  // too deep, or a cycle of parent ids
        broken = true;
        break;
      }
      if (!node->parent_id) break;
      auto parent = by_id.find(*node->parent_id);
      if (parent == by_id.end()) {
        broken = true;
        break;
      }
      auto known = resolved.find(parent->first);
      if (known != resolved.end()) {
        base = &known->second;
        break;
      }
      node = parent->second;
    }
    if (broken && chain.size() > kMaxNames) {
      // Only the start is known to need too many names; the others are
      // resolved by their own walks.
      resolved.emplace(start.id, Resolved{});
      continue;
    }
    Resolved above = base ? *base : Resolved{!broken, 0, {}};
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const RemoteNode& n = **it;
      Resolved r;
      r.depth = above.depth + 1;
      r.has_path = above.has_path && r.depth <= kMaxNames && may_have_path(n.name, r.depth);
      if (r.has_path) r.path = above.path.empty() ? n.name : above.path + "/" + n.name;
      above = resolved.emplace(n.id, std::move(r)).first->second;
    }
  }

  std::vector<std::string> paths(live_nodes.size());
  for (size_t i = 0; i < live_nodes.size(); ++i) {
    auto it = resolved.find(live_nodes[i].id);
    if (it != resolved.end() && it->second.has_path) paths[i] = std::move(it->second.path);
  }
  return paths;
}

// Pairs each node that has a path with it; `take` copies or moves the node.
template <typename Nodes, typename Take>
RemoteMap paired(Nodes& live_nodes, Take take) {
  std::vector<std::string> paths = resolve_paths(live_nodes);
  std::vector<std::pair<std::string, RemoteNode>> rows;
  rows.reserve(live_nodes.size());
  for (size_t i = 0; i < live_nodes.size(); ++i) {
    // A resolved path is never empty: every name in it is.
    if (!paths[i].empty()) rows.emplace_back(std::move(paths[i]), take(live_nodes[i]));
  }
  return RemoteMap(std::move(rows));
}

}  // namespace

RemoteMap remote_paths(const std::vector<RemoteNode>& live_nodes) {
  return paired(live_nodes, [](const RemoteNode& node) { return node; });
}

RemoteMap remote_paths(std::vector<RemoteNode>&& live_nodes) {
  return paired(live_nodes, [](RemoteNode& node) { return std::move(node); });
}

RemoteMap remote_paths(store::Database& db) { return remote_paths(db.load_remote_tree()); }

}  // namespace korvel::engine
