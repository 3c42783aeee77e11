// The running program itself: where its executable is, what it was started
// with, and starting it again in place of this process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace korvel::platform {

// The executable this process runs, with every link resolved. Read it before
// the file is replaced: afterwards the system names the old, removed file.
Result<std::filesystem::path> executable_path();

// The arguments this process was started with, the program name first,
// exactly as it got them (before any library took its own options out).
Result<std::vector<std::string>> program_arguments();

// Replaces this process by `executable` started with `arguments` (the
// program name first): the process id stays, every thread and open file of
// this program goes, and the signal mask is cleared. Returns only when the
// executable cannot be started, with the system's reason.
Result<void> restart_as(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace korvel::platform
