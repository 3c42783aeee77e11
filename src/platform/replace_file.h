// Replacing a file in one step, so that a reader sees either the old content
// or the whole new one, even across a power cut.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace korvel::platform {

// True when this user may create and rename files in `folder` (a program
// installed by the package manager lives in a folder the user cannot write).
bool folder_writable(const std::filesystem::path& folder);

// Writes `bytes` to a new file beside `target`, flushes it to the disk, gives
// it `target`'s permission bits and renames it over `target`, then flushes
// the folder. `target` must exist. When given, `check` is asked about the new
// file, complete and flushed under its own name, just before the rename; its
// failure stops the replacement. On any failure the new file is removed and
// `target` is left as it was; the error is the system's reason or the
// check's.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          const std::function<Result<void>(const std::filesystem::path&)>& check = {});

}  // namespace korvel::platform
