#include "safe/staged_feed.h"

#include <algorithm>

namespace korvel::safe {

StagedFeed::StagedFeed(std::size_t stage_bytes, Consume consume)
    : stage_bytes_(std::max<std::size_t>(stage_bytes, 1)), consume_(std::move(consume)) {
  filling_.reserve(stage_bytes_);
  handed_.reserve(stage_bytes_);
  worker_ = std::thread([this] { run(); });
}

StagedFeed::~StagedFeed() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

bool StagedFeed::push(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), stage_bytes_ - filling_.size());
    filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes.remove_prefix(take);
    if (filling_.size() == stage_bytes_) {
      std::unique_lock lock(mu_);
      wait_consumed(lock);
      if (refused_) return false;
      hand_over(lock);
    }
  }
  std::lock_guard lock(mu_);
  return !refused_;
}

bool StagedFeed::finish() {
  std::unique_lock lock(mu_);
  wait_consumed(lock);
  if (!refused_ && !filling_.empty()) {
    hand_over(lock);
    wait_consumed(lock);
  }
  return !refused_;
}

void StagedFeed::wait_consumed(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return !handed_ready_; });
}

void StagedFeed::hand_over(std::unique_lock<std::mutex>&) {
  filling_.swap(handed_);
  filling_.clear();
  handed_ready_ = true;
  cv_.notify_all();
}

void StagedFeed::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return handed_ready_ || closing_; });
    // Closing before finish() means the stream was abandoned: a stage
    // still handed over is of no use.
    if (closing_) return;
    // The stage is this thread's until handed_ready_ drops; the caller only
    // fills the other one meanwhile.
    lock.unlock();
    const bool taken = !refused_ && consume_(handed_);
    lock.lock();
    if (!taken) refused_ = true;
    handed_ready_ = false;
    cv_.notify_all();
  }
}

}  // namespace korvel::safe
