// Settling a conflict pair the user chose for: which content stays current
// on the drive, where the other one is kept, and what leaves the folder.
//
// Every step is ordered so that a kill after it leaves something a pass or a
// second call finishes without losing either content: the drive's content is
// already one of the file's versions on the drive, the computer's is sent as
// one before anything local moves, and nothing local is removed but to the
// desktop trash or by one rename.
#include <chrono>
#include <mutex>
#include <system_error>

#include "common/product.h"
#include "engine/local_fs.h"
#include "engine/operations.h"
#include "platform/rename.h"
#include "platform/trash.h"

namespace korvel::engine {

namespace {

namespace fs = std::filesystem;

using Refusal = Failure<std::string>;

std::string in_quotes(const std::string& path) { return "«" + path + "»"; }

Refusal changed_meanwhile(const std::string& displayed) {
  return fail("Файл " + in_quotes(displayed) + " изменился во время выбора. Дождитесь, пока он сохранится, и выберите снова");
}

// One side of the pair as it was looked at and hashed.
struct Looked {
  std::string rel;        // relative to the pass's root
  std::string displayed;  // as the user sees it
  LocalItem item;
  std::string digest;
};

Result<Looked, std::string> look(const PassContext& ctx, const std::string& rel) {
  Looked looked{rel, ctx.display_prefix + rel, {}, {}};
  const fs::path file = local_path(ctx, rel);
  const std::optional<LocalItem> before = stat_item(file);
  if (!before || before->is_folder) return fail("Файла " + in_quotes(looked.displayed) + " нет на компьютере");
  auto digest = file_sha256(file);
  if (!digest) return fail(digest.error().display_text());
  if (stat_item(file) != before) return changed_meanwhile(looked.displayed);
  looked.item = *before;
  looked.digest = std::move(*digest);
  return looked;
}

bool still_as_looked(const PassContext& ctx, const Looked& looked) {
  return stat_item(local_path(ctx, looked.rel)) == std::optional<LocalItem>(looked.item);
}

bool go_on(const SettleSteps& steps, std::string_view step) { return !steps || steps(step); }

// The name the copy takes when both stay: "{stem} N{ext}", split as the
// conflict names are, at the last "." unless that is the first byte.
std::string numbered_name(std::string_view name, int number) {
  const std::size_t dot = name.rfind('.');
  const std::string mark = " " + std::to_string(number);
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + mark;
  return std::string(name.substr(0, dot)) + mark + std::string(name.substr(dot));
}

// Both stay: the copy takes a plain name no item on the disk, no record and
// no node of the drive holds, so the pass sees a move and follows it there.
// It changes nothing on the drive itself, so it needs no sign-in.
Result<void, std::string> keep_both(const fs::path& root, store::Database& db, const std::string& path_rel,
                                    const std::string& copy_rel, const SettleSteps& steps) {
  const std::size_t slash = path_rel.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : path_rel.substr(0, slash + 1);
  const std::string name = path_rel.substr(parent.size());
  const EntryMap entries = load_entry_map(db);
  const RemoteMap remote = remote_paths(db);
  if (!go_on(steps, "rename")) return {};
  for (int number = 2;; ++number) {
    const std::string target = parent + numbered_name(name, number);
    if (entries.find(target) != entries.end() || remote.find(target) != remote.end()) continue;
    const std::error_code moved = platform::rename_no_replace(root / fs::path(copy_rel), root / fs::path(target));
    if (!moved) return {};
    if (moved != std::errc::file_exists) return fail("Не удалось переименовать копию: " + moved.message());
  }
}

// Sends the file at `from` as a new version of `target` on top of `base`.
api::ApiResult<api::UploadResult> send_version(PassContext& ctx, const Looked& target, const Looked& from,
                                               std::optional<int64_t> parent, int64_t base) {
  api::UploadRequest request;
  request.parent_id = parent;
  request.name = fs::path(target.rel).filename().native();
  request.local_file = local_path(ctx, from.rel);
  request.sha256 = from.digest;
  request.base_version = base;
  request.should_stop = [&] { return ctx.stop_requested(); };
  return ctx.client.upload(request);
}

// Whether the server refused the version outright, so that it surely holds
// nothing of it (a lost answer may follow a version the drive took).
bool refused(const api::ApiError& error) {
  return error.content_changed || error.kind == api::ApiErrorKind::Conflict ||
         error.kind == api::ApiErrorKind::Forbidden;
}

Refusal not_sent(const api::ApiError& error, const Looked& target, const Looked& from) {
  if (error.content_changed) return changed_meanwhile(from.displayed);
  if (error.kind == api::ApiErrorKind::Conflict)
    return fail("Файл " + in_quotes(target.displayed) +
                " тем временем изменили на диске. Дождитесь синхронизации и выберите снова");
  return fail(error.command_text());
}

Result<void, std::string> to_trash(PassContext& ctx, const Looked& looked) {
  if (!still_as_looked(ctx, looked)) return changed_meanwhile(looked.displayed);
  auto trashed = platform::move_to_trash(local_path(ctx, looked.rel));
  if (!trashed) return fail("Не удалось переместить " + in_quotes(looked.displayed) + " в корзину: " + trashed.error().text);
  ctx.db.add_recent(noted(ctx, looked.rel, RecentAction::Trash));
  return {};
}

// Mine or drive, with both sides looked at and `path` recorded as synced.
// With mine `path` may be gone from the computer (a call broken off after
// its trash step): the copy then simply takes its place.
Result<void, std::string> keep_one(PassContext& ctx, const store::Entry& recorded, const Looked& path,
                                   const Looked& copy, KeepChoice keep, const SettleSteps& steps) {
  if (!may_change(ctx, path.rel)) return fail(std::string("Эту папку компании нельзя изменять"));
  auto parent = ensure_parent(ctx, path.rel);
  if (!parent) return fail(parent.error().display_text());
  const bool path_here = !path.digest.empty();

  // Until the choice is recorded the entry has no digest and a size no file
  // has: a pass that comes after a kill then takes the file at `path` for a
  // local change, sending it again or, when the drive moved on meanwhile,
  // keeping both side by side, and never downloads over it.
  store::Entry unsure = recorded;
  unsure.sha256.reset();
  unsure.size = -1;
  unsure.mtime = 0;
  int64_t current = *recorded.version_id;
  if (copy.digest != (path_here ? path.digest : hex_of(recorded.sha256).value_or(""))) {
    if (!go_on(steps, "send_mine")) return {};
    ctx.db.put_entry(unsure);
    auto sent = send_version(ctx, path, copy, *parent, current);
    if (!sent) {
      // Only a refusal leaves the drive as recorded; otherwise the record
      // stays unsure and the next pass keeps both contents if it did take it.
      if (refused(sent.error())) ctx.db.put_entry(recorded);
      return not_sent(sent.error(), path, copy);
    }
    current = sent->version_id;
    unsure.version_id = current;
    ctx.db.put_entry(unsure, noted(ctx, path.rel, RecentAction::Sent));
  }

  if (keep == KeepChoice::Drive) {
    // The computer's content is a version now; the drive's becomes current
    // again on top of it. Broken off here, the record (no digest, the new
    // version) makes the next pass send the file at `path` just the same.
    if (copy.digest != path.digest) {
      if (!go_on(steps, "send_drive")) return {};
      auto sent = send_version(ctx, path, path, *parent, current);
      if (!sent) return not_sent(sent.error(), path, path);
      ctx.db.put_entry(store::Entry{path.rel, sent->node_id, sent->version_id, path.item.size, path.item.mtime,
                                    Sha256Digest::from_hex(path.digest), "file", false, false},
                       noted(ctx, path.rel, RecentAction::Sent));
    }
    if (!go_on(steps, "trash")) return {};
    return to_trash(ctx, copy);
  }

  // Mine: the drive's content is among the versions; on the computer it
  // goes to the trash and the copy takes the path's name.
  if (path_here) {
    if (!go_on(steps, "trash")) return {};
    KORVEL_TRY(to_trash(ctx, path));
  }
  if (!go_on(steps, "rename")) return {};
  if (const std::error_code moved =
          platform::rename_no_replace(local_path(ctx, copy.rel), local_path(ctx, path.rel)))
    return fail("Не удалось переименовать копию: " + moved.message());
  if (!go_on(steps, "record")) return {};
  ctx.db.put_entry(store::Entry{path.rel, recorded.node_id, current, copy.item.size, copy.item.mtime,
                                Sha256Digest::from_hex(copy.digest), "file", false, false});
  return {};
}

// Which access the pass of the pair's database works with: for company
// paths, what the company feed reports now.
struct Access {
  AccessMode mode = AccessMode::Personal;
  std::set<int64_t> readonly;
};

Result<Access, std::string> access_for(Shared& shared, bool company, const api::ApiClient& client) {
  if (!company) return Access{};
  auto access = pull_company_changes(shared.company(), client);
  if (!access) return fail(access.error().display_text());
  if (!*access) return fail(std::string("Файлы компании сейчас недоступны"));
  return Access{(*access)->editable ? AccessMode::CompanyEditable : AccessMode::CompanyReadOnly,
                (*access)->readonly};
}

std::optional<ConflictPair> listed_pair(const fs::path& folder, const std::string& path, const std::string& copy) {
  for (ConflictPair& pair : conflict_pairs(folder))
    if (pair.path == path && pair.copy == copy) return std::move(pair);
  return std::nullopt;
}

}  // namespace

Result<void, std::string> settle_conflict(Shared& shared, const std::string& path, const std::string& copy,
                                          KeepChoice keep, const SettleSteps& steps) {
  if (!is_plain_relative(path) || !is_plain_relative(copy))
    return fail(std::string("Этот путь не в папке синхронизации"));
  const std::optional<std::string> folder = shared.personal().get_setting("folder");
  if (!folder) return fail(std::string("Папка не выбрана"));

  const std::lock_guard folder_work(shared.folder_work);
  // Listed pairs come from the scan, which follows no link: what is found
  // here lies inside the folder as the names say.
  if (!listed_pair(*folder, path, copy)) return fail("Конфликта " + in_quotes(copy) + " больше нет");
  const RoutedPath routed_path = route_path(path);
  const RoutedPath routed_copy = route_path(copy);

  const fs::path root = routed_path.company ? fs::path(*folder) / product::kCompanyFolder : fs::path(*folder);
  store::Database& db = routed_path.company ? shared.company() : shared.personal();
  if (keep == KeepChoice::Both) return keep_both(root, db, routed_path.relative, routed_copy.relative, steps);

  const Shared::Session session = shared.session();
  if (!session.client) return fail(api::ApiError{api::ApiErrorKind::Unauthorized, {}}.command_text());
  auto access = access_for(shared, routed_path.company, *session.client);
  if (!access) return fail(std::move(access).error());
  // The pass context of the pair's database, with the server folders the
  // mirror knows (may_change and ensure_parent go by them).
  PassContext ctx(root, shared, db, *session.client, access->mode, access->readonly);
  if (routed_path.company) ctx.display_prefix = std::string(product::kCompanyFolder) + "/";
  ctx.generation = session.generation;
  for (const auto& [rel, node] : remote_paths(ctx.db))
    if (node.kind == "folder") ctx.folders[rel] = node.id;

  const EntryMap entries = load_entry_map(ctx.db);
  const auto recorded = entries.find(routed_path.relative);
  const bool path_here = stat_item(local_path(ctx, routed_path.relative)).has_value();
  if (recorded == entries.end() || recorded->second.kind != "file" || !recorded->second.version_id ||
      (path_here && recorded->second.missing))
    return fail("Файл " + in_quotes(path) + " ещё не синхронизирован. Дождитесь синхронизации и выберите снова");
  Looked path_side{routed_path.relative, path, {}, {}};
  if (path_here || keep == KeepChoice::Drive) {
    auto looked = look(ctx, routed_path.relative);
    if (!looked) return fail(std::move(looked).error());
    path_side = std::move(*looked);
  }
  auto copy_side = look(ctx, routed_copy.relative);
  if (!copy_side) return fail(std::move(copy_side).error());
  // The path must hold what the drive last had; an edit made on the computer
  // since is not the drive's content, and a pass sends it first.
  const std::optional<Sha256Digest>& digest = recorded->second.sha256;
  if (path_here && digest && *digest != path_side.digest)
    return fail("Файл " + in_quotes(path) + " изменён на компьютере после конфликта. Дождитесь синхронизации и выберите снова");
  KORVEL_TRY(keep_one(ctx, recorded->second, path_side, *copy_side, keep, steps));
  // The copy left the folder: the next pass holds it as a local deletion.
  shared.wake_engine();
  return {};
}

}  // namespace korvel::engine
