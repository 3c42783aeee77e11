// The views a pass reads from its database, kept from one cycle to the next:
// the mirror by path with the ids of every live node, and the records by
// path. Reading and arranging them again is most of an idle cycle's work.
//
// A kept view is handed out again only while the database's write numbers
// (store::Database::versions) equal those taken before the view was read, so
// a write made since by any path — a pass, a command such as restore, a
// sign-out, another connection — makes the next pass read the table again.
// A pass gives a view back only when it did not change it in memory.
//
// Used by the thread that runs passes; the lock only keeps a test that runs
// a pass on another thread from tearing it.
#pragma once

#include <mutex>
#include <optional>

#include "engine/engine.h"

namespace korvel::engine {

class KeptViews {
 public:
  // Moves the kept mirror view into `remote` and `live_ids` when it is still
  // true at `now`, and answers whether it did. Either way none is kept after.
  bool take_remote(const store::Database::Versions& now, RemoteMap& remote, LiveIds& live_ids);
  // The same for the records.
  bool take_entries(const store::Database::Versions& now, EntryMap& entries);

  // Keeps views read after the numbers were `read_at`.
  void keep_remote(const store::Database::Versions& read_at, RemoteMap&& remote, LiveIds&& live_ids);
  void keep_entries(const store::Database::Versions& read_at, EntryMap&& entries);

 private:
  std::mutex mu_;
  std::optional<store::Database::Versions> remote_read_at_;  // guarded by mu_
  RemoteMap remote_;                                         // guarded by mu_
  LiveIds live_ids_;                                         // guarded by mu_
  std::optional<store::Database::Versions> entries_read_at_;  // guarded by mu_
  EntryMap entries_;                                          // guarded by mu_
};

}  // namespace korvel::engine
