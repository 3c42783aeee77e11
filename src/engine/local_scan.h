// Scanning a local root again by looking only where the folder watcher saw
// changes, merged into the previous scan, with a walk of the whole root
// whenever the watcher's record cannot be trusted. The result is what
// scan_local would give at the same moment.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "platform/watcher.h"

namespace korvel::engine {

// Lists the folder `rel` below `root` ("" for the root) by scan_local's
// rules, and with `deep` everything below it, adding what it finds to
// `items` and `unreadable`. Answers the error of listing `rel` itself.
std::error_code scan_folder(const std::filesystem::path& root, AccessMode mode, const std::string& rel, bool deep,
                            std::vector<std::pair<std::string, LocalItem>>& items, std::set<std::string>* unreadable);

// Whether scan_local could ever list `rel`: no component is skipped by its
// rules (ignored names, names that are not UTF-8, the service and special
// folders at the top).
bool is_scanned_path(std::string_view rel, AccessMode mode);

// The scans of one root. A pass borrows the views from it (scan) and gives
// them back when it ends (give_back); the next scan starts from them.
class LocalScan {
 public:
  // Answers where the root changed since it was last asked, relative to the
  // root; null: no watcher, every scan walks the whole root.
  using TakeChanges = std::function<platform::FolderChanges()>;
  explicit LocalScan(TakeChanges take = nullptr) : take_(std::move(take)) {}

  // Fills `local` and `unreadable` with the root's present state. They hold
  // nothing, or what the last scan lent out (a pass scanning again), which
  // comes back first as give_back takes it.
  void scan(const std::filesystem::path& root, AccessMode mode, LocalMap& local, std::set<std::string>& unreadable,
            const std::vector<std::string>& dropped = {});
  // The views lent out by the last scan, for the next one: unchanged, but
  // for the paths at or below `dropped` that the pass took out (folders
  // left out of this computer), which the next scan looks at again.
  void give_back(LocalMap& local, std::set<std::string>& unreadable, const std::vector<std::string>& dropped = {});
  // The next scan walks the whole root.
  void walk_everything() { walk_everything_ = true; }
  // Whether the last scan walked the whole root.
  bool last_was_whole() const { return last_was_whole_; }
  // Whether the last scan lent out the views given back before it as they
  // were: the watcher saw nothing change and nothing had to be looked at
  // again.
  bool last_unchanged() const { return last_unchanged_; }

 private:
  // Merges a fresh look at the changed places into base_; false when in
  // doubt, and the root is walked whole.
  bool merge(const std::filesystem::path& root, AccessMode mode, const platform::FolderChanges& changes);

  TakeChanges take_;
  bool have_base_ = false;
  LocalMap base_;
  std::set<std::string> base_unreadable_;
  std::filesystem::path base_root_;
  AccessMode base_mode_ = AccessMode::Personal;
  // Synced folders named like the service folder, which are never watched
  // inside: they are looked at whole every time.
  std::set<std::string> unwatched_;
  // Folders whose paths a pass took out of the lent views.
  std::set<std::string> dropped_;
  std::chrono::steady_clock::time_point last_whole_{};
  bool walk_everything_ = false;
  bool lent_ = false;
  size_t lent_size_ = 0;
  bool last_was_whole_ = true;
  bool last_unchanged_ = false;
};

// The scans of the sync folder and of the company root inside it, fed by one
// watcher of the sync folder. Lives on the engine thread beside the watcher.
class FolderScans {
 public:
  // `watcher` may be null (no watcher: every scan walks whole); it must
  // outlive this.
  explicit FolderScans(platform::FolderWatcher* watcher);
  FolderScans(const FolderScans&) = delete;
  FolderScans& operator=(const FolderScans&) = delete;

  LocalScan& personal() { return personal_; }
  LocalScan& company() { return company_; }
  // Both roots are walked whole next time (after the computer slept).
  void walk_everything();
  // The watcher saw its root go or move: it should be started again.
  bool root_lost() const { return root_lost_; }

 private:
  // Takes the watcher's record and shares it out between the two roots.
  void collect();

  platform::FolderWatcher* watcher_;
  platform::FolderChanges personal_changes_;
  platform::FolderChanges company_changes_;
  bool root_lost_ = false;
  LocalScan personal_;
  LocalScan company_;
};

// run_cycle, scanning through `scans` (null: whole walks).
void run_cycle(Shared& shared, platform::CredentialStore& credentials, FolderScans* scans);

}  // namespace korvel::engine
