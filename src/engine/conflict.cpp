#include <chrono>
#include <system_error>

#include "engine/local_fs.h"
#include "engine/operations.h"
#include "platform/clock.h"

namespace korvel::engine {

namespace fs = std::filesystem;

std::string conflict_file_name(std::string_view name, std::string_view time, int copy) {
  std::string mark = " (конфликт, ПК " + std::string(time) + ")";
  if (copy > 1) mark += " (" + std::to_string(copy) + ")";
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + mark;
  return std::string(name.substr(0, dot)) + mark + std::string(name.substr(dot));
}

namespace {

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

EngineResult<void> resolve_conflict(PassContext& ctx, const std::string& rel, const RemoteNode& node) {
  const auto slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string time = platform::local_time_format(std::chrono::system_clock::now(), "%Y-%m-%d %H-%M");
  // Two conflicts of one file within a minute would share a name; a rename
  // onto it would replace the first copy.
  std::string copy_rel;
  for (int copy = 1;; ++copy) {
    copy_rel = parent + conflict_file_name(name, time, copy);
    if (!exists_here(local_path(ctx, copy_rel))) break;
  }
  std::error_code ec;
  fs::rename(local_path(ctx, rel), local_path(ctx, copy_rel), ec);
  if (ec) return EngineError::local(ec.message());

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
