// Handing a folder or an address to the desktop's default program.
//
// Both return as soon as the program is started; they fail with the system's
// message when no program can be started for it.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace korvel::platform {

// Opens `path` with the default handler for its type (a folder: the file
// manager).
Result<void> open_path(const std::filesystem::path& path);

// Opens an address (for example an https page) with the default handler for
// its scheme (the browser).
Result<void> open_uri(const std::string& uri);

}  // namespace korvel::platform
