// The list of recent changes: each event is written with the entry it
// belongs to, and both databases' lists are read back as one.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>

#include "common/text.h"
#include "engine/operations.h"

namespace korvel::engine {

std::string_view recent_action_name(RecentAction action) {
  switch (action) {
    case RecentAction::Sent: return "sent";
    case RecentAction::Received: return "received";
    case RecentAction::Trash: return "trash";
    case RecentAction::Held: return "held";
    case RecentAction::Conflict: return "conflict";
  }
  return "sent";
}

store::RecentEvent noted(const PassContext& ctx, std::string_view rel, RecentAction action) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return store::RecentEvent{now.count(), ctx.display_prefix + std::string(rel), std::string(recent_action_name(action))};
}

std::vector<store::RecentEvent> recent_items(Shared& shared) {
  const std::vector<store::RecentEvent> personal = shared.personal().load_recent();
  const std::vector<store::RecentEvent> company = shared.company().load_recent();
  // Each list is newest first already; the two meet by time, and of equal
  // times the personal one comes first.
  std::vector<store::RecentEvent> items;
  items.reserve(personal.size() + company.size());
  std::merge(personal.begin(), personal.end(), company.begin(), company.end(), std::back_inserter(items),
             [](const store::RecentEvent& a, const store::RecentEvent& b) { return a.time > b.time; });
  if (items.size() > static_cast<std::size_t>(store::kRecentKept)) items.resize(store::kRecentKept);
  return items;
}

bool is_plain_relative(std::string_view displayed) {
  if (displayed.empty() || displayed.find('\0') != std::string_view::npos || !text::is_valid_utf8(displayed))
    return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = displayed.find('/', start);
    const std::string_view part = displayed.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::filesystem::path, std::string> folder_to_show(const std::filesystem::path& root,
                                                          const std::string& displayed) {
  namespace fs = std::filesystem;
  const std::string refused = "Этот путь не в папке синхронизации";
  if (!is_plain_relative(displayed)) return fail(refused);
  const fs::path relative(displayed);
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  // The item itself may be gone (moved to the trash, held): its nearest
  // folder still there is shown.
  fs::path folder = (base / relative).parent_path();
  while (folder != base && !fs::is_directory(fs::symlink_status(folder, ec))) folder = folder.parent_path();
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) return fail(ec.message());
  const fs::path inside = resolved.lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") return fail(refused);
  return resolved;
}

}  // namespace korvel::engine
