// The admin command line: `korvel-server admin --data DIR COMMAND ...`. It
// works on the data folder's database directly, so it may run while the
// server serves the same folder. README.md lists the commands.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::server {

// Runs one command; prints its result on stdout and failures on stderr.
// Answers the process exit status.
int run_admin(const std::filesystem::path& data, int pbkdf2_iterations, const std::vector<std::string>& args);

}  // namespace korvel::server
