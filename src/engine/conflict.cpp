#include <chrono>
#include <system_error>

#include "engine/local_fs.h"
#include "engine/operations.h"
#include "platform/clock.h"
#include "platform/rename.h"

namespace korvel::engine {

namespace fs = std::filesystem;

std::string conflict_file_name(std::string_view name, std::string_view time, int copy) {
  std::string mark = " (конфликт, ПК " + std::string(time) + ")";
  if (copy > 1) mark += " (" + std::to_string(copy) + ")";
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + mark;
  return std::string(name.substr(0, dot)) + mark + std::string(name.substr(dot));
}

EngineResult<std::string> move_aside(PassContext& ctx, const std::string& rel) {
  const auto slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string time = platform::local_time_format(std::chrono::system_clock::now(), "%Y-%m-%d %H-%M");
  // Two conflicts of one item within a minute would share a name; the copy
  // takes the first free one and never replaces what is there.
  for (int copy = 1;; ++copy) {
    std::string copy_rel = parent + conflict_file_name(name, time, copy);
    const std::error_code moved = platform::rename_no_replace(local_path(ctx, rel), local_path(ctx, copy_rel));
    if (!moved) {
      remember_conflict_copy(ctx.db, ctx.root, copy_rel);
      return copy_rel;
    }
    if (moved != std::errc::file_exists) return EngineError::local(moved.message());
  }
}

EngineResult<void> resolve_conflict(PassContext& ctx, const std::string& rel, const RemoteNode& node) {
  auto aside = move_aside(ctx, rel);
  if (!aside) return fail(std::move(aside).error());
  const std::string& copy_rel = *aside;
  // The user hears of the copy through the desktop's notifications.
  ctx.shared.events().emit("conflict", {{"path", ctx.display_prefix + copy_rel}});
  // The local version is safe under its new name before this is written.
  ctx.db.add_recent(noted(ctx, rel, RecentAction::Conflict));

  KORVEL_TRY(download_file(ctx, rel, node, nullptr));

  auto hashed = local_stat(local_path(ctx, copy_rel));
  if (!hashed) return fail(std::move(hashed).error());
  auto digest = file_sha256(local_path(ctx, copy_rel));
  if (!digest) return fail(std::move(digest).error());
  // The copy is safe on the disk either way; an upload that fails now is
  // made as a new file by a later pass.
  (void)upload_file(ctx, copy_rel, *digest, std::nullopt, IfAbsent::Yes, *hashed);
  return {};
}

}  // namespace korvel::engine
