// Small writes of requests that arrive together, committed as one
// transaction.
//
// A small upload's completion writes a dozen pages, and most of them (the
// tree's sequence, the id counters, the last leaf of every table and index)
// are the same pages the next completion writes. Each commit of its own
// writes them all to the log again, with the locks around it. Here the
// first request to arrive runs its work and commits at once; those that
// arrive while it does are queued, and the next of them runs the work of
// all of them in one transaction and one commit. No request waits for a
// timer, and none is answered before the commit that holds its writes.
//
// Each piece of work runs in a savepoint of its own, so one that refuses
// (returns false) or fails undoes only its own writes and the others are
// still committed. When the commit fails, every member of the group gets
// the failure and nothing of the group is recorded.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "db.h"

namespace korvel::server {

class GroupCommit {
 public:
  explicit GroupCommit(Db& db) : db_(db) {}

  // Runs `work` in a write transaction, possibly shared with the work of
  // other threads, and returns once that transaction is committed: then
  // whatever `work` wrote is recorded, unless it returned false (its writes
  // were undone). `work` may run on another request's thread while this one
  // waits. Throws what `work` threw (its writes undone), or DbError when the
  // group's transaction could not be committed (nothing of it recorded).
  void run(const std::function<bool(Tx&)>& work);

  // Transactions committed so far, and requests waiting for the next group.
  uint64_t commits() const;
  size_t waiting() const;

 private:
  struct Member {
    const std::function<bool(Tx&)>* work;
    std::exception_ptr failure;
    bool done = false;
  };
  // Runs the members' work in one transaction and commits it; a failure is
  // left in each member it concerns.
  void commit_group(const std::vector<Member*>& group);

  Db& db_;
  mutable std::mutex mu_;
  std::condition_variable finished_;
  std::vector<Member*> queued_;
  bool leading_ = false;  // a thread is running a group
  uint64_t commits_ = 0;
};

}  // namespace korvel::server
