/*
 * Tests WorkPool with a Gate that holds each job until the test opens it, so how many run at once
 * is counted, not timed; also checks that the destructor runs queued jobs and that results wait
 * for take.
 */
#include "common/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

namespace korvel {
namespace {

// Jobs that wait until the test lets them end, so the test knows how many
// run at once without any timing.
class Gate {
 public:
  // Records the most jobs inside at once and wakes wait_inside before blocking until open; one
  // condition variable serves both.
  void enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    most_ = std::max(most_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void wait_inside(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return inside_ == n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_ = 0;
  bool open_ = false;
};

TEST(WorkPool, RunsUpToItsLimitAtOnceAndHandsEveryResultBack) {
  Gate gate;
  WorkPool<int> pool(3);
  for (int i = 0; i < 5; ++i) {
    pool.submit([&gate, i] {
      gate.enter();
      return i;
    });
  }
  EXPECT_EQ(pool.outstanding(), 5u);
  // Three inside proves the pool reached its limit; most() later shows no fourth ran alongside.
  gate.wait_inside(3);
  gate.open();
  std::set<int> results;
  while (pool.outstanding() > 0) results.insert(pool.take());
  EXPECT_EQ(results, (std::set<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.most(), 3);
  EXPECT_FALSE(pool.has_done());
}

TEST(WorkPool, TheDestructorRunsEveryJobHandedIn) {
  std::atomic<int> ran{0};
  {
    WorkPool<bool> pool(2);
    for (int i = 0; i < 6; ++i) {
      pool.submit([&ran] {
        ++ran;
        return true;
      });
    }
  }
  // Workers leave only once the queue is empty, even when closing, so all six run before the joins
  // end.
  EXPECT_EQ(ran.load(), 6);
}

TEST(WorkPool, AResultWaitsUntilTheOwnerTakesIt) {
  WorkPool<std::string> pool(1);
  pool.submit([] { return std::string("first"); });
  EXPECT_EQ(pool.take(), "first");
  EXPECT_EQ(pool.outstanding(), 0u);
  pool.submit([] { return std::string("second"); });
  EXPECT_EQ(pool.take(), "second");
}

}  // namespace
}  // namespace korvel
