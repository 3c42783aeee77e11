/*
 * Returns this machine's host name, or empty text when gethostname fails; one spare zero byte
 * keeps a cut-off name terminated.
 */
#include "platform/host.h"

#include <limits.h>
#include <unistd.h>

namespace korvel::platform {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace korvel::platform
