// Moves: the server's moves are followed on the disk with one rename each,
// and a file moved on the disk is moved on the server instead of being sent
// again.
#include <algorithm>
#include <unordered_map>
#include <system_error>

#include "engine/local_fs.h"
#include "engine/operations.h"
#include "engine/pass.h"
#include "platform/rename.h"

namespace korvel::engine {

namespace fs = std::filesystem;

EngineResult<void> follow_server_moves(PassContext& ctx, PassMaps& maps) {
  // Each node's path by its id, in one sorted block rather than a hash
  // table: no allocation per node. The mirror gives each id one path, so a
  // record whose path holds its own node has not moved; the block is built
  // only once a record turns up that does not.
  using NodePath = std::pair<int64_t, const CompactString*>;
  std::vector<NodePath> path_of_node;
  bool indexed = false;
  auto id_less = [](const NodePath& a, const NodePath& b) { return a.first < b.first; };
  auto index_nodes = [&] {
    path_of_node.reserve(maps.remote.size());
    for (const auto& [path, node] : maps.remote) path_of_node.emplace_back(node.id, &path);
    std::stable_sort(path_of_node.begin(), path_of_node.end(), id_less);
    indexed = true;
  };

  struct Move {
    std::string from;
    std::string to;
  };
  std::vector<Move> moves;
  RemoteMap::Cursor remote_at = maps.remote.cursor();
  for (const auto& [path, entry] : maps.entries) {
    if (entry.missing) continue;
    const RemoteNode* here = remote_at.find(path);
    if (here && here->id == entry.node_id) continue;
    if (!indexed) index_nodes();
    auto now = std::lower_bound(path_of_node.begin(), path_of_node.end(), NodePath(entry.node_id, nullptr), id_less);
    if (now != path_of_node.end() && now->first == entry.node_id && *now->second != path)
      moves.push_back({path, *now->second});
  }
  std::stable_sort(moves.begin(), moves.end(),
                   [](const Move& a, const Move& b) { return depth_of(a.from) < depth_of(b.from); });

  bool moved = false;
  for (const Move& move : moves) {
    if (!maps.local.count(move.from) || maps.local.count(move.to) || !no_link_above(ctx, move.to)) continue;
    // Gone already when a folder above it was moved with everything in it.
    const fs::path from = local_path(ctx, move.from);
    const fs::path to = local_path(ctx, move.to);
    std::error_code ec;
    if (fs::symlink_status(from, ec).type() == fs::file_type::not_found || ec) continue;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return EngineError::local(ec.message());
    if (ctx.before_change) ctx.before_change(move.to);
    // Whatever appeared at the new path since the scan stays: the move is
    // then left undone, and the next pass looks again.
    if (platform::rename_no_replace(from, to)) continue;
    ctx.db.move_folder_entries(move.from, move.to);
    moved = true;
  }
  if (moved) {
    load_entries(ctx, maps);
    rescan(ctx, maps);
  }
  return {};
}

EngineResult<void> follow_local_moves(PassContext& ctx, PassMaps& maps) {
  // Recorded files gone from their place on the disk but still on the
  // server, by their last synced content.
  std::unordered_map<std::string, store::Entry> gone_by_digest;
  LocalMap::Cursor local_at = maps.local.cursor();
  RemoteMap::Cursor remote_at = maps.remote.cursor();
  for (const auto& [path, entry] : maps.entries) {
    if (entry.kind != "file" || entry.missing || !entry.sha256) continue;
    if (local_at.find(path) || !remote_at.find(path) || is_unknown(maps.unreadable, path)) continue;
    gone_by_digest.emplace(entry.sha256->hex(), entry);
  }
  if (gone_by_digest.empty()) return {};

  std::vector<std::pair<std::string, LocalItem>> new_files;
  for (const auto& [path, item] : maps.local) {
    if (!item.is_folder && !maps.entries.count(path) && !maps.remote.count(path)) new_files.emplace_back(path, item);
  }

  bool moved = false;
  for (const auto& [path, item] : new_files) {
    // A file that may not be moved here could not use a match either.
    if (!may_change(ctx, path)) continue;
    auto digest = file_sha256(local_path(ctx, path));
    // Unreadable: the file phase meets it again and notes it.
    if (!digest) continue;
    maps.new_digests[path] = *digest;
    auto match = gone_by_digest.find(*digest);
    if (match == gone_by_digest.end()) continue;
    const store::Entry old = std::move(match->second);
    gone_by_digest.erase(match);

    set_detail_throttled(ctx, "Перенос: " + path);
    auto parent = ensure_parent(ctx, path);
    if (!parent) return fail(std::move(parent).error());
    auto patched = ctx.client.move_node(old.node_id, fs::path(path).filename().native(), *parent);
    if (!patched) return EngineError::from_api(patched.error());
    // Size and time as the scan saw them, before the file was hashed: if it
    // changed since, the next pass sees the difference and looks again.
    store::Entry moved_entry{path, old.node_id, old.version_id, item.size, item.mtime, Sha256Digest::from_hex(*digest),
                             "file", false, false};
    ctx.db.delete_entry(old.path);
    ctx.db.put_entry(moved_entry);

    RemoteNode node = maps.remote.at(old.path);
    maps.remote.erase(old.path);
    maps.remote.emplace(path, std::move(node));
    maps.entries.erase(old.path);
    maps.entries.emplace(path, std::move(moved_entry));
    maps.edited = true;
    moved = true;
  }
  if (moved) {
    load_entries(ctx, maps);
  }
  return {};
}

}  // namespace korvel::engine
