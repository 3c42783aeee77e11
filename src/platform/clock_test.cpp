/*
 * Checks the local-time formatters under fixed TZ values: each case sets TZ through ScopedEnv and
 * calls tzset so the C library rereads it, and tzset runs once more after the ScopedEnv has gone
 * out of scope.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

struct ClockCase {
  const char* tz;
  std::int64_t unix_seconds;
  const char* hhmm;
};

TEST(Clock, FormatsInTheLocalTimeZone) {
  // The third time is 22:13:20 less 22 h 13 min plus 5 min, i.e. 00:05:20, so both fields need
  // their leading zero.
  const ClockCase cases[] = {
      {"UTC0", 1700000000, "22:13"},       // 2023-11-14 22:13:20 UTC
      {"MSK-3", 1700000000, "01:13"},      // three hours east: the next day
      {"UTC0", 1700000000 - 22 * 3600 - 13 * 60 + 5 * 60, "00:05"},  // leading zeros
  };
  for (const auto& c : cases) {
    testing::ScopedEnv tz("TZ", c.tz);
    ::tzset();
    const auto time = std::chrono::system_clock::from_time_t(static_cast<time_t>(c.unix_seconds));
    EXPECT_EQ(local_time_hhmm(time), c.hhmm) << c.tz << " " << c.unix_seconds;
  }
  ::tzset();
}

TEST(Clock, TakesAnyStrftimeFormat) {
  testing::ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  const auto time = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_EQ(local_time_format(time, "%Y-%m-%d %H:%M:%S"), "2023-11-14 22:13:20");
  // An empty format must give empty text.
  EXPECT_EQ(local_time_format(time, ""), "");
  // Longer than the first buffer strftime gets.
  EXPECT_EQ(local_time_format(time, std::string(100, 'x') + "%Y"), std::string(100, 'x') + "2023");
  ::tzset();
}

}  // namespace
}  // namespace korvel::platform
