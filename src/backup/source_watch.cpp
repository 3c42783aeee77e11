#include "backup/source_watch.h"

#include <utility>

#include "platform/clock.h"
#include "platform/watcher.h"

namespace korvel::backup {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// However quiet the watcher, a source is walked whole at least this often,
// as the sync folder is: a change inotify cannot see (a write through a
// mapping, a network disk changed elsewhere) is found within the hour.
constexpr auto kWalkAtLeastEvery = 1h;
// A jump of the time slept larger than this means the computer slept; its
// disk may have been changed meanwhile by another system.
constexpr auto kSleepNoticed = 2s;

}  // namespace

struct SourceWatches::Entry {
  struct Baseline {
    std::optional<int64_t> remote_id;
    store::BackupTotals totals;
    Clock::time_point walked;
    std::chrono::nanoseconds suspended{0};
  };
  // Touched only by the run of this source (runs never overlap).
  std::unique_ptr<platform::FolderWatcher> watcher;
  bool unwatched = false;
  std::optional<Baseline> baseline;
};

SourceWatches::SourceWatches() = default;
SourceWatches::~SourceWatches() = default;

std::shared_ptr<SourceWatches::Entry> SourceWatches::entry(int64_t id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Entry>& kept = entries_[id];
  if (!kept) kept = std::make_shared<Entry>();
  return kept;
}

SourceWatches::Plan SourceWatches::begin(const store::BackupSource& source) {
  std::shared_ptr<Entry> own = entry(source.id);
  Plan plan{.walked = Clock::now(), .suspended = platform::time_suspended()};
  std::optional<Entry::Baseline> baseline = std::exchange(own->baseline, std::nullopt);
  if (own->unwatched) return plan;
  if (own->watcher && own->watcher->root() != std::filesystem::path(source.path)) own->watcher.reset();
  if (!own->watcher) {
    // Started before the walk it watches for: a change made during the walk
    // is then in the next run's record.
    // Its first record says "everything", which this walk covers.
    auto started = platform::FolderWatcher::start(source.path, [] {});
    if (started.ok()) {
      own->watcher = std::move(*started);
      own->watcher->take_changes();
    }
    return plan;
  }
  platform::FolderChanges changes = own->watcher->take_changes();
  if (changes.root_lost) {
    own->watcher.reset();
    return plan;
  }
  const bool quiet = !changes.everything && changes.folders.empty() && changes.trees.empty();
  if (!quiet || !baseline) return plan;
  // Rows reset for another account, or a run that did not end well since,
  // leave the state other than "ok" or the drive folder other than it was.
  if (source.state != "ok" || !source.remote_id || source.remote_id != baseline->remote_id) return plan;
  if (plan.walked - baseline->walked >= kWalkAtLeastEvery) return plan;
  if (plan.suspended - baseline->suspended > kSleepNoticed) return plan;
  plan.skip_walk = true;
  plan.totals = baseline->totals;
  plan.walked = baseline->walked;
  plan.suspended = baseline->suspended;
  return plan;
}

void SourceWatches::settle(int64_t id, const Plan& plan, const store::BackupTotals& totals,
                           std::optional<int64_t> remote_id) {
  std::shared_ptr<Entry> own;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    own = it->second;
  }
  if (!own->watcher) return;
  own->baseline = Entry::Baseline{remote_id, totals, plan.walked, plan.suspended};
}

void SourceWatches::unwatch(int64_t id) {
  std::shared_ptr<Entry> own = entry(id);
  own->watcher.reset();
  own->baseline.reset();
  own->unwatched = true;
}

void SourceWatches::forget(int64_t id) {
  std::shared_ptr<Entry> gone;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    gone = std::move(it->second);
    entries_.erase(it);
  }
}

}  // namespace korvel::backup
