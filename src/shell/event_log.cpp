/*
 * Keeps a numbered, name-deduplicated ring of events under one mutex, readable from a given number
 * onward.
 */
#include "shell/event_log.h"

namespace korvel::shell {

EventLog::EventLog(size_t capacity) : capacity_(capacity) {}

uint64_t EventLog::append(std::string event, nlohmann::ordered_json payload) {
  std::lock_guard lock(mu_);
  // For example, with status #3 and backup #4 kept, a new status removes #3 and is kept as #5, so
  // since(3) returns backup #4 and then status #5.
  std::erase_if(events_, [&](const LoggedEvent& kept) { return kept.event == event; });
  events_.push_back({++last_seq_, std::move(event), std::move(payload)});
  while (events_.size() > capacity_) events_.pop_front();
  return last_seq_;
}

EventBatch EventLog::since(std::optional<uint64_t> after) const {
  std::lock_guard lock(mu_);
  EventBatch batch{last_seq_, {}};
  if (!after || *after >= last_seq_) return batch;
  for (const auto& logged : events_) {
    if (logged.seq > *after) batch.events.push_back(logged);
  }
  return batch;
}

size_t EventLog::held_bytes() const {
  std::lock_guard lock(mu_);
  size_t bytes = 0;
  // Counts the event names as well as the payload text.
  for (const auto& logged : events_) bytes += logged.event.size() + logged.payload.dump().size();
  return bytes;
}

nlohmann::ordered_json to_json(const EventBatch& batch) {
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& logged : batch.events) {
    events.push_back({{"seq", logged.seq}, {"event", logged.event}, {"payload", logged.payload}});
  }
  return {{"seq", batch.seq}, {"events", events}};
}

}  // namespace korvel::shell
