#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "store/store_test_support.h"

namespace korvel::store {
namespace {

LandingIntent intent_at(const std::string& path, int64_t version, char digit) {
  return LandingIntent{.path = path, .node_id = 5, .version_id = version,
                       .sha256 = *Sha256Digest::from_hex(std::string(64, digit)), .size = 3};
}

TEST_F(StoreTest, LandingIntentsLastUntilTheirEntriesOrADropOrAReset) {
  db_->put_landing_intents({intent_at("a.txt", 1, 'a'), intent_at("b.txt", 1, 'b'), intent_at("c.txt", 1, 'c')});
  // A later landing at the same path replaces the intent.
  db_->put_landing_intents({intent_at("a.txt", 2, 'd')});
  db_.reset();
  db_ = open_store(file_);
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(db_->load_landing_intents(),
            (std::vector<LandingIntent>{intent_at("a.txt", 2, 'd'), intent_at("b.txt", 1, 'b'),
                                        intent_at("c.txt", 1, 'c')}));

  // The entry that records a landing takes its intent with it.
  Entry recorded{.path = "b.txt", .node_id = 5, .version_id = 1, .size = 3, .mtime = 9,
                 .sha256 = Sha256Digest::from_hex(std::string(64, 'b')), .kind = "file"};
  db_->put_entries({EntryChange{recorded, RecentEvent{.time = 1, .path = "b.txt", .action = "received"}}});
  db_->drop_landing_intents({"c.txt", "never.txt"});
  EXPECT_EQ(db_->load_landing_intents(), (std::vector<LandingIntent>{intent_at("a.txt", 2, 'd')}));

  // Intents of another folder or account mean nothing after a reset.
  db_->reset_folder_sync();
  EXPECT_TRUE(db_->load_landing_intents().empty());
  db_->put_landing_intents({intent_at("a.txt", 2, 'd')});
  db_->reset_sync();
  EXPECT_TRUE(db_->load_landing_intents().empty());
}

}  // namespace
}  // namespace korvel::store
