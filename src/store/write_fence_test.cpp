// A write fence: a thread's writes after another thread reset the database
// are dropped; nothing else is.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "store/store.h"
#include "store/store_test_support.h"

namespace korvel::store {
namespace {

Entry entry_at(const std::string& path) {
  return Entry{
      .path = path, .node_id = 7, .version_id = 70, .sha256 = Sha256Digest::from_hex(std::string(64, 'b')), .kind = "file"};
}

// Runs `work` on another thread and waits for it.
void elsewhere(const std::function<void()>& work) { std::thread(work).join(); }

TEST_F(StoreTest, AFencedThreadWritesNothingAfterAnotherThreadResetTheDatabase) {
  db_->put_entry(entry_at("before.txt"));
  {
    WriteFence fence(*db_);
    db_->put_entry(entry_at("while-whole.txt"));
    EXPECT_FALSE(fence.broken());

    elsewhere([&] { db_->reset_sync(); });
    EXPECT_TRUE(fence.broken());

    // Every kind of write the engine makes is dropped.
    db_->put_entry(entry_at("stale.txt"));
    db_->put_entries({EntryChange{entry_at("stale-batch.txt"), RecentEvent{.time = 1, .path = "stale-batch.txt", .action = "sent"}}});
    db_->save_remote_page({RemoteNode{.id = 1, .kind = "file", .name = "stale.txt", .version_id = 10}}, 42);
    db_->set_setting("scope", "stale");
    db_->mark_entries("stale.txt", true, false);
    db_->move_entry("stale.txt", "moved.txt");
    db_->delete_entry("stale.txt");
    db_->reset_remote_tree();
    db_->reset_sync();
    EXPECT_TRUE(db_->load_entries().empty());
    EXPECT_TRUE(db_->load_recent().empty());
    EXPECT_TRUE(db_->load_remote_tree().empty());
    EXPECT_EQ(db_->get_cursor(), 0);
    EXPECT_EQ(db_->get_setting("scope"), std::nullopt);

    // Other threads write as always.
    elsewhere([&] { db_->put_entry(entry_at("from-another-thread.txt")); });
    EXPECT_EQ(db_->load_entries().size(), 1u);
  }
  db_->put_entry(entry_at("after.txt"));
  EXPECT_EQ(db_->load_entries().size(), 2u) << "the fence ended with its scope";
}

TEST_F(StoreTest, AFencedThreadsOwnResetKeepsItsFenceWhole) {
  WriteFence fence(*db_);
  db_->put_entry(entry_at("a.txt"));
  db_->reset_sync();
  EXPECT_FALSE(fence.broken());
  db_->put_entry(entry_at("b.txt"));
  ASSERT_EQ(db_->load_entries().size(), 1u);
  EXPECT_EQ(db_->load_entries()[0].path, "b.txt");
}

}  // namespace
}  // namespace korvel::store
