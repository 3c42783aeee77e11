#include "small_uploads.h"

namespace korvel::server {

bool SmallUploads::add(UploadSession session) {
  std::lock_guard lock(mu_);
  if (kept_.size() >= capacity_) return false;
  std::string id = session.id;
  return kept_.emplace(std::move(id), Kept{std::move(session), std::nullopt}).second;
}

std::optional<UploadSession> SmallUploads::find(int64_t user_id, std::string_view id) const {
  std::lock_guard lock(mu_);
  auto found = kept_.find(std::string(id));
  if (found == kept_.end() || found->second.session.user_id != user_id) return std::nullopt;
  return found->second.session;
}

bool SmallUploads::put_part(int64_t user_id, std::string_view id, std::string bytes, int64_t now) {
  std::lock_guard lock(mu_);
  auto found = kept_.find(std::string(id));
  if (found == kept_.end() || found->second.session.user_id != user_id) return false;
  found->second.part = std::move(bytes);
  found->second.session.touched_at = now;
  return true;
}

std::optional<SmallUploads::Taken> SmallUploads::take(int64_t user_id, std::string_view id) {
  std::lock_guard lock(mu_);
  auto found = kept_.find(std::string(id));
  if (found == kept_.end() || found->second.session.user_id != user_id) return std::nullopt;
  Taken taken{std::move(found->second.session), std::move(found->second.part)};
  kept_.erase(found);
  return taken;
}

void SmallUploads::give_back(Taken taken) {
  std::lock_guard lock(mu_);
  std::string id = taken.session.id;
  kept_.emplace(std::move(id), Kept{std::move(taken.session), std::move(taken.part)});
}

bool SmallUploads::remove(int64_t user_id, std::string_view id) {
  std::lock_guard lock(mu_);
  auto found = kept_.find(std::string(id));
  if (found == kept_.end() || found->second.session.user_id != user_id) return false;
  kept_.erase(found);
  return true;
}

void SmallUploads::expire(int64_t cutoff) {
  std::lock_guard lock(mu_);
  std::erase_if(kept_, [cutoff](const auto& entry) { return entry.second.session.touched_at < cutoff; });
}

}  // namespace korvel::server
