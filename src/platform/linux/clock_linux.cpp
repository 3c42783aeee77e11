#include "platform/clock.h"

#include <time.h>

#include <vector>

namespace korvel::platform {

std::string local_time_format(std::chrono::system_clock::time_point time, const std::string& format) {
  const time_t seconds = std::chrono::system_clock::to_time_t(time);
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr || format.empty()) return {};
  // strftime gives 0 both for "too small" and for an empty result; grow a few
  // times, then accept the empty text.
  for (std::size_t size = 64; size <= 64 * 1024; size *= 4) {
    std::vector<char> buffer(size);
    const std::size_t n = ::strftime(buffer.data(), buffer.size(), format.c_str(), &local);
    if (n > 0) return std::string(buffer.data(), n);
  }
  return {};
}

std::chrono::nanoseconds time_suspended() {
  auto read = [](clockid_t clock) {
    struct timespec now {};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  // Read monotonic on both sides, so time passing between the two reads is
  // not taken for sleep.
  const auto before = read(CLOCK_MONOTONIC);
  const auto boot = read(CLOCK_BOOTTIME);
  const auto after = read(CLOCK_MONOTONIC);
  return boot - (before + (after - before) / 2);
}

std::string local_time_hhmm(std::chrono::system_clock::time_point time) {
  return local_time_format(time, "%H:%M");
}

}  // namespace korvel::platform
