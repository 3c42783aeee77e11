// Local date and time as text.
#pragma once

#include <chrono>
#include <string>

namespace korvel::platform {

// `time` in the local time zone formatted by strftime's `format`.
std::string local_time_format(std::chrono::system_clock::time_point time, const std::string& format);

// `time` in the local time zone as "%H:%M", e.g. "09:05".
std::string local_time_hhmm(std::chrono::system_clock::time_point time);

// How long the computer has been suspended since it started: the boot clock
// less the monotonic one. A jump between two readings means it slept.
std::chrono::nanoseconds time_suspended();

}  // namespace korvel::platform
