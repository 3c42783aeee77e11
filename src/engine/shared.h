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
#include <cstdint>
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

namespace engine {
class KeptViews;
}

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
  ~Shared();

  // The databases lock themselves per operation.
  store::Database& personal() { return *personal_; }
  store::Database& company() { return *company_; }

  // A copy of the API client, or none while signed out.
  std::optional<api::ApiClient> api_client() const;
  // Replaces the client (sign-in) or removes it (nullopt); a new generation.
  void set_api_client(std::optional<api::ApiClient> client);
  // Removes the client and returns what was there; a new generation.
  std::optional<api::ApiClient> take_api_client();

  // Generations: every sign-in, sign-out and change of folder starts a new
  // one. A cycle keeps the generation it started with and acts on its
  // outcome (the status, a forced sign-out) only while that is current, so
  // a cycle that outlived the session it began in can neither overwrite the
  // new session's status nor sign it out.
  struct Session {
    std::optional<api::ApiClient> client;
    uint64_t generation = 0;
  };
  // The client and its generation, read together.
  Session session() const;
  bool is_current(uint64_t generation) const { return generation_.load() == generation; }
  // Starts a new generation with the same client (a new folder; a sign-in
  // before it stores its token).
  void new_generation();
  // A forced sign-out by a cycle of `generation`: while that generation is
  // current, runs `forget` (deleting the stored token) and removes the
  // client, both under the client lock so no sign-in can come between, and
  // answers true. Otherwise changes nothing and answers false.
  bool sign_out_if_current(uint64_t generation, const std::function<void()>& forget);

  StatusRecord status() const;
  // Applies `change` under the status lock, then emits `status` with a copy
  // outside the lock. Each change is numbered under the lock, so when two
  // threads publish at once the window never gets the older record last.
  void publish_status(const std::function<void(StatusRecord&)>& change);
  // As publish_status, but only while `generation` is current (checked under
  // the status lock); answers whether it published.
  bool publish_status_if_current(uint64_t generation, const std::function<void(StatusRecord&)>& change);

  // Installs the engine's wake-up; until then wake_engine does nothing.
  void set_waker(std::function<void()> wake);
  // Asks the engine for a cycle; never blocks on the engine, never fails.
  void wake_engine();

  EventHub& events() { return *events_; }

  // The views a pass read from `db` and kept for the next pass
  // (engine/kept_views.h); null for a database that is neither of the two.
  engine::KeptViews* kept_views(const store::Database& db);

  std::atomic<bool> paused{false};
  std::atomic<bool> mass_change_allowed{false};

  // Held by a cycle for its passes and by a command that changes the sync
  // folder's files itself (settling a conflict), so neither ever sees the
  // other's work half done. Unlike the field locks it spans transfers: its
  // only purpose is to keep the two apart.
  std::mutex folder_work;

  // Test seam, empty in the program: called on the engine thread once a
  // pass has read its three views and before it acts on any of them. Set
  // before the engine starts.
  std::function<void()> after_scan;

 private:
  std::unique_ptr<store::Database> personal_;
  std::unique_ptr<store::Database> company_;
  std::shared_ptr<EventHub> events_;
  std::unique_ptr<engine::KeptViews> personal_views_;
  std::unique_ptr<engine::KeptViews> company_views_;

  mutable std::mutex client_mu_;
  std::optional<api::ApiClient> client_;  // guarded by client_mu_
  std::atomic<uint64_t> generation_{1};   // changed under client_mu_, read anywhere

  mutable std::mutex status_mu_;
  StatusRecord status_;      // guarded by status_mu_
  uint64_t status_seq_ = 0;  // guarded by status_mu_

  std::mutex wake_mu_;
  std::function<void()> wake_;  // guarded by wake_mu_
};

}  // namespace korvel
