// The computer's name.
#pragma once

#include <string>

namespace korvel::platform {

// The host name as the system keeps it: bytes, not necessarily UTF-8 (the
// caller decides how to make text of them). Empty when it cannot be read.
std::string host_name();

}  // namespace korvel::platform
