// Shared: the state every thread of the backend reaches — both databases, the
// API client while signed in, the status record, the engine's wake-up and the
// two flags. Created once at start-up and held by shared_ptr by the command
// handlers and the background threads for the life of the process.
//
// Each field has its own lock, held only while that field is read or changed;
// no lock is held across a request, a transfer or disk work, and no two are
// held at once. The flags are atomics read without a lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "common/events.h"
#include "store/store.h"

namespace korvel {

struct PendingItem {
  std::string path;
  std::string kind;  // "file" or "folder"
  bool operator==(const PendingItem&) const = default;
};

// What the window shows about sync; sent as the `status` event and answered
// by `state`. Its JSON keys keep this order (events and command results use
// nlohmann::ordered_json throughout for that reason).
struct StatusRecord {
  std::string state;  // login, setup, syncing, idle, offline, error, paused, warning
  std::string message;
  std::string detail;
  std::optional<std::string> last_sync;  // local "%H:%M" of the last good cycle
  std::optional<std::string> folder;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::string server;
  std::vector<PendingItem> pending;
  std::optional<std::string> company;

  nlohmann::ordered_json to_json() const;
};

class Shared {
 public:
  Shared(std::unique_ptr<store::Database> personal, std::unique_ptr<store::Database> company,
         std::optional<api::ApiClient> client, StatusRecord status, std::shared_ptr<EventHub> events);

  // The databases lock themselves per operation.
  store::Database& personal() { return *personal_; }
  store::Database& company() { return *company_; }

  // A copy of the API client, or none while signed out.
  std::optional<api::ApiClient> api_client() const;
  // Replaces the client (sign-in) or removes it (nullopt).
  void set_api_client(std::optional<api::ApiClient> client);
  // Removes the client and returns what was there.
  std::optional<api::ApiClient> take_api_client();

  StatusRecord status() const;
  // Applies `change` under the status lock, then emits `status` with a copy
  // outside the lock.
  void publish_status(const std::function<void(StatusRecord&)>& change);

  // Installs the engine's wake-up; until then wake_engine does nothing.
  void set_waker(std::function<void()> wake);
  // Asks the engine for a cycle; never blocks on the engine, never fails.
  void wake_engine();

  EventHub& events() { return *events_; }

  std::atomic<bool> paused{false};
  std::atomic<bool> mass_change_allowed{false};

 private:
  std::unique_ptr<store::Database> personal_;
  std::unique_ptr<store::Database> company_;
  std::shared_ptr<EventHub> events_;

  mutable std::mutex client_mu_;
  std::optional<api::ApiClient> client_;  // guarded by client_mu_

  mutable std::mutex status_mu_;
  StatusRecord status_;  // guarded by status_mu_

  std::mutex wake_mu_;
  std::function<void()> wake_;  // guarded by wake_mu_
};

}  // namespace korvel
