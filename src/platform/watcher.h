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
// `on_change` runs on the watcher's own thread and should only hand the news
// on (wake someone up); it must not destroy the watcher. The watcher sleeps
// in the kernel while nothing changes. Destroying it stops and joins its
// thread; `on_change` is not called after the destructor returns.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/result.h"

namespace korvel::platform {

class FolderWatcher {
 public:
  // Starts watching `root` and every folder below it. Fails when the root
  // cannot be watched (missing, not a folder, no watches left).
  static Result<std::unique_ptr<FolderWatcher>> start(std::filesystem::path root,
                                                      std::function<void()> on_change);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // The folder given to start().
  const std::filesystem::path& root() const;

  // Made by start(); State is known only to the platform's body.
  struct State;
  explicit FolderWatcher(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace korvel::platform
