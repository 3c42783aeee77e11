// The staged feed between the network and the decryption: every byte
// arrives once and in order whatever the piece sizes, nothing is consumed
// after a refusal, and an abandoned stream does not hang.
#include "safe/staged_feed.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace korvel::safe {
namespace {

// Each byte depends on its position, so a dropped, repeated or reordered range cannot still
// compare equal to the sent string.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

TEST(StagedFeed, EveryByteArrivesOnceInOrderInStagesOfAtMostTheStageSize) {
  struct Case {
    std::size_t total;
    std::size_t piece;
    std::size_t stage;
    std::size_t depth = 2;
  };
  // The cases cover an empty stream, a stream shorter than one stage, exactly one stage, pieces
  // smaller and larger than a stage, a whole stream ending in one partial stage handed over by
  // finish(), and deeper queues.
  for (const Case& c : {Case{0, 7, 16}, Case{5, 7, 16}, Case{16, 16, 16}, Case{1000, 7, 16}, Case{1000, 100, 16},
                        Case{100000, 8192, 4096}, Case{100001, 3, 1 << 20}, Case{1000, 7, 16, 4},
                        Case{100000, 8192, 4096, 4}, Case{100000, 5000, 1024, 8}}) {
    SCOPED_TRACE("total " + std::to_string(c.total) + ", piece " + std::to_string(c.piece) + ", depth " +
                 std::to_string(c.depth));
    const std::string sent = pattern(c.total);
    std::string got;
    bool oversized = false;
    StagedFeed feed(c.stage, [&](std::span<const uint8_t> stage) {
      // An empty stage is counted as a fault too, so the total-0 case checks that finish() hands
      // over nothing when nothing is filling.
      oversized = oversized || stage.size() > c.stage || stage.empty();
      got.append(reinterpret_cast<const char*>(stage.data()), stage.size());
      return true;
    }, c.depth);
    for (std::size_t at = 0; at < sent.size(); at += c.piece)
      ASSERT_TRUE(feed.push(std::string_view(sent).substr(at, c.piece)));
    EXPECT_TRUE(feed.finish());
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(oversized);
  }
}

TEST(StagedFeed, NothingIsConsumedAfterARefusalAndTheCallerLearnsOfIt) {
  for (std::size_t depth : {2, 4}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    std::atomic<int> stages{0};
    // The consumer accepts the first stage and refuses the second (++stages gives 2, and 2 < 2 is
    // false); each 10-byte piece fills exactly one stage.
    StagedFeed feed(10, [&](std::span<const uint8_t>) { return ++stages < 2; }, depth);
    const std::string piece(10, 'x');
    bool refused_seen = false;
    for (int i = 0; i < 50 && !refused_seen; ++i) refused_seen = !feed.push(piece);
    EXPECT_TRUE(refused_seen) << "pushing went on after the second stage was refused";
    EXPECT_FALSE(feed.finish());
    // A count of exactly 2 shows that no stage after the refused one reached the consumer.
    EXPECT_EQ(stages.load(), 2);
  }
}

TEST(StagedFeed, AStreamAbandonedWithoutFinishEndsWithoutConsumingTheRest) {
  std::atomic<int> stages{0};
  {
    // With stage 4, "abcdefgh" hands over two full stages and "ij" stays filling when the feed is
    // destroyed.
    StagedFeed feed(4, [&](std::span<const uint8_t>) {
      ++stages;
      return true;
    });
    ASSERT_TRUE(feed.push("abcdefgh"));
    ASSERT_TRUE(feed.push("ij"));
  }
  // At most 2, not exactly 2: the worker may stop on closing before it takes the second waiting
  // stage.
  EXPECT_LE(stages.load(), 2) << "the two-byte stage still filling was consumed";
}

}  // namespace
}  // namespace korvel::safe
