#include "safe/staged_feed.h"

#include <algorithm>

namespace korvel::safe {

StagedFeed::StagedFeed(std::size_t stage_bytes, Consume consume, std::size_t depth, std::size_t first_stage_bytes)
    : stage_bytes_(std::max<std::size_t>(stage_bytes, 1)), consume_(std::move(consume)),
      depth_(std::max<std::size_t>(depth, 2)), filling_bytes_(first_stage_bytes > 0 ? first_stage_bytes : stage_bytes_) {
  filling_.reserve(stage_bytes_);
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
    const std::size_t take = std::min(bytes.size(), filling_bytes_ - filling_.size());
    filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes.remove_prefix(take);
    if (filling_.size() == filling_bytes_) {
      std::unique_lock lock(mu_);
      wait_room(lock);
      if (refused_) return false;
      hand_over(lock);
    }
  }
  std::lock_guard lock(mu_);
  return !refused_;
}

bool StagedFeed::finish() {
  std::unique_lock lock(mu_);
  if (!refused_ && !filling_.empty()) {
    wait_room(lock);
    if (!refused_) hand_over(lock);
  }
  cv_.wait(lock, [&] { return waiting_.empty() && !consuming_; });
  return !refused_;
}

void StagedFeed::wait_room(std::unique_lock<std::mutex>& lock) {
  // Held after the hand-over: the stages waiting, the one handed over, the
  // one being consumed and the next one filling.
  cv_.wait(lock, [&] { return refused_ || waiting_.size() + 1 + (consuming_ ? 1 : 0) + 1 <= depth_; });
}

void StagedFeed::hand_over(std::unique_lock<std::mutex>&) {
  waiting_.push_back(std::move(filling_));
  filling_bytes_ = stage_bytes_;
  if (spare_.empty()) {
    filling_ = std::vector<uint8_t>();
    filling_.reserve(stage_bytes_);
  } else {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
    filling_.clear();
  }
  cv_.notify_all();
}

void StagedFeed::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !waiting_.empty() || closing_; });
    // Closing before finish() means the stream was abandoned: stages still
    // waiting are of no use.
    if (closing_) return;
    std::vector<uint8_t> stage = std::move(waiting_.front());
    waiting_.pop_front();
    consuming_ = true;
    const bool refused = refused_;
    lock.unlock();
    // Nothing is consumed after a refusal; the stages still waiting are
    // only taken off the queue.
    const bool taken = !refused && consume_(stage);
    lock.lock();
    if (!taken) refused_ = true;
    consuming_ = false;
    spare_.push_back(std::move(stage));
    cv_.notify_all();
  }
}

}  // namespace korvel::safe
