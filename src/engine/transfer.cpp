// Moving file content between the drive and the disk, and recording what was
// moved. Content is written under a temporary name and renamed into place,
// so no reader ever sees a half-written file under its real name, and it is
// recorded only once both the content and the name are on the disk.
#include <chrono>
#include <set>
#include <system_error>

#include "engine/local_fs.h"
#include "engine/operations.h"
#include "platform/disk_flush.h"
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

// Whether the pass's session ended while its transfer ran: what it brought
// belongs to no one now.
bool session_over(const PassContext& ctx) { return ctx.generation != 0 && !ctx.shared.is_current(ctx.generation); }

// Moves an arrived download to its path after the last look at it: the user
// may have written there during the download, and then their file wins and
// the next pass sees both changes. False when it was dropped for that.
EngineResult<bool> move_into_place(const PassContext& ctx, const DownloadPlan& plan) {
  const fs::path target = local_path(ctx, plan.rel);
  const LocalItem* seen = plan.seen ? &*plan.seen : nullptr;
  KORVEL_TRY(make_folders(target.parent_path()));
  if (!no_link_above(ctx, plan.rel) || !still_as_seen(target, seen)) {
    remove_quietly(plan.temp);
    return false;
  }
  std::error_code ec;
  if (seen) {
    fs::rename(plan.temp, target, ec);
  } else if (ec = platform::rename_no_replace(plan.temp, target); ec == std::errc::file_exists) {
    // Something appeared at the path after the last look: it stays.
    remove_quietly(plan.temp);
    return false;
  }
  if (ec) return EngineError::local(ec.message());
  return true;
}

// Adds the folder holding `target` and every folder above it up to `root`:
// a name is on the disk only once each folder on its way is.
void add_folders_above(const fs::path& root, const fs::path& target, std::set<fs::path>& folders) {
  for (fs::path folder = target.parent_path();; folder = folder.parent_path()) {
    // Those above a folder already there are there too.
    if (!folders.insert(folder).second || folder == root || folder == folder.parent_path()) return;
  }
}

std::vector<store::LandingIntent> landing_intents(std::span<const Arrived> arrived) {
  std::vector<store::LandingIntent> intents;
  intents.reserve(arrived.size());
  for (const Arrived& a : arrived) {
    std::error_code ec;
    const auto size = fs::file_size(a.plan.temp, ec);
    auto digest = Sha256Digest::from_hex(a.digest);
    // Without them no file could ever be matched to the intent.
    if (ec || !digest) continue;
    intents.push_back(store::LandingIntent{a.plan.rel, a.plan.node.id, a.plan.node.version_id, *digest,
                                           static_cast<int64_t>(size)});
  }
  return intents;
}

}  // namespace

EngineResult<std::optional<UploadPlan>> prepare_upload(PassContext& ctx, const std::string& rel,
                                                       const std::string& digest,
                                                       std::optional<int64_t> base_version, IfAbsent if_absent,
                                                       const LocalItem& hashed) {
  if (ctx.stop_requested()) return EngineError::paused();
  if (!may_change(ctx, rel)) return std::optional<UploadPlan>();
  auto parent = ensure_parent(ctx, rel);
  if (!parent) return fail(std::move(parent).error());
  auto before = local_stat(local_path(ctx, rel));
  if (!before) return fail(std::move(before).error());
  // Changed since it was hashed: the digest no longer describes it.
  if (!same_file(*before, hashed)) return std::optional<UploadPlan>();
  // The path shows at once (throttled like every pass text), so a run of
  // small uploads moves the second line; percentages follow for long ones.
  set_detail_throttled(ctx, "Загрузка: " + rel + " (0%)");
  return std::optional<UploadPlan>(UploadPlan{rel, digest, hashed, *parent, base_version, if_absent});
}

api::ApiResult<api::UploadResult> send_upload(const PassContext& ctx, const UploadPlan& plan, const StopAsked& stop) {
  api::UploadRequest request;
  request.parent_id = plan.parent_id;
  request.name = fs::path(plan.rel).filename().native();
  request.local_file = local_path(ctx, plan.rel);
  request.sha256 = plan.digest;
  request.base_version = plan.base_version;
  request.if_absent = plan.if_absent == IfAbsent::Yes;
  auto last_shown = std::chrono::steady_clock::now();
  request.progress = [&](uint64_t sent, uint64_t total) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_shown <= kUploadProgressInterval) return;
    last_shown = now;
    ctx.last_progress = now;
    const uint64_t percent = total == 0 ? 100 : sent * 100 / total;
    publish_detail(ctx, "Загрузка: " + plan.rel + " (" + std::to_string(percent) + "%)");
  };
  request.should_stop = stop;
  return ctx.client.upload(request);
}

EngineResult<std::optional<store::EntryChange>> upload_change(const PassContext& ctx, const UploadPlan& plan,
                                                              const api::ApiResult<api::UploadResult>& sent) {
  using Change = std::optional<store::EntryChange>;
  if (!sent) {
    if (sent.error().kind == api::ApiErrorKind::Forbidden && !sent.error().stopped) return Change();
    // The parts read did not hash to the digest: the file is being written.
    // Nothing changed on the server; the next pass takes it as it is then.
    if (sent.error().content_changed) return Change();
    return EngineError::from_api(sent.error());
  }
  // The next session's first pass finds the same content on both sides and
  // adopts it.
  if (session_over(ctx)) return EngineError::paused();
  // The server checked the content against the digest, so it holds exactly
  // what was hashed: that is recorded, with the size and time it had then.
  // A file changed since differs from the record, and the next pass sees a
  // plain local change to send, never a change made on the drive.
  return Change(store::EntryChange{
      store::Entry{plan.rel, sent->node_id, sent->version_id, plan.hashed.size, plan.hashed.mtime,
                   Sha256Digest::from_hex(plan.digest), "file", false, false},
      noted(ctx, plan.rel, RecentAction::Sent)});
}

EngineResult<void> record_uploads(PassContext& ctx, const std::vector<store::EntryChange>& changes) {
  if (session_over(ctx)) return EngineError::paused();
  ctx.db.put_entries(changes);
  return {};
}

EngineResult<void> upload_file(PassContext& ctx, const std::string& rel, const std::string& digest,
                               std::optional<int64_t> base_version, IfAbsent if_absent, const LocalItem& hashed) {
  auto plan = prepare_upload(ctx, rel, digest, base_version, if_absent, hashed);
  if (!plan) return fail(std::move(plan).error());
  if (!*plan) return {};
  auto change = upload_change(ctx, **plan, send_upload(ctx, **plan, [&] { return ctx.stop_requested(); }));
  if (!change) return fail(std::move(change).error());
  if (!*change) return {};
  return record_uploads(ctx, {std::move(**change)});
}

EngineResult<std::optional<DownloadPlan>> prepare_download(PassContext& ctx, const std::string& rel,
                                                           const RemoteNode& node, const LocalItem* seen) {
  if (ctx.stop_requested()) return EngineError::paused();
  const fs::path target = local_path(ctx, rel);
  // Something the pass did not count on holds the path (a link, a folder, a
  // file written since the scan): it stays, and nothing is fetched for it.
  if (!no_link_above(ctx, rel) || !still_as_seen(target, seen)) return std::optional<DownloadPlan>();
  set_detail_throttled(ctx, "Скачивание: " + rel);
  const fs::path temp_dir = temp_folder(ctx);
  KORVEL_TRY(make_folders(temp_dir));
  const fs::path temp =
      temp_dir / (std::to_string(node.id) + "-" + std::to_string(node.version_id.value_or(0)) + ".part");
  return std::optional<DownloadPlan>(
      DownloadPlan{rel, node, seen ? std::optional<LocalItem>(*seen) : std::nullopt, temp});
}

EngineResult<std::string> fetch_download(const PassContext& ctx, const DownloadPlan& plan, const StopAsked& stop) {
  auto fetched = ctx.client.download(plan.node.id, plan.node.version_id, plan.temp, stop);
  if (!fetched) return EngineError::from_api(fetched.error());
  auto digest = file_sha256(plan.temp);
  if (!digest) return fail(std::move(digest).error());
  if (plan.node.sha256 && *digest != *plan.node.sha256) {
    remove_quietly(plan.temp);
    return EngineError{ErrorKind::Failed, "Файл пришёл с диска повреждённым", /*one_path=*/true};
  }
  return digest;
}

std::vector<EngineResult<void>> land_downloads(PassContext& ctx, std::span<const Arrived> arrived) {
  std::vector<EngineResult<void>> outcomes(arrived.size());
  auto drop_all = [&](const EngineError& error) {
    for (std::size_t i = 0; i < arrived.size(); ++i) {
      remove_quietly(arrived[i].plan.temp);
      outcomes[i] = error;
    }
    return outcomes;
  };
  if (session_over(ctx)) return drop_all(EngineError::paused());
  platform::DiskFlusher& flusher = ctx.flusher ? *ctx.flusher : platform::disk_flusher();
  // Content first: a name given before its content is on the disk could
  // hold an empty or partial file after a power cut, which the next pass
  // would take for the user's edit and send as a new version.
  std::vector<fs::path> temps;
  temps.reserve(arrived.size());
  for (const Arrived& a : arrived) temps.push_back(a.plan.temp);
  if (auto flushed = flusher.flush_files(temps); !flushed.ok()) return drop_all(EngineError::local(flushed.error().text));

  // Then what is about to land, before any of it takes its name: a kill
  // between a rename and the entries below would leave a file the next pass
  // has no record of, and a newer version on the drive would make a
  // conflict copy of content the drive already holds.
  ctx.db.put_landing_intents(landing_intents(arrived));

  std::vector<std::size_t> placed;
  std::vector<std::string> not_placed;
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    auto moved = move_into_place(ctx, arrived[i].plan);
    if (moved && *moved) {
      placed.push_back(i);
      add_folders_above(ctx.root, local_path(ctx, arrived[i].plan.rel), folders);
      continue;
    }
    if (!moved) outcomes[i] = std::move(moved).error();
    not_placed.push_back(arrived[i].plan.rel);
  }
  ctx.db.drop_landing_intents(not_placed);
  if (placed.empty()) return outcomes;
  // Then the names: an entry whose rename the disk lost would make the
  // file left at the path (the old one, or none) look like a local change.
  // Unrecorded, a file in place is adopted by the next pass, as its content
  // is the drive's.
  const std::vector<fs::path> to_flush(folders.begin(), folders.end());
  if (auto flushed = flusher.flush_folders(to_flush); !flushed.ok()) {
    for (std::size_t i : placed) outcomes[i] = EngineError::local(flushed.error().text);
    return outcomes;
  }
  std::vector<store::EntryChange> changes;
  changes.reserve(placed.size());
  for (std::size_t i : placed) {
    const DownloadPlan& plan = arrived[i].plan;
    auto now = local_stat(local_path(ctx, plan.rel));
    if (!now) {
      outcomes[i] = std::move(now).error();
      continue;
    }
    changes.push_back(store::EntryChange{
        store::Entry{plan.rel, plan.node.id, plan.node.version_id, now->size, now->mtime,
                     Sha256Digest::from_hex(arrived[i].digest), "file", false, false},
        noted(ctx, plan.rel, RecentAction::Received)});
  }
  // One commit for the batch, as its flushes are shared.
  ctx.db.put_entries(changes);
  return outcomes;
}

EngineResult<void> download_file(PassContext& ctx, const std::string& rel, const RemoteNode& node,
                                 const LocalItem* seen) {
  auto plan = prepare_download(ctx, rel, node, seen);
  if (!plan) return fail(std::move(plan).error());
  if (!*plan) return {};
  auto fetched = fetch_download(ctx, **plan, [&] { return ctx.stop_requested(); });
  if (!fetched) return fail(std::move(fetched).error());
  const Arrived one{std::move(**plan), std::move(*fetched)};
  return std::move(land_downloads(ctx, std::span<const Arrived>(&one, 1)).front());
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
