// The backend's events as the page reads them: numbered in the order they
// were emitted, the most recent ones kept in a bounded ring.
//
// Every event carries a whole record (the status with its pending list, the
// backup overview, the update state), so a reader only ever needs the newest
// of each name: a new event replaces the older one of its name, and what the
// ring holds stays as small as one record per name, however many arrive.
//
// Any thread may append; the page's long poll asks for everything after the
// last number it saw. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::shell {

struct LoggedEvent {
  uint64_t seq = 0;
  std::string event;
  nlohmann::ordered_json payload;
};

struct EventBatch {
  uint64_t seq = 0;  // the number of the last event appended so far (0: none yet)
  std::vector<LoggedEvent> events;
};

class EventLog {
 public:
  explicit EventLog(size_t capacity);

  // Numbers the event (1, 2, …) and keeps it in place of the older event of
  // the same name, dropping the oldest beyond the capacity. Returns its
  // number.
  uint64_t append(std::string event, nlohmann::ordered_json payload);

  // The current number and the kept events numbered above `after`. A reader
  // that starts (no `after`), or one whose `after` is ahead of the log, gets
  // the current number and no events, and reads on from there.
  EventBatch since(std::optional<uint64_t> after) const;

  // The size of the kept payloads in their JSON text form.
  size_t held_bytes() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<LoggedEvent> events_;  // guarded by mu_
  uint64_t last_seq_ = 0;           // guarded by mu_
};

// {"seq": n, "events": [{"seq", "event", "payload"}, …]}
nlohmann::ordered_json to_json(const EventBatch& batch);

}  // namespace korvel::shell
