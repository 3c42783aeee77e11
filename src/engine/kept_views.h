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

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace korvel::engine {

class KeptViews {
 public:
  // What a pass that found nothing to do started from: its database's write
  // numbers, its root, its access and the folders left out. A later pass
  // that starts from the same, over a local view its scanner did not change
  // since, would find nothing either.
  struct QuietStart {
    store::Database::Versions versions;
    std::filesystem::path root;
    AccessMode mode = AccessMode::Personal;
    std::set<int64_t> readonly_ids;
    std::vector<std::string> left_out;
    bool operator==(const QuietStart&) const = default;
  };
  // Whether `now` is where the last quiet pass started; the note is used up
  // either way, so only a pass that ends quiet again keeps one.
  bool take_quiet(const QuietStart& now);
  void keep_quiet(QuietStart start);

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
  std::optional<QuietStart> quiet_;                           // guarded by mu_
};

}  // namespace korvel::engine
