/*
 * Checks that a kept view comes back only while its own table's number and the shared others
 * number still equal those it was kept with, and never twice.
 */
#include "engine/kept_views.h"

#include <gtest/gtest.h>

namespace korvel::engine {
namespace {

using Versions = store::Database::Versions;

RemoteMap one_node() {
  RemoteNode node;
  node.id = 5;
  node.kind = "file";
  return RemoteMap({{"a.txt", node}});
}

EntryMap one_entry() {
  store::Entry entry;
  entry.path = "a.txt";
  entry.node_id = 5;
  entry.kind = "file";
  return EntryMap({{"a.txt", entry}});
}

struct Case {
  const char* what;
  Versions now;
  bool remote_current;
  bool entries_current;
};

TEST(KeptViews, AViewIsHandedOutOnlyWhileNothingWroteItsTable) {
  const Versions read_at{.remote = 3, .entries = 7, .others = 2};
  // Each case moves one number away from read_at: remote 3→4 makes only the mirror stale, entries
  // 7→8 only the records, and others 2→3 both.
  const Case cases[] = {
      {"nothing written", read_at, true, true},
      {"the mirror written", {.remote = 4, .entries = 7, .others = 2}, false, true},
      {"the records written", {.remote = 3, .entries = 8, .others = 2}, true, false},
      {"another connection committed", {.remote = 3, .entries = 7, .others = 3}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh KeptViews, since every take empties what was kept.
    KeptViews kept;
    kept.keep_remote(read_at, one_node(), LiveIds{{5, 9}});
    kept.keep_entries(read_at, one_entry());

    RemoteMap remote;
    LiveIds live;
    EntryMap entries;
    EXPECT_EQ(kept.take_remote(c.now, remote, live), c.remote_current);
    EXPECT_EQ(kept.take_entries(c.now, entries), c.entries_current);
    // A stale take leaves the outputs untouched, so they stay the empty maps they were declared
    // as.
    EXPECT_EQ(remote, c.remote_current ? one_node() : RemoteMap());
    const std::vector<int64_t> kept_ids{5, 9};
    EXPECT_EQ(live.ids, c.remote_current ? kept_ids : std::vector<int64_t>());
    EXPECT_EQ(entries, c.entries_current ? one_entry() : EntryMap());

    // Taken or stale, a view is handed out once.
    EXPECT_FALSE(kept.take_remote(read_at, remote, live));
    EXPECT_FALSE(kept.take_entries(read_at, entries));
  }
}

TEST(KeptViews, NothingKeptIsNothingHandedOut) {
  KeptViews kept;
  RemoteMap remote;
  LiveIds live;
  EntryMap entries;
  // With nothing kept there are no stored numbers, so any numbers asked with get false.
  EXPECT_FALSE(kept.take_remote(Versions{}, remote, live));
  EXPECT_FALSE(kept.take_entries(Versions{}, entries));
}

}  // namespace
}  // namespace korvel::engine
