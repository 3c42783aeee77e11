/*
 * Each thread loops in serve, taking jobs from the front of the deque under mu_; push wakes one
 * waiting thread, and the destructor sets stopping_ and wakes them all.
 */
#include "app/work_queue.h"

namespace korvel::app {

WorkQueue::WorkQueue(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkQueue::push(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkQueue::serve() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // The queue is empty here only once stopping_ is set, so a thread exits only after every
      // queued job is taken.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs outside the lock, so other threads can take jobs meanwhile.
    job();
  }
}

}  // namespace korvel::app
