// Inside the api module only: the process-wide rate limits and proxy choice
// that every HttpClient applies to each of its transfers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <chrono>

#include "api/api.h"

namespace korvel::api {

// A token bucket shared by every transfer in one direction. Callers take
// bytes as they move and wait when the bucket is in debt, so the sum over all
// transfers stays at the rate. A new rate applies at once, also to callers
// already waiting.
class RateBucket {
 public:
  // Bytes per second; 0 lifts the limit.
  void set_rate(uint64_t bytes_per_second);
  uint64_t rate() const;
  // Accounts for `bytes` that are about to move (or just moved) and returns
  // once they fit the rate.
  void take(uint64_t bytes);
  // The largest piece one read or write should move at the current rate, so
  // that a limited transfer moves smoothly; 0 when there is no limit.
  uint64_t piece() const;

 private:
  void refill(std::chrono::steady_clock::time_point now);  // under mu_

  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t rate_ = 0;   // guarded by mu_
  double tokens_ = 0;   // guarded by mu_; negative while in debt
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
};

RateBucket& upload_bucket();
RateBucket& download_bucket();

// The proxy for `url` as the installed ProxySource answers it (direct when
// none is installed).
ProxyChoice proxy_for(const std::string& url);

}  // namespace korvel::api
