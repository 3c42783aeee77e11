// Renaming an item without ever replacing what is at the target.
#pragma once

#include <filesystem>
#include <system_error>

namespace korvel::platform {

// Renames `from` to `to` in one step, and only while nothing (file, folder,
// link) is at `to`: the check and the rename are one system call, so an item
// that appears at `to` at the last moment is never replaced. Answers the
// system's error: std::errc::file_exists when `to` is taken, another code
// when the rename fails otherwise, or no error.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace korvel::platform
