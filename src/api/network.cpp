// The shared rate limits and the installed proxy source.
#include "api/network.h"

#include <algorithm>

namespace korvel::api {
namespace {

// A bucket holds at most this long of its rate (and never less than one
// piece), so an idle line cannot save up a burst that breaks the limit.
constexpr double kBurstSeconds = 0.25;
constexpr uint64_t kMinPiece = 1024;
constexpr uint64_t kMaxPiece = 64 * 1024;
// A waiter looks again at least this often, so a changed rate or a stopped
// transfer is seen soon.
constexpr std::chrono::milliseconds kLongestWait{100};

struct ProxySlot {
  std::mutex mu;
  std::shared_ptr<const ProxySource> source;  // guarded by mu
};

ProxySlot& proxy_slot() {
  static ProxySlot slot;
  return slot;
}

}  // namespace

void RateBucket::set_rate(uint64_t bytes_per_second) {
  {
    std::lock_guard lock(mu_);
    refill(std::chrono::steady_clock::now());
    rate_ = bytes_per_second;
    // Savings made at an old, higher rate do not carry over.
    tokens_ = std::min(tokens_, kBurstSeconds * static_cast<double>(rate_));
  }
  changed_.notify_all();
}

uint64_t RateBucket::rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

uint64_t RateBucket::piece() const {
  std::lock_guard lock(mu_);
  if (rate_ == 0) return 0;
  return std::clamp<uint64_t>(rate_ / 8, kMinPiece, kMaxPiece);
}

void RateBucket::refill(std::chrono::steady_clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (rate_ == 0) {
    tokens_ = 0;
    return;
  }
  const double cap = std::max(kBurstSeconds * static_cast<double>(rate_), static_cast<double>(kMinPiece));
  tokens_ = std::min(cap, tokens_ + elapsed * static_cast<double>(rate_));
}

void RateBucket::take(uint64_t bytes) {
  std::unique_lock lock(mu_);
  refill(std::chrono::steady_clock::now());
  if (rate_ == 0) return;
  tokens_ -= static_cast<double>(bytes);
  while (tokens_ < 0 && rate_ != 0) {
    const auto debt = std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_));
    const auto wait = std::min<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(debt), kLongestWait);
    changed_.wait_for(lock, wait);
    refill(std::chrono::steady_clock::now());
  }
}

RateBucket& upload_bucket() {
  static RateBucket bucket;
  return bucket;
}

RateBucket& download_bucket() {
  static RateBucket bucket;
  return bucket;
}

void set_rate_limits(uint64_t upload_bytes_per_second, uint64_t download_bytes_per_second) {
  upload_bucket().set_rate(upload_bytes_per_second);
  download_bucket().set_rate(download_bytes_per_second);
}

void set_proxy_source(ProxySource source) {
  auto shared = source ? std::make_shared<const ProxySource>(std::move(source)) : nullptr;
  std::lock_guard lock(proxy_slot().mu);
  proxy_slot().source = std::move(shared);
}

ProxyChoice proxy_for(const std::string& url) {
  std::shared_ptr<const ProxySource> source;
  {
    std::lock_guard lock(proxy_slot().mu);
    source = proxy_slot().source;
  }
  return source ? (*source)(url) : ProxyChoice{};
}

}  // namespace korvel::api
