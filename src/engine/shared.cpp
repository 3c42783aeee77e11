/*
 * Implements the status record's JSON form and Shared's accessors. Each accessor reads or changes
 * one field under that field's own lock and returns copies, so callers never keep a lock. Every
 * change to the client also advances the generation under the client lock, which lets session()
 * read the pair consistently. Status changes are numbered under the status lock and emitted only
 * after it is released.
 */
#include "engine/shared.h"

#include "engine/kept_views.h"

namespace korvel {

nlohmann::ordered_json StatusRecord::to_json() const {
  // An empty optional becomes JSON null rather than a missing key, so every key is always present
  // in the order written.
  auto optional_text = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : pending) items.push_back({{"path", item.path}, {"kind", item.kind}});
  nlohmann::ordered_json j;
  j["state"] = state;
  j["message"] = message;
  j["detail"] = detail;
  j["last_sync"] = optional_text(last_sync);
  j["folder"] = optional_text(folder);
  j["email"] = optional_text(email);
  j["name"] = optional_text(name);
  j["server"] = server;
  j["pending"] = std::move(items);
  j["company"] = optional_text(company);
  return j;
}

Shared::Shared(std::unique_ptr<store::Database> personal, std::unique_ptr<store::Database> company,
               std::optional<api::ApiClient> client, StatusRecord status, std::shared_ptr<EventHub> events)
    : personal_(std::move(personal)),
      company_(std::move(company)),
      events_(std::move(events)),
      personal_views_(std::make_unique<engine::KeptViews>()),
      company_views_(std::make_unique<engine::KeptViews>()),
      client_(std::move(client)),
      status_(std::move(status)) {}

Shared::~Shared() = default;

// Matches by address, so only the two databases this Shared owns have views.
engine::KeptViews* Shared::kept_views(const store::Database& db) {
  if (&db == personal_.get()) return personal_views_.get();
  if (&db == company_.get()) return company_views_.get();
  return nullptr;
}

std::optional<api::ApiClient> Shared::api_client() const {
  std::lock_guard lock(client_mu_);
  return client_;
}

void Shared::set_api_client(std::optional<api::ApiClient> client) {
  std::lock_guard lock(client_mu_);
  client_ = std::move(client);
  ++generation_;
}

std::optional<api::ApiClient> Shared::take_api_client() {
  std::lock_guard lock(client_mu_);
  // A moved-from optional stays engaged, so the reset is what actually leaves client_ empty.
  std::optional<api::ApiClient> taken = std::move(client_);
  client_.reset();
  ++generation_;
  return taken;
}

Shared::Session Shared::session() const {
  std::lock_guard lock(client_mu_);
  return Session{client_, generation_.load()};
}

void Shared::new_generation() {
  std::lock_guard lock(client_mu_);
  ++generation_;
}

bool Shared::sign_out_if_current(uint64_t generation, const std::function<void()>& forget) {
  std::lock_guard lock(client_mu_);
  // Comparing, forgetting and resetting under client_mu_ keeps set_api_client from installing a
  // new client between the check and the reset.
  if (generation_.load() != generation) return false;
  forget();
  client_.reset();
  ++generation_;
  return true;
}

StatusRecord Shared::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Shared::publish_status(const std::function<void(StatusRecord&)>& change) {
  StatusRecord copy;
  uint64_t seq = 0;
  {
    std::lock_guard lock(status_mu_);
    change(status_);
    copy = status_;
    // The number follows the order in which changes were applied, even when the emits below reach
    // listeners in another order.
    seq = ++status_seq_;
  }
  // Converting to JSON outside the lock keeps a long pending list from blocking other publishers.
  events_->emit_record("status", seq, copy.to_json());
}

bool Shared::publish_status_if_current(uint64_t generation, const std::function<void(StatusRecord&)>& change) {
  StatusRecord copy;
  uint64_t seq = 0;
  {
    std::lock_guard lock(status_mu_);
    // Checked before change runs, so a stale generation leaves status_ unchanged as well as
    // unsent.
    if (!is_current(generation)) return false;
    change(status_);
    copy = status_;
    seq = ++status_seq_;
  }
  events_->emit_record("status", seq, copy.to_json());
  return true;
}

void Shared::set_waker(std::function<void()> wake) {
  std::lock_guard lock(wake_mu_);
  wake_ = std::move(wake);
}

void Shared::wake_engine() {
  std::lock_guard lock(wake_mu_);
  // The wake-up runs with wake_mu_ held, so set_waker waits for a running call to return.
  if (wake_) wake_();
}

}  // namespace korvel
