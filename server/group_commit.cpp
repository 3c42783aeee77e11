#include "group_commit.h"

namespace korvel::server {

void GroupCommit::run(const std::function<bool(Tx&)>& work) {
  Member me{&work, nullptr};
  std::unique_lock lock(mu_);
  queued_.push_back(&me);
  while (!me.done) {
    if (leading_) {
      finished_.wait(lock);
      continue;
    }
    // Whoever finds no group under way runs every request queued so far,
    // its own among them.
    leading_ = true;
    std::vector<Member*> group;
    group.swap(queued_);
    lock.unlock();
    commit_group(group);
    lock.lock();
    for (Member* member : group) member->done = true;
    leading_ = false;
    finished_.notify_all();
  }
  if (me.failure) std::rethrow_exception(me.failure);
}

void GroupCommit::commit_group(const std::vector<Member*>& group) {
  try {
    auto tx = db_.write();
    for (Member* member : group) {
      tx.prepare("SAVEPOINT member").run();
      bool keep = false;
      try {
        keep = (*member->work)(tx);
      } catch (...) {
        member->failure = std::current_exception();
      }
      // A failed undo (SQLite may already have ended the transaction after
      // an I/O error) throws and fails the whole group below.
      if (!keep) tx.prepare("ROLLBACK TO member").run();
      tx.prepare("RELEASE member").run();
    }
    tx.commit();
    std::lock_guard lock(mu_);
    ++commits_;
  } catch (...) {
    // Nothing of the group is recorded: a refusal decided beside writes that
    // are now undone is no answer either.
    const std::exception_ptr failure = std::current_exception();
    for (Member* member : group) {
      if (!member->failure) member->failure = failure;
    }
  }
}

uint64_t GroupCommit::commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

size_t GroupCommit::waiting() const {
  std::lock_guard lock(mu_);
  return queued_.size();
}

}  // namespace korvel::server
