// Reading local metadata the way every part of a pass sees it: the item
// itself, never what a symbolic link points to; times in nanoseconds since
// 1970-01-01 00:00 UTC.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/engine.h"

namespace korvel::engine {

// A regular file or folder at `path`; nullopt when it is absent, a symbolic
// link, a special file, or cannot be read.
std::optional<LocalItem> stat_item(const std::filesystem::path& path);

// Size and time of the regular file at `path`, or Local with the system's
// message (a missing file, a folder or a link in its place is an error).
EngineResult<LocalItem> local_stat(const std::filesystem::path& path);

}  // namespace korvel::engine
