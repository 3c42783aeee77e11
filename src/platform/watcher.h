// A recursive watcher of one folder tree (inotify).
//
// It calls `on_change` once for every change it sees anywhere in the tree
// except inside folders named ".korvel" (at any depth: the sync engine
// writes its temporary files there), and once when the kernel's event queue
// overflowed and changes may have been lost. Folders that appear later are
// watched as they appear; a folder that already holds something when its
// watch is added reports one more change, so nothing written into it in that
// moment goes unseen. Symbolic links are never followed below the root.
//
// Beside the wake-ups it keeps a record of where the changes were, taken with
// take_changes(), so a scan can look at those folders only. Whenever the
// record may be incomplete — at start, after the kernel's queue overflowed,
// while a folder could not be watched, after the root itself went or was
// moved — it says `everything` instead.
//
// `on_change` runs on the watcher's own thread and should only hand the news
// on (wake someone up); it must not destroy the watcher. The watcher sleeps
// in the kernel while nothing changes. Destroying it stops and joins its
// thread; `on_change` is not called after the destructor returns.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/result.h"

namespace korvel::platform {

// Where the tree changed since the last take_changes(). Paths are relative
// to the root with "/" between components, "" for the root itself.
struct FolderChanges {
  // The record cannot be trusted: look at the whole tree.
  bool everything = false;
  // The root itself went, moved or was replaced: this watcher watches
  // nothing true any more and should be started again.
  bool root_lost = false;
  // Folders whose direct entries (or own metadata) changed.
  std::set<std::string> folders;
  // Folders to be looked at whole: created, moved in, their rights changed,
  // or their watch was lost.
  std::set<std::string> trees;
};

class FolderWatcher {
 public:
  // Starts watching `root` and every folder below it. Fails when the root
  // cannot be watched (missing, not a folder, no watches left).
  static Result<std::unique_ptr<FolderWatcher>> start(std::filesystem::path root,
                                                      std::function<void()> on_change);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Everything recorded since the last call (or since start(), which counts
  // as `everything`), then a fresh record. Events already queued in the
  // kernel are read first, so a change made before this call is in the
  // answer. Any thread.
  FolderChanges take_changes();

  // The folder given to start().
  const std::filesystem::path& root() const;

  // Made by start(); State is known only to the platform's body.
  struct State;
  explicit FolderWatcher(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace korvel::platform
