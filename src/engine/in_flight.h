// The transfers of a file phase that are under way at once. Small files cost
// a few round trips each and little else, so one at a time would leave the
// pass waiting on the line; several are kept in flight instead.
//
// Only the bytes move on worker threads (send_upload, fetch_download). Every
// look at the disk before and after, every rename into place and every write
// of `entries` stays on the engine thread: a transfer is prepared when it
// starts and finished (re-checked, placed, recorded) when the engine thread
// takes it back, so the one writer of each database is still the engine
// thread, inside its write fence. Downloads are finished in batches, so
// that the flushes which put them on the disk before they are recorded are
// shared (land_downloads).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/work_pool.h"
#include "engine/operations.h"

namespace korvel::engine {

// How many transfers a pass keeps under way.
inline constexpr std::size_t kTransfersAtOnce = 4;
// Downloads that arrived are moved into place and recorded together
// (land_downloads), so that they share their flushes to the disk and one
// commit: when this many wait, or the first has waited this long once
// another ends. A flush of the file system costs about the same for a few
// files as for a thousand, so the time bound, not the count, usually ends a
// batch of small files. Finished uploads are recorded in batches on the same
// bounds, one commit each; one not yet recorded when the process dies is
// found with the same content on both sides and adopted by the next pass.
inline constexpr std::size_t kLandAtOnce = 1024;
inline constexpr auto kLandWaitAtMost = std::chrono::seconds(1);

class InFlight {
 public:
  explicit InFlight(PassContext& ctx);
  // Stops what is still under way (see stop_all).
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Starts an upload of `rel` (as upload_file); `conflict_with`, when given,
  // is the server's node that a conflict answer keeps beside the local file
  // (resolve_conflict, once nothing else is under way); without it a
  // conflict answer is ignored. Starts a download (as download_file). Both
  // first wait while the limit is reached or a transfer is under way on a
  // path that a case-blind file system would take for `rel`. An error of
  // `rel` itself comes back as it is; an error of another transfer comes back
  // only when it ends the pass (one path's fault is noted in ctx.problems).
  EngineResult<void> upload(const std::string& rel, const std::string& digest, std::optional<int64_t> base_version,
                            const LocalItem& hashed, const RemoteNode* conflict_with);
  EngineResult<void> download(const std::string& rel, const RemoteNode& node, const LocalItem* seen);

  // Finishes the transfers that have ended, without waiting; downloads that
  // arrived may wait to be landed with later ones.
  EngineResult<void> collect();
  // Waits for every transfer under way and finishes each, every download
  // that arrived landed; the first error that ends the pass, after all are
  // finished.
  EngineResult<void> wait_all();
  // Asks what is under way to stop, then finishes each as wait_all does:
  // what was done is recorded, problems are noted, other errors are dropped.
  void stop_all();

 private:
  // What the engine thread does with a transfer once its bytes have moved.
  // Either `finish` (an upload) or `fetched` (a download, whose plan is
  // `download`).
  struct Landing {
    std::string rel;
    std::string key;
    std::function<EngineResult<void>()> finish;
    std::optional<DownloadPlan> download;
    EngineResult<std::string> fetched = std::string();
  };

  EngineResult<void> start(const std::string& rel, std::function<Landing()> job);
  EngineResult<void> finish(Landing landing);
  // Lands the downloads that arrived; the first error that ends the pass.
  EngineResult<void> land();
  // Records the finished uploads waiting in sent_: at once, or only when
  // the batch is full or its first has waited kLandWaitAtMost.
  enum class When { Now, Due };
  EngineResult<void> record_sent(When when);
  // Notes one path's outcome; the error back when it ends the pass.
  EngineResult<void> settle(const std::string& rel, EngineResult<void> done);
  bool stop_asked() const;

  PassContext& ctx_;
  std::atomic<bool> stopping_{false};
  std::multiset<std::string> keys_;  // same_name_key of each transfer under way
  std::vector<Arrived> arrived_;     // downloads waiting to be landed, their keys in keys_
  std::chrono::steady_clock::time_point first_arrived_;
  std::vector<store::EntryChange> sent_;  // finished uploads waiting to be recorded
  std::chrono::steady_clock::time_point first_sent_;
  // Last, so its threads end before the rest goes away.
  WorkPool<Landing> pool_;
};

}  // namespace korvel::engine
