/*
 * Keeps small upload sessions in a map keyed by session id, guarded by one mutex that every public
 * method takes for its whole body. Every lookup by id goes through owned, so a session belonging
 * to another user reads as absent. take removes a session so its completion holds it alone, and
 * give_back puts it back after a failed completion, without checking capacity.
 */
#include "small_uploads.h"

namespace korvel::server {

// The kept session `id` when it is `user_id`'s, else the end. Called with mu_ held.
SmallUploads::Map::iterator SmallUploads::owned(int64_t user_id, std::string_view id) {
  auto found = kept_.find(std::string(id));
  return found != kept_.end() && found->second.session.user_id == user_id ? found : kept_.end();
}

bool SmallUploads::add(UploadSession session) {
  std::lock_guard lock(mu_);
  // The capacity check comes before emplace, so add never grows the map past capacity_. A
  // duplicate id also answers false and leaves the kept session untouched.
  if (kept_.size() >= capacity_) return false;
  // The id is copied first so the result does not depend on the order in which the emplace
  // arguments are evaluated, one of which moves session.
  std::string id = session.id;
  return kept_.emplace(std::move(id), Kept{std::move(session), std::nullopt}).second;
}

std::optional<UploadSession> SmallUploads::find(int64_t user_id, std::string_view id) {
  std::lock_guard lock(mu_);
  auto found = owned(user_id, id);
  if (found == kept_.end()) return std::nullopt;
  return found->second.session;
}

bool SmallUploads::put_part(int64_t user_id, std::string_view id, std::string bytes, int64_t now) {
  std::lock_guard lock(mu_);
  auto found = owned(user_id, id);
  if (found == kept_.end()) return false;
  found->second.part = std::move(bytes);
  found->second.session.touched_at = now;
  return true;
}

std::optional<SmallUploads::Kept> SmallUploads::take(int64_t user_id, std::string_view id) {
  std::lock_guard lock(mu_);
  auto found = owned(user_id, id);
  if (found == kept_.end()) return std::nullopt;
  Kept taken = std::move(found->second);
  kept_.erase(found);
  return taken;
}

void SmallUploads::give_back(Kept taken) {
  std::lock_guard lock(mu_);
  std::string id = taken.session.id;
  kept_.emplace(std::move(id), std::move(taken));
}

bool SmallUploads::remove(int64_t user_id, std::string_view id) {
  std::lock_guard lock(mu_);
  auto found = owned(user_id, id);
  if (found == kept_.end()) return false;
  kept_.erase(found);
  return true;
}

void SmallUploads::expire(int64_t cutoff) {
  std::lock_guard lock(mu_);
  // The comparison is strict, so a session touched exactly at cutoff is kept.
  std::erase_if(kept_, [cutoff](const auto& entry) { return entry.second.session.touched_at < cutoff; });
}

}  // namespace korvel::server
