// A scan that looks again only where the watcher saw changes. The previous
// scan is kept as the base; the changed folders are listed again (their
// direct entries), and a folder is walked whole when it is new, when it was
// not a folder before, when it could not be read before or when the watcher
// asks for it. Whatever does not fit — a place whose parents the base does
// not hold as readable folders, the root itself, an untrusted record — makes
// the root walked whole instead: a file a scan misses would look deleted.
#include <algorithm>
#include <map>
#include <string_view>

#include "engine/local_scan.h"
#include "platform/file_info.h"

namespace korvel::engine {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Items = std::vector<std::pair<std::string, LocalItem>>;

// However well the watcher does, the whole root is walked once in a while.
constexpr auto kWholeWalkEvery = 1h;

std::string parent_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

size_t depth(const std::string& rel) { return rel.empty() ? 0 : 1 + std::count(rel.begin(), rel.end(), '/'); }

// Strict ancestors of `rel`, nearest last; the root ("") is not one.
std::vector<std::string> ancestors(const std::string& rel) {
  std::vector<std::string> out;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
    out.push_back(rel.substr(0, slash));
  return out;
}

bool is_deep_service_folder(const std::string& rel, const LocalItem& item) {
  const size_t slash = rel.rfind('/');
  return item.is_folder && slash != std::string::npos && rel.compare(slash + 1, std::string::npos, ".korvel") == 0;
}

std::optional<LocalItem> folder_item(const fs::path& path) {
  auto info = platform::lstat_info(path);
  if (!info || info->kind != platform::FileInfo::Kind::Folder) return std::nullopt;
  return LocalItem{0, info->mtime, true};
}

std::string_view parent_view(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// What a merge replaces in the base, and with what.
struct Fresh {
  using Paths = std::set<std::string, std::less<>>;
  Paths whole;   // these and all below
  Paths direct;  // the direct entries of these
  Paths exact;   // these items themselves
  Paths kept;    // folders a listing found still there, with the base below them
  Items items;
  std::set<std::string> unreadable;

  bool under_whole(std::string_view rel) const {
    if (whole.empty()) return false;
    if (whole.count(std::string_view()) || whole.count(rel)) return true;
    for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1))
      if (whole.count(rel.substr(0, slash))) return true;
    return false;
  }
  bool replaced(std::string_view rel) const {
    return exact.count(rel) || direct.count(parent_view(rel)) || under_whole(rel);
  }
};

}  // namespace

void LocalScan::give_back(LocalMap& local, std::set<std::string>& unreadable,
                          const std::vector<std::string>& dropped) {
  if (!lent_) return;
  lent_ = false;
  // A view that does not come back as it went out, but for what the pass
  // said it took out, is not trusted.
  if (dropped.empty() ? local.size() != lent_size_ : local.size() > lent_size_) {
    have_base_ = false;
    return;
  }
  // Only a pass that took paths out leaves something to look at again.
  if (local.size() < lent_size_) dropped_.insert(dropped.begin(), dropped.end());
  base_ = std::move(local);
  base_unreadable_ = std::move(unreadable);
}

void LocalScan::scan(const fs::path& root, AccessMode mode, LocalMap& local, std::set<std::string>& unreadable,
                     const std::vector<std::string>& dropped) {
  give_back(local, unreadable, dropped);
  platform::FolderChanges changes = take_ ? take_() : platform::FolderChanges{.everything = true};
  const auto now = std::chrono::steady_clock::now();
  bool whole = !have_base_ || changes.everything || walk_everything_ || root != base_root_ || mode != base_mode_ ||
               now - last_whole_ >= kWholeWalkEvery;
  last_unchanged_ = false;
  if (!whole) whole = !merge(root, mode, changes);
  if (whole) {
    base_unreadable_.clear();
    LocalMap walked = scan_local(root, mode, &base_unreadable_);
    // The kept views share their paths with the last scan's; the new scan
    // takes them over so they stay held once.
    if (have_base_) walked.share_keys(base_);
    base_ = std::move(walked);
    base_root_ = root;
    base_mode_ = mode;
    have_base_ = true;
    walk_everything_ = false;
    dropped_.clear();
    last_whole_ = now;
    unwatched_.clear();
    for (const auto& [rel, item] : base_)
      if (is_deep_service_folder(rel, item)) unwatched_.insert(rel);
  }
  last_was_whole_ = whole;
  local = std::move(base_);
  unreadable = std::move(base_unreadable_);
  base_ = LocalMap();
  base_unreadable_.clear();
  lent_ = true;
  lent_size_ = local.size();
}

bool LocalScan::merge(const fs::path& root, AccessMode mode, const platform::FolderChanges& changes) {
  // Each changed place, and whether it is looked at whole.
  std::map<std::string, bool> places;
  for (const std::string& rel : changes.folders) places.emplace(rel, false);
  for (const std::string& rel : changes.trees) places[rel] = true;
  for (const std::string& rel : unwatched_) places[rel] = true;
  for (const std::string& rel : dropped_) places[rel] = true;
  dropped_.clear();
  if (places.empty()) {
    last_unchanged_ = true;
    return true;
  }

  auto base_folder = [&](const std::string& rel) {
    auto it = base_.find(rel);
    return it != base_.end() && it->second.is_folder;
  };

  // Each place becomes a folder that is there now; a place that is not (it
  // went, or is a file now) is seen from its parent's listing instead.
  std::map<std::string, bool> folders;
  std::vector<std::pair<std::string, bool>> work(places.begin(), places.end());
  while (!work.empty()) {
    auto [rel, whole] = std::move(work.back());
    work.pop_back();
    if (rel.empty()) {
      if (whole) return false;
      folders.emplace(rel, false);
      continue;
    }
    // Nothing at or below a skipped name is ever in the views.
    if (!is_scanned_path(rel, mode)) continue;
    for (const std::string& above : ancestors(rel))
      if (base_unreadable_.count(above)) return false;
    if (!folder_item(root / rel)) {
      work.emplace_back(parent_of(rel), false);
      continue;
    }
    // A folder that was not a readable folder before has nothing in the
    // base to build on.
    if (!base_folder(rel) || base_unreadable_.count(rel)) whole = true;
    folders[rel] = folders[rel] || whole;
  }

  std::vector<std::pair<std::string, bool>> order(folders.begin(), folders.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return depth(a.first) < depth(b.first); });

  Fresh fresh;
  for (auto& [rel, whole] : order) {
    if (fresh.under_whole(rel)) continue;
    // Every folder above must be one the base holds, or one a shallower
    // listing kept as a folder.
    for (const std::string& above : ancestors(rel))
      if (fresh.direct.count(parent_of(above)) ? !fresh.kept.count(above) : !base_folder(above)) return false;
    std::optional<LocalItem> own;
    if (!rel.empty()) {
      own = folder_item(root / rel);
      if (!own) return false;
    }
    if (!whole) {
      Items listed;
      std::set<std::string> marks;
      if (scan_folder(root, mode, rel, false, listed, &marks)) {
        whole = true;  // it could not be listed to its end: as a whole walk sees it
      } else {
        fresh.direct.insert(rel);
        std::set<std::string> still_folders;
        for (auto& [path, item] : listed) {
          if (item.is_folder) {
            // A folder that was a readable folder before keeps what the
            // base holds below it; any other is walked whole.
            if (base_folder(path) && !base_unreadable_.count(path)) {
              still_folders.insert(path);
              fresh.kept.insert(path);
            } else {
              fresh.whole.insert(path);
              scan_folder(root, mode, path, true, fresh.items, &fresh.unreadable);
            }
          }
          fresh.items.emplace_back(std::move(path), item);
        }
        // What the base holds below folders that went or are files now goes.
        const std::string prefix = rel.empty() ? std::string() : rel + "/";
        for (auto it = base_.lower_bound(prefix); it != base_.end() && it->first.starts_with(prefix); ++it) {
          if (!it->second.is_folder || it->first.find('/', prefix.size()) != std::string::npos) continue;
          if (!still_folders.count(it->first)) fresh.whole.insert(it->first);
        }
        fresh.unreadable.insert(marks.begin(), marks.end());
      }
    }
    if (whole) {
      fresh.whole.insert(rel);
      scan_folder(root, mode, rel, true, fresh.items, &fresh.unreadable);
    }
    if (own) {
      fresh.exact.insert(rel);
      fresh.items.emplace_back(rel, *own);
    }
  }

  // The base's rows move over with their keys, whose text the kept views
  // share.
  std::vector<LocalMap::value_type> merged;
  merged.reserve(base_.size() + fresh.items.size());
  for (auto& row : base_)
    if (!fresh.replaced(row.first)) merged.push_back(std::move(row));
  std::sort(fresh.items.begin(), fresh.items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t kept = merged.size();
  for (auto& [path, item] : fresh.items) merged.emplace_back(CompactString(path), item);
  std::inplace_merge(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(kept), merged.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  base_ = LocalMap(std::move(merged));

  for (auto it = base_unreadable_.begin(); it != base_unreadable_.end();)
    it = fresh.replaced(*it) || fresh.direct.count(*it) ? base_unreadable_.erase(it) : std::next(it);
  base_unreadable_.insert(fresh.unreadable.begin(), fresh.unreadable.end());

  unwatched_.clear();
  for (const auto& [rel, item] : base_)
    if (is_deep_service_folder(rel, item)) unwatched_.insert(rel);
  return true;
}

}  // namespace korvel::engine
