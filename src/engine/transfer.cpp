// Moving file content between the drive and the disk, and recording what was
// moved. Content is written under a temporary name and renamed into place,
// so no reader ever sees a half-written file under its real name.
#include <chrono>
#include <system_error>

#include "engine/local_fs.h"
#include "engine/operations.h"
#include "platform/rename.h"

namespace korvel::engine {

namespace fs = std::filesystem;

namespace {

constexpr auto kUploadProgressInterval = std::chrono::milliseconds(300);

bool same_file(const LocalItem& a, const LocalItem& b) {
  return !a.is_folder && !b.is_folder && a.size == b.size && a.mtime == b.mtime;
}

// Whether the path is still as the pass saw it: absent, or the same file.
// What is at the path now is read without following a link, and a link or
// special file counts as something there.
bool still_as_seen(const fs::path& path, const LocalItem* seen) {
  if (!seen) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
  }
  if (seen->is_folder) return false;  // a file is never renamed over a folder
  auto now = stat_item(path);
  return now && same_file(*now, *seen);
}

EngineResult<void> make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return EngineError::local(ec.message());
  return {};
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

EngineResult<void> upload_file(PassContext& ctx, const std::string& rel, const std::string& digest,
                               std::optional<int64_t> base_version, IfAbsent if_absent, const LocalItem& hashed) {
  if (ctx.stop_requested()) return EngineError::paused();
  if (!may_change(ctx, rel)) return {};
  auto parent = ensure_parent(ctx, rel);
  if (!parent) return fail(std::move(parent).error());
  const fs::path file = local_path(ctx, rel);
  auto before = local_stat(file);
  if (!before) return fail(std::move(before).error());
  // Changed since it was hashed: the digest no longer describes it.
  if (!same_file(*before, hashed)) return {};

  api::UploadRequest request;
  request.parent_id = *parent;
  request.name = fs::path(rel).filename().native();
  request.local_file = file;
  request.sha256 = digest;
  request.base_version = base_version;
  request.if_absent = if_absent == IfAbsent::Yes;
  // The path shows at once (throttled like every pass text), so a run of
  // small uploads moves the second line; percentages follow for long ones.
  set_detail_throttled(ctx, "Загрузка: " + rel + " (0%)");
  auto last_shown = std::chrono::steady_clock::now();
  request.progress = [&](uint64_t sent, uint64_t total) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_shown <= kUploadProgressInterval) return;
    last_shown = now;
    ctx.last_progress = now;
    const uint64_t percent = total == 0 ? 100 : sent * 100 / total;
    const std::string text = "Загрузка: " + rel + " (" + std::to_string(percent) + "%)";
    ctx.shared.publish_status([&](StatusRecord& status) { status.detail = text; });
  };
  request.should_stop = [&] { return ctx.stop_requested(); };
  auto uploaded = ctx.client.upload(request);
  if (!uploaded) {
    if (uploaded.error().kind == api::ApiErrorKind::Forbidden && !uploaded.error().stopped) return {};
    // The parts read did not hash to the digest: the file is being written.
    // Nothing changed on the server; the next pass takes it as it is then.
    if (uploaded.error().content_changed) return {};
    return EngineError::from_api(uploaded.error());
  }
  // The server checked the content against the digest, so it holds exactly
  // what was hashed: that is recorded, with the size and time it had then.
  // A file changed since differs from the record, and the next pass sees a
  // plain local change to send, never a change made on the drive.
  ctx.db.put_entry(store::Entry{rel, uploaded->node_id, "file", uploaded->version_id, digest, hashed.size,
                                hashed.mtime, false, false});
  return {};
}

EngineResult<void> download_file(PassContext& ctx, const std::string& rel, const RemoteNode& node,
                                 const LocalItem* seen) {
  if (ctx.stop_requested()) return EngineError::paused();
  const fs::path target = local_path(ctx, rel);
  // Something the pass did not count on holds the path (a link, a folder, a
  // file written since the scan): it stays, and nothing is fetched for it.
  if (!no_link_above(ctx, rel) || !still_as_seen(target, seen)) return {};
  set_detail_throttled(ctx, "Скачивание: " + rel);
  const fs::path temp_dir = temp_folder(ctx);
  KORVEL_TRY(make_folders(temp_dir));
  const fs::path temp =
      temp_dir / (std::to_string(node.id) + "-" + std::to_string(node.version_id.value_or(0)) + ".part");
  auto fetched = ctx.client.download(node.id, node.version_id, temp, [&] { return ctx.stop_requested(); });
  if (!fetched) return EngineError::from_api(fetched.error());

  auto digest = file_sha256(temp);
  if (!digest) return fail(std::move(digest).error());
  if (node.sha256 && *digest != *node.sha256) {
    remove_quietly(temp);
    return EngineError{ErrorKind::Failed, "Файл пришёл с диска повреждённым", /*one_path=*/true};
  }

  KORVEL_TRY(make_folders(target.parent_path()));
  // Checked again just before the rename: the user may have written to the
  // path during the download. Their file wins, and the next pass sees both
  // changes.
  if (!no_link_above(ctx, rel) || !still_as_seen(target, seen)) {
    remove_quietly(temp);
    return {};
  }
  std::error_code ec;
  if (seen) {
    fs::rename(temp, target, ec);
  } else if (ec = platform::rename_no_replace(temp, target); ec == std::errc::file_exists) {
    // Something appeared at the path after the last look: it stays.
    remove_quietly(temp);
    return {};
  }
  if (ec) return EngineError::local(ec.message());
  auto placed = local_stat(target);
  if (!placed) return fail(std::move(placed).error());
  ctx.db.put_entry(
      store::Entry{rel, node.id, "file", node.version_id, *digest, placed->size, placed->mtime, false, false});
  return {};
}

EngineResult<bool> check_by_download(PassContext& ctx, const RemoteNode& node, const std::string& local_digest) {
  const fs::path temp_dir = temp_folder(ctx);
  KORVEL_TRY(make_folders(temp_dir));
  const fs::path check = temp_dir / ("check-" + std::to_string(node.id) + ".part");
  auto fetched = ctx.client.download(node.id, node.version_id, check, [&] { return ctx.stop_requested(); });
  if (!fetched) return EngineError::from_api(fetched.error());
  auto digest = file_sha256(check);
  if (!digest) return fail(std::move(digest).error());
  remove_quietly(check);
  return *digest == local_digest;
}

}  // namespace korvel::engine
