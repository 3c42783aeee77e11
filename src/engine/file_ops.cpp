/*
 * Helpers shared by the pass's file operations: building local paths under the sync root, checking
 * that no link sits between the root and a path, emptying the service temp folder, deciding
 * whether a path may change in the current access mode, throttling status detail, creating missing
 * remote parent folders and moving local files to the system trash. Each works on the PassContext
 * of the running pass. ensure_parent also fills ctx.folders and the database as it creates
 * folders, so later calls find them already there.
 */
#include <chrono>

#include "engine/operations.h"
#include "platform/trash.h"

namespace korvel::engine {

namespace fs = std::filesystem;

namespace {

// Least gap between two detail texts shown through set_detail_throttled.
constexpr auto kDetailInterval = std::chrono::milliseconds(200);

// Parent of a slash-separated relative path: "a/b/c" gives "a/b", and a top-level "c" gives an
// empty view.
std::string_view parent_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// Last component: "a/b/c" gives "c"; a name without a slash comes back whole.
std::string_view last_name(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

fs::path local_path(const PassContext& ctx, std::string_view rel) { return ctx.root / fs::path(rel); }

// Checks each folder above rel but not rel itself: for "a/b/f" it looks at root/a, then root/a/b.
// A component that does not exist ends the walk with true, since nothing below it can exist
// either; any other type, a symlink or a failed status call included, gives false.
bool no_link_above(const PassContext& ctx, std::string_view rel) {
  fs::path folder = ctx.root;
  for (size_t start = 0, slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
    folder /= fs::path(rel.substr(start, slash - start));
    std::error_code ec;
    const auto type = fs::symlink_status(folder, ec).type();
    if (type == fs::file_type::not_found) return true;
    if (type != fs::file_type::directory) return false;
  }
  return true;
}

fs::path temp_folder(const PassContext& ctx) { return ctx.root / ".korvel" / "tmp"; }

// Removes each entry of .korvel/tmp but keeps the folder itself; a failed removal is ignored, and
// an iteration error ends the loop.
void clear_temp_folder(const PassContext& ctx) {
  std::error_code ec;
  const fs::path service = ctx.root / ".korvel";
  // Only real folders: a link planted in their place must not lead the
  // removal anywhere else.
  if (fs::symlink_status(service, ec).type() != fs::file_type::directory) return;
  const fs::path temp = temp_folder(ctx);
  if (fs::symlink_status(temp, ec).type() != fs::file_type::directory) return;
  for (auto it = fs::directory_iterator(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// Editable company mode allows only paths below a known top-level folder whose id is not
// read-only; a top-level name such as "x.txt" has no slash and is refused.
bool may_change(const PassContext& ctx, std::string_view rel) {
  switch (ctx.mode) {
    case AccessMode::Personal: return true;
    case AccessMode::CompanyReadOnly: return false;
    case AccessMode::CompanyEditable: break;
  }
  auto slash = rel.find('/');
  if (slash == std::string_view::npos) return false;
  // Only inside an existing company folder: a new top-level folder would
  // be made with no parent, which is the top of the user's own drive.
  auto top = ctx.folders.find(std::string(rel.substr(0, slash)));
  return top != ctx.folders.end() && !ctx.readonly_ids.count(top->second);
}

// Shows text only when more than kDetailInterval has passed since the last progress stamp; the
// compare-exchange lets just one of several racing callers take the moment.
void set_detail_throttled(PassContext& ctx, const std::string& text) {
  auto now = std::chrono::steady_clock::now();
  auto last = ctx.last_progress.load();
  if (now - last <= kDetailInterval) return;
  // Transfers under way move the clock too; of two texts at one moment
  // only the first shows.
  if (!ctx.last_progress.compare_exchange_strong(last, now)) return;
  publish_detail(ctx, text);
}

// Generation 0 publishes unconditionally; any other generation goes through
// publish_status_if_current with ctx.generation.
void publish_detail(const PassContext& ctx, const std::string& text) {
  auto change = [&](StatusRecord& status) { status.detail = text; };
  if (ctx.generation == 0) {
    ctx.shared.publish_status(change);
  } else {
    ctx.shared.publish_status_if_current(ctx.generation, change);
  }
}

// Returns the remote id of rel's parent, creating missing folders from the top down by recursion:
// for "a/b/f" with only "a" known, it creates "b" under a's id. A top-level rel yields an empty
// optional. Each folder made is stored in ctx.folders and as a folder entry, so later calls reuse
// it.
EngineResult<std::optional<int64_t>> ensure_parent(PassContext& ctx, std::string_view rel) {
  const std::string folder(parent_of(rel));
  if (folder.empty()) return std::optional<int64_t>();
  if (auto known = ctx.folders.find(folder); known != ctx.folders.end()) return std::optional<int64_t>(known->second);
  auto above = ensure_parent(ctx, folder);
  if (!above) return fail(std::move(above).error());
  auto created = ctx.client.create_folder(last_name(folder), *above);
  if (!created) return EngineError::from_api(created.error());
  ctx.folders[folder] = created->id;
  ctx.db.put_entry(store::Entry{folder, created->id, std::nullopt, 0, 0, std::nullopt, "folder", false, false});
  return std::optional<int64_t>(created->id);
}

bool move_to_recycle_bin(PassContext& ctx, const std::string& rel) {
  // Refuses when a link sits above rel, so the trash move cannot reach outside the sync folder
  // through it.
  if (!no_link_above(ctx, rel)) return false;
  return platform::move_to_trash(local_path(ctx, rel)).ok();
}

}  // namespace korvel::engine
