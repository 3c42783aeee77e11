/*
 * Hands out at most once the views a pass kept, comparing the write numbers stored with them to
 * the database's present ones under mu_. Every take empties its slot whether or not it matched,
 * and every keep overwrites the slot, so only the last view kept can come back.
 */
#include "engine/kept_views.h"

namespace korvel::engine {

bool KeptViews::take_remote(const store::Database::Versions& now, RemoteMap& remote, LiveIds& live_ids) {
  std::lock_guard lock(mu_);
  // The mirror ignores the records' number: after a pass that wrote only records, such as remote
  // 3, entries 7→8, others 2, the mirror still comes back.
  const bool current = remote_read_at_ && remote_read_at_->remote == now.remote && remote_read_at_->others == now.others;
  if (current) {
    remote = std::move(remote_);
    live_ids = std::move(live_ids_);
  }
  remote_read_at_.reset();
  remote_ = {};
  live_ids_ = {};
  return current;
}

bool KeptViews::take_entries(const store::Database::Versions& now, EntryMap& entries) {
  std::lock_guard lock(mu_);
  const bool current =
      entries_read_at_ && entries_read_at_->entries == now.entries && entries_read_at_->others == now.others;
  if (current) entries = std::move(entries_);
  entries_read_at_.reset();
  entries_ = {};
  return current;
}

void KeptViews::keep_remote(const store::Database::Versions& read_at, RemoteMap&& remote, LiveIds&& live_ids) {
  std::lock_guard lock(mu_);
  remote_read_at_ = read_at;
  remote_ = std::move(remote);
  live_ids_ = std::move(live_ids);
}

void KeptViews::keep_entries(const store::Database::Versions& read_at, EntryMap&& entries) {
  std::lock_guard lock(mu_);
  entries_read_at_ = read_at;
  entries_ = std::move(entries);
}

bool KeptViews::take_quiet(const QuietStart& now) {
  std::lock_guard lock(mu_);
  const bool same = quiet_ && *quiet_ == now;
  quiet_.reset();
  return same;
}

void KeptViews::keep_quiet(QuietStart start) {
  std::lock_guard lock(mu_);
  quiet_ = std::move(start);
}

}  // namespace korvel::engine
