#include "shell/event_log.h"

#include <gtest/gtest.h>

namespace korvel::shell {
namespace {

std::vector<uint64_t> numbers(const EventBatch& batch) {
  std::vector<uint64_t> seqs;
  for (const auto& e : batch.events) seqs.push_back(e.seq);
  return seqs;
}

TEST(EventLog, ReaderGetsWhatCameAfterItsLastNumberWithinTheRing) {
  EventLog log(3);
  for (int n = 0; n < 5; ++n) log.append("status", {{"n", n}});

  struct Case {
    std::optional<uint64_t> after;
    std::vector<uint64_t> expected;
  };
  const Case cases[] = {
      {std::nullopt, {}},  // a new reader starts from now
      {3, {4, 5}},
      {0, {3, 4, 5}},  // older events have left the ring
      {5, {}},
      {9, {}},  // ahead of the log (a restarted shell): start from now
  };
  for (const auto& c : cases) {
    EventBatch batch = log.since(c.after);
    EXPECT_EQ(batch.seq, 5u);
    EXPECT_EQ(numbers(batch), c.expected);
  }
  EXPECT_EQ(log.since(4).events.at(0).payload, nlohmann::ordered_json({{"n", 4}}));
}

TEST(EventLog, JsonFormIsWhatThePageReads) {
  EventLog log(10);
  log.append("backup", {{"sources", nlohmann::ordered_json::array()}});
  EXPECT_EQ(to_json(log.since(0)), nlohmann::ordered_json::parse(R"({"seq": 1, "events": [
      {"seq": 1, "event": "backup", "payload": {"sources": []}}]})"));
}

}  // namespace
}  // namespace korvel::shell
