/*
 * Tests that the list of recent events keeps only the newest hundred rows whichever write adds
 * them, that a batch of entry changes writes each entry with its event and trims once, and that a
 * folder reset forgets entries and events together. Each test uses the fixture's db_ and file_,
 * and some reopen the store through open_store to check what reached the file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "store/store.h"
#include "store/store_test_support.h"

namespace korvel::store {

// Lets gtest print a RecentEvent in a failed expectation as its time, path and action rather than
// as raw bytes.
inline void PrintTo(const RecentEvent& e, std::ostream* out) {
  *out << "{" << e.time << ", «" << e.path << "», " << e.action << "}";
}

namespace {

Entry file_at(const std::string& path) {
  return Entry{.path = path, .node_id = 7, .version_id = 70, .size = 3, .mtime = 11,
               .sha256 = Sha256Digest::from_hex(std::string(64, 'b')), .kind = "file", .missing = false, .restore = false};
}

// Time is 1000 + n and the path is "p" followed by n, so event(149, "received") is {1149, "p149",
// "received"}; tests compare whole events, so the action must match too.
RecentEvent event(int n, const std::string& action = "sent") {
  return RecentEvent{.time = 1'000 + n, .path = "p" + std::to_string(n), .action = action};
}

TEST_F(StoreTest, RecentKeepsTheNewestHundredNewestFirstAcrossReopening) {
  // Every kind of write that adds an event takes part in the trim.
  for (int n = 0; n < 150; ++n) {
    // The four writers take turns. The mark and the delete aim at paths written one and two steps
    // before. Each call still adds its event whatever rows its statement touches, so every n
    // leaves exactly one event.
    switch (n % 4) {
      case 0: db_->add_recent(event(n, "conflict")); break;
      case 1: db_->put_entry(file_at("p" + std::to_string(n)), event(n, "received")); break;
      case 2: db_->mark_entries("p" + std::to_string(n - 1), true, false, event(n, "held")); break;
      default: db_->delete_entry("p" + std::to_string(n - 2), event(n, "trash")); break;
    }
  }
  db_.reset();
  db_ = open_store(file_);
  ASSERT_NE(db_, nullptr);
  const std::vector<RecentEvent> recent = db_->load_recent();
  ASSERT_EQ(recent.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(recent[i].path, "p" + std::to_string(149 - i));
  // 149 % 4 is 1, so the newest event comes from put_entry with the action "received".
  EXPECT_EQ(recent.front(), event(149, "received"));
  RawConnection raw(file_);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM recent"), "100");
}

TEST_F(StoreTest, ABatchWritesEachEntryWithItsEventInTheBatchsOrderAndTrimsOnce) {
  // 99 events here plus the batch's four make 103, so the single trim drops the three oldest,
  // event(0) to event(2), and event(3) becomes the last row.
  for (int n = 0; n < 99; ++n) db_->add_recent(event(n, "conflict"));
  std::vector<EntryChange> batch;
  for (int n = 99; n < 102; ++n) batch.push_back({file_at("p" + std::to_string(n)), event(n)});
  // A file sent twice in one batch ends as its last record.
  Entry again = file_at("p100");
  again.version_id = 71;
  batch.push_back({again, event(102)});
  db_->put_entries(batch);
  // An empty batch returns before any write, so it adds no event and does not trim.
  db_->put_entries({});

  std::vector<Entry> entries = db_->load_entries();
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  EXPECT_EQ(entries, (std::vector<Entry>{again, file_at("p101"), file_at("p99")}));
  const std::vector<RecentEvent> recent = db_->load_recent();
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front(), event(102));
  // The batch's events land in its order, so the newest first are 102, 101, 100 and then 99 at
  // index 3.
  EXPECT_EQ(recent[3], event(99));
  EXPECT_EQ(recent.back(), event(3, "conflict")) << "the oldest events beyond the hundred went";
}

TEST_F(StoreTest, AnEventIsWrittenWithItsEntryAndAResetForgetsBoth) {
  db_->put_entry(file_at("a.txt"), RecentEvent{.time = 5, .path = "a.txt", .action = "sent"});
  db_->mark_entries("a.txt", true, false, RecentEvent{.time = 6, .path = "a.txt", .action = "held"});
  Entry held = file_at("a.txt");
  held.missing = true;
  EXPECT_EQ(db_->load_entries(), std::vector<Entry>{held});
  EXPECT_EQ(db_->load_recent(), (std::vector<RecentEvent>{{6, "a.txt", "held"}, {5, "a.txt", "sent"}}));

  db_->reset_folder_sync();
  EXPECT_TRUE(db_->load_entries().empty());
  EXPECT_TRUE(db_->load_recent().empty());
}

}  // namespace
}  // namespace korvel::store
