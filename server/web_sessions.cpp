/*
 * Keeps browser sessions and sign-in throttling in memory under one mutex. open stores a session
 * under the SHA-256 of its new cookie, together with its CSRF token and last use. find hashes the
 * presented cookie, drops the entry once it has been idle past kIdleLimit, and otherwise refreshes
 * its last use. forget_old bounds the session table before each insert. The three try methods
 * share a table keyed by the case-folded e-mail, and the methods that need the time read the clock
 * before taking the lock.
 */
#include "web_sessions.h"

#include <algorithm>

#include "crypto.h"

namespace korvel::server {
namespace {

constexpr size_t kSecretBytes = 32;
// Bounds on what unsigned-in callers can make the server remember.
constexpr size_t kMostSessions = 100000;
constexpr size_t kMostAccountsTracked = 100000;

// Folds only ASCII A to Z to lower case; every other byte stays as it is.
std::string folded(std::string_view email) {
  std::string out(email);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

WebSessions::WebSessions(Clock clock) : clock_(std::move(clock)) {}

WebSessions::Opened WebSessions::open(int64_t user_id) {
  Opened opened{random_hex(kSecretBytes), random_hex(kSecretBytes)};
  auto now = clock_();
  std::lock_guard lock(mutex_);
  forget_old(now);
  sessions_[sha256_hex(opened.cookie)] = Stored{user_id, opened.csrf, now};
  return opened;
}

void WebSessions::close(std::string_view cookie) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(sha256_hex(cookie));
  if (found != sessions_.end()) sessions_.erase(found);
}

std::optional<WebSessions::Session> WebSessions::find(std::string_view cookie) {
  if (cookie.empty()) return std::nullopt;
  auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(sha256_hex(cookie));
  if (found == sessions_.end()) return std::nullopt;
  if (now - found->second.used > kIdleLimit) {
    sessions_.erase(found);
    return std::nullopt;
  }
  found->second.used = now;
  return Session{found->second.user_id, found->second.csrf};
}

void WebSessions::forget_old(std::chrono::steady_clock::time_point now) {
  // Nothing is swept below the cap, so most inserts scan nothing.
  if (sessions_.size() < kMostSessions) return;
  std::erase_if(sessions_, [&](const auto& item) { return now - item.second.used > kIdleLimit; });
  // Still full: the least recently used session gives way.
  if (sessions_.size() >= kMostSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    sessions_.erase(oldest);
  }
}

std::chrono::seconds WebSessions::wait_before_try(std::string_view email) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = tries_.find(folded(email));
  if (found == tries_.end() || found->second.until <= now) return std::chrono::seconds(0);
  // Rounds up, so 0.2 s left reports 1 s and never zero while the wait still holds.
  return std::chrono::ceil<std::chrono::seconds>(found->second.until - now);
}

void WebSessions::wrong_try(std::string_view email) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  if (tries_.size() >= kMostAccountsTracked)
    std::erase_if(tries_, [&](const auto& item) { return item.second.until <= now; });
  Tries& tries = tries_[folded(email)];
  tries.wrong += 1;
  if (tries.wrong < kFreeTries) return;
  auto wait = kFirstWait;
  // Doubles once per wrong try past kFreeTries: the fifth wrong try waits 30 s, the sixth 60 s,
  // and the tenth 960 s, which is capped to 900 s.
  for (int n = kFreeTries; n < tries.wrong && wait < kLongestWait; ++n) wait *= 2;
  tries.until = now + std::min(wait, kLongestWait);
}

void WebSessions::good_try(std::string_view email) {
  std::lock_guard lock(mutex_);
  auto found = tries_.find(folded(email));
  if (found != tries_.end()) tries_.erase(found);
}

}  // namespace korvel::server
