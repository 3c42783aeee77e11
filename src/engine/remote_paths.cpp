// Relative paths for the mirror's nodes. Names come from the server and are
// outside input: a name that could not be one local path component would let
// a node write outside the synced root, so such a node gets no path, and
// neither does anything below it.
#include <algorithm>
#include <optional>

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
  bool done = false;
  bool has_path = false;
  size_t depth = 0;
  std::string path;
};

// Finds a node by id: positions of the nodes in id order, the first of equal
// ids first. The mirror comes out of its table in id order, so the order is
// usually there already and only checked.
class NodesById {
 public:
  explicit NodesById(const std::vector<store::RemoteNode>& nodes) : nodes_(nodes), order_(nodes.size()) {
    for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    auto id_less = [&](size_t a, size_t b) { return nodes_[a].id < nodes_[b].id; };
    if (!std::is_sorted(order_.begin(), order_.end(), id_less)) std::stable_sort(order_.begin(), order_.end(), id_less);
  }

  // The position of the first node with `id`.
  std::optional<size_t> find(int64_t id) const {
    auto it = std::lower_bound(order_.begin(), order_.end(), id,
                               [&](size_t position, int64_t wanted) { return nodes_[position].id < wanted; });
    if (it == order_.end() || nodes_[*it].id != id) return std::nullopt;
    return *it;
  }

 private:
  const std::vector<store::RemoteNode>& nodes_;
  std::vector<size_t> order_;
};

// The path of each node that may have one, in the order of `live_nodes`;
// empty for the others. Nodes sharing an id are resolved as the first of
// them, and only that first one gets the path.
std::vector<std::string> resolve_paths(const std::vector<store::RemoteNode>& live_nodes) {
  const NodesById by_id(live_nodes);
  // By position of the first node of each id. Each node's path is its
  // parent's path and its name, so paths are resolved once per node,
  // walking up only to the first resolved ancestor.
  std::vector<Resolved> resolved(live_nodes.size());
  std::vector<size_t> chain;
  for (const store::RemoteNode& start_node : live_nodes) {
    const size_t start = *by_id.find(start_node.id);
    if (resolved[start].done) continue;
    chain.clear();
    const Resolved* base = nullptr;  // the resolved ancestor above the chain
    bool broken = false;
    size_t node = start;
    while (true) {
      chain.push_back(node);
      if (chain.size() > kMaxNames) {  // too deep, or a cycle of parent ids
        broken = true;
        break;
      }
      const OptionalId parent_id = live_nodes[node].parent_id;
      if (!parent_id) break;
      const std::optional<size_t> parent = by_id.find(*parent_id);
      if (!parent) {
        broken = true;
        break;
      }
      if (resolved[*parent].done) {
        base = &resolved[*parent];
        break;
      }
      node = *parent;
    }
    if (broken && chain.size() > kMaxNames) {
      // Only the start is known to need too many names; the others are
      // resolved by their own walks.
      resolved[start].done = true;
      continue;
    }
    const Resolved top{.done = true, .has_path = !broken, .depth = 0, .path = {}};
    const Resolved* above = base ? base : &top;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const std::string& name = live_nodes[*it].name;
      Resolved& r = resolved[*it];
      r.done = true;
      r.depth = above->depth + 1;
      r.has_path = above->has_path && r.depth <= kMaxNames && may_have_path(name, r.depth);
      if (r.has_path) r.path = above->path.empty() ? name : above->path + "/" + name;
      above = &r;
    }
  }

  std::vector<std::string> paths(live_nodes.size());
  for (size_t i = 0; i < live_nodes.size(); ++i) {
    Resolved& r = resolved[*by_id.find(live_nodes[i].id)];
    if (r.has_path) paths[i] = std::move(r.path);
  }
  return paths;
}

// Pairs each node that has a path with what a pass needs of it.
RemoteMap paired(const std::vector<store::RemoteNode>& live_nodes) {
  std::vector<std::string> paths = resolve_paths(live_nodes);
  std::vector<RemoteMap::value_type> rows;
  rows.reserve(live_nodes.size());
  for (size_t i = 0; i < live_nodes.size(); ++i) {
    // A resolved path is never empty: every name in it is.
    if (paths[i].empty()) continue;
    const store::RemoteNode& node = live_nodes[i];
    rows.emplace_back(CompactString(paths[i]), RemoteNode{node.id, node.version_id, node.size, node.sha256, node.kind});
    std::string().swap(paths[i]);
  }
  return RemoteMap(std::move(rows));
}

}  // namespace

RemoteMap remote_paths(const std::vector<store::RemoteNode>& live_nodes) { return paired(live_nodes); }

RemoteMap remote_paths(std::vector<store::RemoteNode>&& live_nodes) {
  const std::vector<store::RemoteNode> rows = std::move(live_nodes);
  return paired(rows);
}

RemoteMap remote_paths(store::Database& db) { return remote_paths(db.load_remote_tree()); }

}  // namespace korvel::engine
