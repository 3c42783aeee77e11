/*
 * Test helpers for the app. AppUnderTest starts the backend in this process on a temporary data
 * folder, with a credential store in memory and no background threads, and can stop and start it
 * again on the same folder. call_now turns the backend's callback-style command call into a
 * blocking one. run_process and ChildProcess fork and execve a binary with the inherited
 * environment merged with given variables; run_process collects stdout and stderr through pipes
 * until both close, and ChildProcess leaves the child running until it is ended with SIGTERM or
 * waited for.
 */
#include "app_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "common/product.h"
#include "store/store.h"

extern char** environ;

namespace korvel::app::testing {

// node_id 1 and kind "file" are fixed; only the path varies.
store::Entry file_entry(const std::string& path) {
  store::Entry entry;
  entry.path = path;
  entry.node_id = 1;
  entry.kind = "file";
  return entry;
}

CommandResult call_now(Backend& backend, const std::string& name, Json args) {
  std::promise<CommandResult> answer;
  auto future = answer.get_future();
  // The callback only sets the promise; future.get below waits for it with no time limit, so
  // answer is still alive whenever the callback runs.
  backend.call(name, std::move(args), [&answer](CommandResult result) { answer.set_value(std::move(result)); });
  return future.get();
}

AppUnderTest::AppUnderTest()
    : data_dir_(dir_.path() / "data" / product::kAppId), credentials_(platform::make_memory_store()) {
  // Start-up uses the memory store unless a test replaces store_for_start before start.
  store_for_start = credentials_;
}

AppUnderTest::~AppUnderTest() { stop(); }

Result<std::shared_ptr<LocalBackend>, StartFailure> AppUnderTest::start() {
  StartContext context;
  context.data_dir = data_dir_;
  context.credentials = store_for_start;
  context.start_threads = false;
  auto backend = start_backend_with(StartOptions{.headless = true}, context);
  // backend_ changes only when start-up succeeded; a failed start keeps the previous one.
  if (backend.ok()) backend_ = *backend;
  return backend;
}

LocalBackend& AppUnderTest::started() {
  auto backend = start();
  EXPECT_TRUE(backend.ok()) << (backend.ok() ? "" : backend.error().text);
  // started answers a reference, so it has no way to return on failure; the EXPECT above records
  // why before the abort.
  if (!backend.ok()) std::abort();
  return *backend_;
}

// Drops this object's reference to the backend; call and backend() need a started one again
// afterwards.
void AppUnderTest::stop() { backend_.reset(); }

CommandResult AppUnderTest::call(const std::string& name, Json args) {
  return call_now(*backend_, name, std::move(args));
}

void AppUnderTest::put_setting(const std::string& key, const std::string& value) {
  // Before the first start the data folder may not exist yet, and the database is opened directly
  // rather than through the backend.
  std::filesystem::create_directories(data_dir_);
  auto db = store::Database::open(data_dir_ / "state.db");
  ASSERT_TRUE(db.ok());
  (*db)->set_setting(key, value);
}

std::optional<std::filesystem::path> built_binary(const std::string& name) {
  const char* build = std::getenv("KORVEL_BUILD_DIR");
  if (!build) return std::nullopt;
  std::filesystem::path binary = std::filesystem::path(build) / name;
  // A file that exists but is not executable counts as not built.
  if (::access(binary.c_str(), X_OK) != 0) return std::nullopt;
  return binary;
}

namespace {

// argv and envp built before fork: between fork and exec the child only
// makes async-signal-safe calls.
struct ExecImage {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // storage is filled completely before argv and envp take pointers into its strings, since
  // growing the vector afterwards could move them.
  ExecImage(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_lines;
    for (char** e = environ; *e; ++e) {
      std::string line = *e;
      // An inherited variable is dropped when env names the same key, the text before its first
      // '='; env {"HOME": "/x"} replaces the inherited HOME with HOME=/x.
      if (!env.count(line.substr(0, line.find('=')))) env_lines.push_back(line);
    }
    for (const auto& [key, value] : env) env_lines.push_back(key + "=" + value);
    storage = args;
    storage.insert(storage.end(), env_lines.begin(), env_lines.end());
    for (std::size_t i = 0; i < args.size(); ++i) argv.push_back(storage[i].data());
    argv.push_back(nullptr);
    for (std::size_t i = args.size(); i < storage.size(); ++i) envp.push_back(storage[i].data());
    envp.push_back(nullptr);
  }
};

// A child ended by a signal answers 128 plus its number, so SIGTERM (15) gives 143; -1 when the
// status shows neither case.
int exit_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The child redirects only the descriptors given as 0 or more, drops supplementary groups and sets
// the group id to the same number as the user id. Exit status 126 means the change of user failed
// and 127 that execve failed; execve does no PATH lookup, so argv[0] must be a path.
pid_t spawn(ExecImage& image, int out_fd, int err_fd, std::optional<uid_t> as_user) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
  if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
  if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) _exit(126);
  ::execve(image.argv[0], image.argv.data(), image.envp.data());
  _exit(127);
}

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          std::optional<uid_t> as_user) {
  ExecImage image(argv, env);
  int out[2], err[2];
  // O_CLOEXEC closes these pipe ends in the child at exec; the copies made by dup2 onto stdout and
  // stderr stay open. If either pipe fails, the default output with status -1 is answered and
  // nothing is run.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = spawn(image, out[1], err[1], as_user);
  ::close(out[1]);
  ::close(err[1]);
  ProcessOutput output;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open_fds = 2;
  // Both pipes are read as data comes, so a child that fills one pipe while the other is idle does
  // not block; the loop ends only after both reach end or error.
  while (open_fds > 0) {
    // A poll interrupted by a signal is tried again; any other poll error stops reading.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int raw = 0;
  // A fork that failed leaves pid at -1 and the status at -1.
  if (pid > 0 && ::waitpid(pid, &raw, 0) == pid) output.status = exit_status(raw);
  return output;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::optional<std::filesystem::path>& stdout_file) {
  ExecImage image(argv, env);
  // The output file is truncated and created readable only by this user.
  int out = stdout_file ? ::open(stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  pid_ = spawn(image, out, -1, std::nullopt);
  // The child holds its own copy after fork, so the parent closes its one.
  if (out >= 0) ::close(out);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) terminate();
}

int ChildProcess::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return wait();
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int raw = 0;
  pid_t ended = ::waitpid(pid_, &raw, 0);
  // pid_ is cleared whatever waitpid answered, so later wait or terminate calls answer -1 and the
  // destructor sends no signal.
  pid_ = -1;
  return ended > 0 ? exit_status(raw) : -1;
}

}  // namespace korvel::app::testing
