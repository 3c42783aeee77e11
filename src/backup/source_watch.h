// Watching backup sources between runs, private to the backup module.
//
// A run that finds its source watched since the last run of this process
// began its walk, with nothing seen changing since and that run having left
// nothing undone, need not walk the source again: every row already matches
// the disk. Whatever may have been missed makes the run walk: a new process
// (a kill, changes made while Korvel was not running), a watcher that could
// not watch everything or whose queue overflowed, a suspend, an hour since
// the last walk, a source whose rows were reset meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "store/store.h"

namespace korvel::backup {

// Sources with more folders than this are not kept watched: their watches
// would crowd out the sync folder's.
inline constexpr std::size_t kWatchedFoldersAtMost = 10000;

class SourceWatches {
 public:
  // What a run may rely on, decided before its walk.
  struct Plan {
    bool skip_walk = false;
    store::BackupTotals totals;  // the rows' totals when the walk is skipped
    // Kept by a run that settles: when the walk it relies on began, and how
    // long the computer had slept by then.
    std::chrono::steady_clock::time_point walked;
    std::chrono::nanoseconds suspended{0};
  };

  SourceWatches();
  ~SourceWatches();
  SourceWatches(const SourceWatches&) = delete;
  SourceWatches& operator=(const SourceWatches&) = delete;

  // Called by a run before it walks `source`: watches the source (from now
  // on, when it was not yet), takes what changed since the last call and
  // answers whether the walk may be skipped. Any earlier settle() of the
  // source no longer counts after this, until the run settles again.
  Plan begin(const store::BackupSource& source);
  // The run that began with `plan` copied or checked every file and left
  // rows totalling `totals`, the source's drive folder being `remote_id`:
  // the next run may rely on it.
  void settle(int64_t id, const Plan& plan, const store::BackupTotals& totals, std::optional<int64_t> remote_id);
  // The walk saw more folders than are kept watched: the source is no
  // longer watched in this process.
  void unwatch(int64_t id);
  // The source is gone (its id may be given again): its watch with it.
  void forget(int64_t id);

 private:
  struct Entry;
  std::shared_ptr<Entry> entry(int64_t id);

  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Entry>> entries_;  // guarded by mu_
};

}  // namespace korvel::backup
