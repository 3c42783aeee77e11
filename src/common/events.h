// EventHub: the one way events (`status`, `backup`, `update`) leave the
// backend. Any thread may emit; every listener sees every event, in one
// global order, because delivery happens under the hub's lock. A record
// numbered by its publisher (emit_record) is never delivered after a newer
// one of the same event, however the publishing threads interleave. Listeners
// must therefore be quick and must not emit themselves (the window posts the
// event to its main loop; korvelctl writes one line to its socket).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace korvel {

class EventHub {
 public:
  using Listener = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

  int listen(Listener listener) {
    std::lock_guard lock(mu_);
    listeners_.emplace(++last_id_, std::move(listener));
    return last_id_;
  }

  void unlisten(int id) {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }

  void emit(const std::string& event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mu_);
    for (auto& [id, listener] : listeners_) listener(event, payload);
  }

  // Emits the record numbered `seq` (numbers taken in the order the records
  // were made) unless one of the same event numbered `seq` or higher already
  // went out: an older record arriving late is dropped, since it would
  // replace a newer one on the listener's side.
  void emit_record(const std::string& event, uint64_t seq, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mu_);
    uint64_t& last = last_record_[event];
    if (seq <= last) return;
    last = seq;
    for (auto& [id, listener] : listeners_) listener(event, payload);
  }

 private:
  std::mutex mu_;
  std::map<int, Listener> listeners_;  // guarded by mu_
  int last_id_ = 0;                    // guarded by mu_
  std::map<std::string, uint64_t> last_record_;  // guarded by mu_
};

}  // namespace korvel
