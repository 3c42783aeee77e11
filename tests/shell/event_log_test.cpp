/*
 * Tests EventLog, a numbered ring of named events. append gives each event the next sequence
 * number. since(after) answers the latest number with the held events numbered above after. A
 * newer event with an existing name replaces the older one of that name. The cases cover readers
 * that are new, fallen behind the ring, caught up and ahead, the bytes held over many large status
 * records, and the JSON form.
 */
#include "shell/event_log.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace korvel::shell {
namespace {

// Collects the sequence numbers of a batch in the order the log returns them.
std::vector<uint64_t> numbers(const EventBatch& batch) {
  std::vector<uint64_t> seqs;
  for (const auto& e : batch.events) seqs.push_back(e.seq);
  return seqs;
}

TEST(EventLog, ReaderGetsWhatCameAfterItsLastNumberWithinTheRing) {
  // A ring of three after five appends holds events 3, 4 and 5, and the latest number is 5.
  EventLog log(3);
  for (int n = 0; n < 5; ++n) log.append("event-" + std::to_string(n), {{"n", n}});

  struct Case {
    std::optional<uint64_t> after;
    std::vector<uint64_t> expected;
  };
  // After 0, only 3, 4 and 5 come back because 1 and 2 were pushed out. After 9, which is past the
  // latest number 5, the reader gets nothing and starts from now.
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

TEST(EventLog, ANewerRecordReplacesTheOlderOneOfItsName) {
  EventLog log(10);
  log.append("status", {{"state", "syncing"}});
  log.append("backup", {{"sources", 1}});
  log.append("status", {{"state", "idle"}});

  // The first "status" (number 1) was replaced by number 3. Reading from 0 gives 2 and 3, with the
  // newer payload.
  EventBatch all = log.since(0);
  EXPECT_EQ(all.seq, 3u);
  EXPECT_EQ(numbers(all), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(all.events.at(1).payload, nlohmann::ordered_json({{"state", "idle"}}));
  // After 2, only event 3 remains.
  EXPECT_EQ(numbers(log.since(2)), std::vector<uint64_t>{3});
}

// A status record carries the whole pending list; with thousands of pending
// items a ring of full records once held gigabytes.
TEST(EventLog, HeldBytesStayFlatOverManyLargeStatusRecords) {
  nlohmann::ordered_json pending = nlohmann::ordered_json::array();
  for (int i = 0; i < 5000; ++i) {
    pending.push_back({{"path", "d/" + std::to_string(i)}, {"kind", "file"}});
  }
  nlohmann::ordered_json status = {{"state", "idle"}, {"detail", ""}, {"pending", std::move(pending)}};
  EventLog log(1000);
  log.append("status", status);
  const size_t one_record = log.held_bytes();
  ASSERT_GT(one_record, 5000u * 25);

  size_t most = 0;
  // 2000 status appends with the held bytes sampled every hundredth. The most seen must stay
  // within 64 bytes of one record, so the log holds only the latest status.
  for (int n = 0; n < 2000; ++n) {
    status["detail"] = "Скачивание: " + std::to_string(n);
    log.append("status", status);
    if (n % 100 == 99) most = std::max(most, log.held_bytes());
  }
  EXPECT_LT(most, one_record + 64) << "the ring grows with every status event";
  EXPECT_EQ(log.since(0).events.back().payload["detail"], "Скачивание: 1999");
}

TEST(EventLog, JsonFormIsWhatThePageReads) {
  EventLog log(10);
  log.append("backup", {{"sources", nlohmann::ordered_json::array()}});
  // The JSON form carries the latest number as "seq" and an "events" array whose entries have seq,
  // event and payload.
  EXPECT_EQ(to_json(log.since(0)), nlohmann::ordered_json::parse(R"({"seq": 1, "events": [
      {"seq": 1, "event": "backup", "payload": {"sources": []}}]})"));
}

}  // namespace
}  // namespace korvel::shell
