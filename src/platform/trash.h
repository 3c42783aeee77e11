// The desktop trash (the freedesktop.org trash folders, through GIO).
#pragma once

#include <filesystem>

#include "common/result.h"

namespace korvel::platform {

// Moves a file or folder (with everything in it) to the user's trash. Fails
// with GIO's message when it cannot, for example on a file system that has
// no trash; the item is then left where it was — it is never deleted instead.
Result<void> move_to_trash(const std::filesystem::path& path);

}  // namespace korvel::platform
