/*
 * Process-level helpers built on /proc: the running executable's path, its own argument list, and
 * a restart that replaces the process image with execv. restart_as returns only when execv fails,
 * with the signal mask put back.
 */
#include "platform/program.h"

#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace korvel::platform {

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return TextError{"/proc/self/exe: " + error.message()};
  return path;
}

Result<std::vector<std::string>> program_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return TextError{std::string("/proc/self/cmdline: ") + std::strerror(errno)};
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  // cmdline holds NUL-terminated arguments, e.g. "a\0b\0" gives {"a", "b"}; a last piece without
  // its NUL is still kept.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (arguments.empty()) return TextError{"/proc/self/cmdline: пусто"};
  return arguments;
}

Result<void> restart_as(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // Descriptors opened without O_CLOEXEC (by any library) would otherwise
  // live on in the new program; a kernel without close_range leaves them.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The new program inherits the signal mask, so it is emptied just before execv and the previous
  // mask restored if execv returns.
  sigset_t none;
  sigemptyset(&none);
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execv(executable.c_str(), argv.data());
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return TextError{executable.string() + ": " + std::strerror(error)};
}

}  // namespace korvel::platform
