// Where releases come from: the build settings, or the environment's
// replacements for them.
#include <cstdlib>

#include "updates/updates.h"

#ifndef KORVEL_UPDATE_BASE_SETTING
#error "the build sets KORVEL_UPDATE_BASE_SETTING"
#endif
#ifndef KORVEL_UPDATE_KEY_SETTING
#error "the build sets KORVEL_UPDATE_KEY_SETTING"
#endif

namespace korvel::updates {
namespace {

// A variable that is set replaces the build's value, even when empty: an
// empty one switches updates off for that process.
std::string setting(const char* variable, const char* built_in) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : built_in;
}

}  // namespace

UpdateSource configured_source() {
  UpdateSource source;
  source.base = setting("KORVEL_UPDATE_BASE", KORVEL_UPDATE_BASE_SETTING);
  while (!source.base.empty() && source.base.back() == '/') source.base.pop_back();
  source.public_key = setting("KORVEL_UPDATE_KEY", KORVEL_UPDATE_KEY_SETTING);
  return source;
}

}  // namespace korvel::updates
