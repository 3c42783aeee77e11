/*
 * Runs a file phase's transfers on a work pool and finishes them on the engine thread. start waits
 * for a free slot and for any transfer under the same case-blind name, then submits the job.
 * finish takes each ended job back: it queues arrived downloads in arrived_ for land and batches
 * upload changes in sent_ for record_sent. settle turns a path's error into a noted problem or,
 * when the error ends the pass, sets stopping_ so that the other transfers stop early; wait_all
 * drains everything, and the destructor does so through stop_all.
 */
#include "engine/in_flight.h"

#include <utility>

#include "common/text.h"
#include "engine/pass.h"

namespace korvel::engine {

namespace {

// Whether a batch that began at `first` with `size` items waits no longer.
bool batch_due(std::size_t size, std::chrono::steady_clock::time_point first) {
  // A batch is due at kLandAtOnce items, or once its first item has waited kLandWaitAtMost; this
  // is checked only when another transfer ends. For example, three downloads whose first is 1.2 s
  // old land at once.
  return size >= kLandAtOnce || std::chrono::steady_clock::now() - first >= kLandWaitAtMost;
}

}  // namespace

InFlight::InFlight(PassContext& ctx) : ctx_(ctx), pool_(kTransfersAtOnce) {}

InFlight::~InFlight() { stop_all(); }

// Workers poll this through the callbacks given to send_upload and fetch_download.
bool InFlight::stop_asked() const { return stopping_.load() || ctx_.stop_requested(); }

EngineResult<void> InFlight::upload(const std::string& rel, const std::string& digest,
                                    std::optional<int64_t> base_version, const LocalItem& hashed,
                                    const RemoteNode* conflict_with) {
  const IfAbsent if_absent = conflict_with ? IfAbsent::No : IfAbsent::Yes;
  auto prepared = prepare_upload(ctx_, rel, digest, base_version, if_absent, hashed);
  if (!prepared) return fail(std::move(prepared).error());
  // An empty plan means there is nothing to send, so no transfer starts.
  if (!*prepared) return {};
  std::optional<RemoteNode> node;
  if (conflict_with) node = *conflict_with;
  return start(rel, [this, plan = std::move(**prepared), node = std::move(node)]() {
    auto sent = send_upload(ctx_, plan, [this] { return stop_asked(); });
    // The worker only moves bytes; this finish runs later on the engine thread, where
    // upload_change and every database write happen.
    return Landing{plan.rel, {}, [this, plan, node, sent = std::move(sent)]() -> EngineResult<void> {
                     auto change = upload_change(ctx_, plan, sent);
                     if (change) {
                       if (*change) {
                         // The batch clock starts when the first upload of a batch begins waiting.
                         if (sent_.empty()) first_sent_ = std::chrono::steady_clock::now();
                         sent_.push_back(std::move(**change));
                       }
                       return {};
                     }
                     if (change.error().kind != ErrorKind::Conflict) return fail(std::move(change).error());
                     // A file new here met one of its name on the drive, or
                     // the pass is ending: the next pass compares the two.
                     if (!node || stopping_) return {};
                     // Both sides changed: the local file moves to a conflict
                     // name, which no transfer under way may be using.
                     KORVEL_TRY(wait_all());
                     return resolve_conflict(ctx_, plan.rel, *node);
                   }};
  });
}

EngineResult<void> InFlight::download(const std::string& rel, const RemoteNode& node, const LocalItem* seen) {
  auto prepared = prepare_download(ctx_, rel, node, seen);
  if (!prepared) return fail(std::move(prepared).error());
  if (!*prepared) return {};
  return start(rel, [this, plan = std::move(**prepared)]() {
    auto fetched = fetch_download(ctx_, plan, [this] { return stop_asked(); });
    return Landing{plan.rel, {}, {}, plan, std::move(fetched)};
  });
}

EngineResult<void> InFlight::start(const std::string& rel, std::function<Landing()> job) {
  std::string key = text::same_name_key(rel);
  // Loops until a slot is free and no transfer holds the same key. When the holder may be an
  // arrived download, landing the batch frees its key; otherwise the loop waits for the next job
  // to end.
  while (pool_.outstanding() >= kTransfersAtOnce || keys_.count(key)) {
    // A download of that name may be waiting to land rather than under way.
    if (keys_.count(key) && !arrived_.empty()) {
      KORVEL_TRY(land());
      continue;
    }
    KORVEL_TRY(finish(pool_.take()));
  }
  keys_.insert(key);
  pool_.submit([job = std::move(job), key]() {
    Landing landing = job();
    // The key rides back on the Landing so that finish or land can erase exactly one copy from the
    // multiset.
    landing.key = key;
    return landing;
  });
  return {};
}

EngineResult<void> InFlight::finish(Landing landing) {
  // A fetched download keeps its key until it lands, so no new transfer of that name starts in
  // between.
  if (landing.download && landing.fetched) {
    if (arrived_.empty()) first_arrived_ = std::chrono::steady_clock::now();
    arrived_.push_back(Arrived{std::move(*landing.download), std::move(*landing.fetched)});
    if (!batch_due(arrived_.size(), first_arrived_)) return {};
    return land();
  }
  // A failed download or any upload frees its key at once.
  if (auto it = keys_.find(landing.key); it != keys_.end()) keys_.erase(it);
  if (landing.download) return settle(landing.rel, fail(std::move(landing.fetched).error()));
  KORVEL_TRY(settle(landing.rel, landing.finish()));
  return record_sent(When::Due);
}

EngineResult<void> InFlight::record_sent(When when) {
  if (sent_.empty()) return {};
  if (when == When::Due && !batch_due(sent_.size(), first_sent_)) return {};
  // The batch is moved out before recording, and clear leaves sent_ empty for uploads that finish
  // later.
  std::vector<store::EntryChange> batch = std::move(sent_);
  sent_.clear();
  auto recorded = record_uploads(ctx_, batch);
  // A failed record ends the pass, and stopping_ tells the workers to stop.
  if (!recorded) stopping_ = true;
  return recorded;
}

EngineResult<void> InFlight::land() {
  std::vector<Arrived> batch = std::move(arrived_);
  arrived_.clear();
  auto outcomes = land_downloads(ctx_, batch);
  std::optional<EngineError> first;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Every download in the batch frees its key and is settled, even after an error, so no name
    // stays blocked; only the first error is returned.
    if (auto it = keys_.find(text::same_name_key(batch[i].plan.rel)); it != keys_.end()) keys_.erase(it);
    auto done = settle(batch[i].plan.rel, std::move(outcomes[i]));
    if (!done && !first) first = std::move(done).error();
  }
  if (first) return *first;
  return {};
}

EngineResult<void> InFlight::settle(const std::string& rel, EngineResult<void> done) {
  // A success, or an error that note_problem takes as one path's, lets the pass go on.
  if (done || note_problem(ctx_, rel, done.error())) return {};
  // The pass ends: what is still under way need not run on.
  stopping_ = true;
  return done;
}

EngineResult<void> InFlight::collect() {
  while (pool_.outstanding() > 0 && pool_.has_done()) KORVEL_TRY(finish(pool_.take()));
  return record_sent(When::Due);
}

EngineResult<void> InFlight::wait_all() {
  std::optional<EngineError> first;
  while (pool_.outstanding() > 0) {
    // Finishing goes on after an error, so that each transfer is taken back; only the first error
    // is kept.
    auto done = finish(pool_.take());
    if (!done && !first) first = std::move(done).error();
  }
  if (!arrived_.empty()) {
    auto done = land();
    if (!done && !first) first = std::move(done).error();
  }
  if (auto done = record_sent(When::Now); !done && !first) first = std::move(done).error();
  if (first) return *first;
  return {};
}

void InFlight::stop_all() {
  // stopping_ is set first, so workers polling stop_asked cut their transfers short; wait_all's
  // error is dropped.
  stopping_ = true;
  (void)wait_all();
}

}  // namespace korvel::engine
