/*
 * Runs the server binary as a child process with its stdout and stdin on pipes, and learns its
 * address from the first line it prints. start makes a fresh temporary data folder and builds
 * argv_. launch spawns the process and parses that line, and restart reuses argv_ with the port
 * pinned so the address stays the same. admin runs the same binary on the same data folder, and
 * the destructor stops the process and removes the folder.
 */
#include "test_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace korvel::testing {
namespace {

struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stdin_fd = -1;
};

// fork + exec with stdout (and stdin) on pipes; stderr stays the test's.
std::optional<Child> spawn(const std::vector<std::string>& argv) {
  int out[2], in[2];
  if (pipe(out) != 0) return std::nullopt;
  // If the second pipe fails, both ends of the first are closed so no descriptor leaks.
  if (pipe(in) != 0) {
    close(out[0]), close(out[1]);
    return std::nullopt;
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, the pipe ends become stdout and stdin, and then all four original descriptors
    // are closed.
    dup2(out[1], STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    close(out[0]), close(out[1]), close(in[0]), close(in[1]);
    execv(args[0], args.data());
    // This line is reached only when execv fails. _exit skips the atexit handlers and stdio
    // buffers that fork copied from the parent.
    _exit(127);
  }
  // The parent closes the child's ends. While the write end of out stays open here, read_all would
  // never see end of file.
  close(out[1]);
  close(in[0]);
  if (pid < 0) {
    close(out[0]), close(in[1]);
    return std::nullopt;
  }
  return Child{pid, out[0], in[1]};
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

}  // namespace

std::filesystem::path server_binary() {
  const char* build = std::getenv("KORVEL_BUILD_DIR");
  return std::filesystem::path(build ? build : ".") / "korvel-server";
}

Result<std::unique_ptr<TestServer>, std::string> TestServer::start(const std::vector<std::string>& extra_args) {
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the path of the folder it created.
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-server-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return fail(std::string("mkdtemp failed"));
  std::unique_ptr<TestServer> server(new TestServer);
  server->data_ = pattern;
  // Port 0 lets the system pick a free port, and the server's first line reports the one it got.
  server->argv_ = {server_binary().string(), "--data", pattern, "--listen", "127.0.0.1:0", "--pbkdf2-iterations", "1000"};
  server->argv_.insert(server->argv_.end(), extra_args.begin(), extra_args.end());
  auto launched = server->launch();
  if (!launched.ok()) return fail(launched.error());
  return server;
}

Result<void, std::string> TestServer::launch() {
  auto child = spawn(argv_);
  if (!child) return fail(std::string("cannot start ") + argv_[0]);
  pid_ = child->pid;
  close(child->stdin_fd);
  std::string line = read_line(child->stdout_fd);
  close(child->stdout_fd);
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) return fail("the server did not start; its first line: " + line);
  address_ = line.substr(prefix.size());
  // The port is the digits after the last colon, 40123 in that example. restart uses it to come
  // back on the same port.
  port_ = std::atoi(address_.substr(address_.rfind(':') + 1).c_str());
  return {};
}

void TestServer::stop() {
  if (pid_ > 0) {
    // waitpid reaps the child so no zombie remains. Setting pid_ to -1 makes a second stop, such
    // as the destructor's after a restart failure, do nothing.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

bool TestServer::stores_content(const std::string& sha256) const {
  // Content-store files sit in a folder named by the hash's first two characters, so anything
  // shorter than two characters cannot name one.
  if (sha256.size() < 2) return false;
  std::error_code error;
  if (std::filesystem::exists(data_ / "blobs" / sha256.substr(0, 2) / sha256, error)) return true;
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2((data_ / "server.db").c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  // The handle is wrapped before the rc check because a failed open can still hand back a handle
  // that must be closed.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(opened, &sqlite3_close);
  if (rc != SQLITE_OK) return false;
  // The server may hold a lock on the database, so reads wait up to 5 seconds instead of failing
  // at once.
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT 1 FROM small_contents WHERE sha256 = ?1", -1, &prepared, nullptr) != SQLITE_OK)
    return false;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> row(prepared, &sqlite3_finalize);
  sqlite3_bind_text(row.get(), 1, sha256.c_str(), static_cast<int>(sha256.size()), SQLITE_TRANSIENT);
  return sqlite3_step(row.get()) == SQLITE_ROW;
}

Result<void, std::string> TestServer::restart() {
  stop();
  for (auto& arg : argv_)
    if (arg == "127.0.0.1:0") arg = "127.0.0.1:" + std::to_string(port_);
  return launch();
}

TestServer::~TestServer() {
  stop();
  std::error_code error;
  if (!data_.empty()) std::filesystem::remove_all(data_, error);
}

AdminOutput TestServer::admin(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {server_binary().string(), "admin", "--data", data_.string(),
                                   "--pbkdf2-iterations", "1000"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = spawn(argv);
  if (!child) return {};
  // write may accept only part of the input, so the loop resumes from sent. Afterwards stdin is
  // closed so the command sees end of input.
  for (size_t sent = 0; sent < input.size();) {
    ssize_t n = write(child->stdin_fd, input.data() + sent, input.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(child->stdin_fd);
  AdminOutput out;
  out.output = read_all(child->stdout_fd);
  close(child->stdout_fd);
  int status = 0;
  waitpid(child->pid, &status, 0);
  // A command ended by a signal reports status -1.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!out.output.empty() && out.output.back() == '\n') out.output.pop_back();
  return out;
}

Result<std::string, std::string> TestServer::add_user_and_sign_in(const std::string& email,
                                                                  const std::string& password) const {
  auto added = admin({"add-user", email, password});
  if (added.status != 0) return fail(std::string("add-user failed"));
  httplib::Client client(address_);
  nlohmann::json body = {{"email", email}, {"password", password}, {"totp", nullptr}, {"name", "test"},
                         {"platform", "linux"}};
  auto res = client.Post("/api/v1/devices/login", body.dump(), "application/json");
  if (!res || res->status != 200) return fail(std::string("sign-in failed"));
  auto answer = nlohmann::json::parse(res->body, nullptr, false);
  if (!answer.is_object() || !answer["token"].is_string()) return fail(std::string("sign-in answer unreadable"));
  return answer["token"].get<std::string>();
}

}  // namespace korvel::testing
