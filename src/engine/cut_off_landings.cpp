// Downloads a kill cut off after they took their names and before their
// entries were written. Each left a landing intent behind; a file at its
// path with exactly its content is that drive version, whatever the drive
// holds now, so the pass that follows sees a plain newer version to fetch
// (or nothing to do) instead of two unrelated changes to keep side by side.
#include "engine/local_fs.h"
#include "engine/operations.h"

namespace korvel::engine {

namespace {

// The file at `rel` when it holds the intent's content and stood still
// while it was read; a file being written changes its size or time.
std::optional<LocalItem> holding(const PassContext& ctx, const store::LandingIntent& intent) {
  if (!no_link_above(ctx, intent.path)) return std::nullopt;
  const std::filesystem::path file = local_path(ctx, intent.path);
  const std::optional<LocalItem> before = stat_item(file);
  if (!before || before->is_folder || before->size != intent.size) return std::nullopt;
  auto digest = file_sha256(file);
  if (!digest || Sha256Digest::from_hex(*digest) != intent.sha256) return std::nullopt;
  if (stat_item(file) != before) return std::nullopt;
  return before;
}

}  // namespace

void record_cut_off_landings(PassContext& ctx) {
  const std::vector<store::LandingIntent> intents = ctx.db.load_landing_intents();
  if (intents.empty()) return;
  std::vector<store::EntryChange> landed;
  std::vector<std::string> paths;
  for (const store::LandingIntent& intent : intents) {
    paths.push_back(intent.path);
    const std::optional<LocalItem> file = holding(ctx, intent);
    if (!file) continue;
    landed.push_back(store::EntryChange{
        store::Entry{intent.path, intent.node_id, intent.version_id, file->size, file->mtime, intent.sha256, "file",
                     false, false},
        noted(ctx, intent.path, RecentAction::Received)});
  }
  // The entries and the intents they answer go together; the others after.
  ctx.db.put_entries(landed);
  ctx.db.drop_landing_intents(paths);
}

}  // namespace korvel::engine
