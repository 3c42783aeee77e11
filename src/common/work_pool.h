// WorkPool: a few threads that run jobs for one owner thread and hand each
// job's result back to that thread as the jobs end.
//
// The owner submits and takes; a job touches nothing the owner keeps, so what
// must happen on the owner's thread (database writes, renames) happens there
// when it takes the result. Threads start as jobs arrive, never more than the
// limit given, and are joined by the destructor after every job handed in
// has run; results not taken by then are dropped.
//
// Threads: submit, take and outstanding belong to the owner thread alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvel {

template <typename Done>
class WorkPool {
 public:
  explicit WorkPool(std::size_t threads) : limit_(threads < 1 ? 1 : threads) {}

  ~WorkPool() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_ready_.notify_all();
    threads_.clear();
  }

  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Hands a job in; it runs as soon as a thread is free. Never waits.
  void submit(std::function<Done()> job) {
    bool start_thread = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      start_thread = idle_ < jobs_.size() && threads_.size() < limit_;
    }
    if (start_thread) {
      threads_.emplace_back([this] { work(); });
    } else {
      work_ready_.notify_one();
    }
    ++outstanding_;
  }

  // Jobs handed in whose results the owner has not taken yet.
  std::size_t outstanding() const { return outstanding_; }

  // Waits for the next job to end and answers its result. Only while
  // outstanding() > 0.
  Done take() {
    std::unique_lock lock(mu_);
    done_ready_.wait(lock, [this] { return !done_.empty(); });
    Done result = std::move(done_.front());
    done_.pop_front();
    --outstanding_;
    return result;
  }

  // Whether a result is waiting to be taken.
  bool has_done() {
    std::lock_guard lock(mu_);
    return !done_.empty();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<Done()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Done result = job();
      lock.lock();
      done_.push_back(std::move(result));
      done_ready_.notify_one();
    }
  }

  const std::size_t limit_;
  std::size_t outstanding_ = 0;  // owner thread only

  std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable done_ready_;
  std::deque<std::function<Done()>> jobs_;  // guarded by mu_
  std::deque<Done> done_;                   // guarded by mu_
  std::size_t idle_ = 0;                    // threads waiting for a job; guarded by mu_
  bool closing_ = false;                    // guarded by mu_

  // Last, so the threads are joined before anything they use goes away.
  std::vector<std::jthread> threads_;  // owner thread only
};

}  // namespace korvel
