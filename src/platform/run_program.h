// Running another program briefly and reading what it prints, with a time
// limit, for checks such as asking a new executable for its version.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace korvel::platform {

struct ProgramRun {
  enum class End { Exited, Signalled, TimedOut };
  End end = End::Exited;
  int code = 0;        // the exit status, or the signal's number
  std::string output;  // standard output, at most the limit asked for
};

// Starts `executable` with `arguments` (the program name first) in a process
// group of its own, with standard input and error on /dev/null and this
// process's environment, and reads its standard output until it ends. When
// it has not ended within `limit` the whole group is killed and the run is
// `TimedOut`. Fails only when the program cannot be started at all, with the
// system's reason.
Result<ProgramRun> run_program(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                               std::chrono::milliseconds limit, std::size_t output_limit = 4096);

}  // namespace korvel::platform
