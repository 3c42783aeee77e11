// The desktop notices of the running backend (see notify/notify.h).
#pragma once

#include <memory>

#include "app/local_backend.h"

namespace korvel::app {

// Starts telling the user through the desktop's notifications what needs
// them. A click on a notice shows the window on the notice's tab (the event
// `open_tab` with {"tab"}); `headless`: there is no window, so notices offer
// no action. A later call replaces the notifier of an earlier one.
void start_desktop_notices(const std::shared_ptr<LocalBackend>& backend, bool headless);

}  // namespace korvel::app
