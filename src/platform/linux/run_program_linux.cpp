#include "platform/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/fd_linux.h"

namespace korvel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// posix_spawn's attributes and file actions, released when they go.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// True once `pid` has ended; it stays unreaped, so its process group cannot
// be taken by another process before the group is killed.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

milliseconds left_until(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

}  // namespace

Result<ProgramRun> run_program(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                               milliseconds limit, std::size_t output_limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return TextError{std::string("pipe: ") + std::strerror(errno)};
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int error = 0;
  // A file just written may for a moment still be open for writing in a
  // child that another thread is starting; the system refuses to run it
  // until that child has started its own program.
  for (int attempt = 0; attempt < 5; ++attempt) {
    error = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (error != ETXTBSY) break;
    std::this_thread::sleep_for(milliseconds(20 << attempt));
  }
  if (error != 0) return TextError{executable.string() + ": " + std::strerror(error)};
  write_end.reset();

  ProgramRun run;
  const Clock::time_point deadline = Clock::now() + limit;
  bool reading = true;
  bool ended = false;
  // Output is read until its end and the program waited for, both within
  // the limit; a program that closed its output but goes on counts as one
  // that did not end.
  while (left_until(deadline) > milliseconds(0)) {
    ended = ended || has_ended(pid);
    if (ended && !reading) break;
    const milliseconds slice = std::min(left_until(deadline), milliseconds(50));
    if (!reading) {
      std::this_thread::sleep_for(slice);
      continue;
    }
    pollfd wait{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(slice.count()));
    if (ready <= 0) continue;
    char buffer[1024];
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      reading = false;
      continue;
    }
    run.output.append(buffer, std::min(static_cast<std::size_t>(got), output_limit - run.output.size()));
  }
  ended = ended || has_ended(pid);
  // Whatever the program started and left behind goes with it.
  if (!ended || reading) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    run.end = ProgramRun::End::TimedOut;
  } else if (WIFSIGNALED(status)) {
    run.end = ProgramRun::End::Signalled;
    run.code = WTERMSIG(status);
  } else {
    run.code = WEXITSTATUS(status);
  }
  return run;
}

}  // namespace korvel::platform
