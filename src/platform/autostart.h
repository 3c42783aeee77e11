// Korvel's entry in the desktop's autostart folders (the freedesktop
// autostart rules): whether the desktop starts Korvel when the user logs in,
// and switching that on or off. Safe from any thread; nothing is cached.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace korvel::platform {

// The user's entry: $XDG_CONFIG_HOME (else ~/.config) /autostart/korvel.desktop.
Result<std::filesystem::path> user_autostart_entry();

// True when the desktop starts Korvel at login: the user's entry unless it
// says Hidden=true or X-GNOME-Autostart-enabled=false; without one, an entry
// of the same name in a system folder of $XDG_CONFIG_DIRS (else /etc/xdg).
bool autostart_enabled();

// On: writes the user's entry so that it starts `program` (replacing one that
// was switched off). Off: removes the user's entry, or, when a system entry
// would still start Korvel, replaces it with one that says Hidden=true.
// Fails with the system's reason in Russian.
Result<void> set_autostart(bool on, const std::filesystem::path& program);

}  // namespace korvel::platform
