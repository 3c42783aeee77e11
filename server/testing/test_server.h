// The reference drive server as a child process, for tests: a fresh data
// folder, a free loopback port, and the admin command line on that folder.
// The process is ended and its folder removed when the object goes away.
//
// Finds the binary through the KORVEL_BUILD_DIR environment variable that
// every test gets (see cmake/korvel.cmake).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace korvel::testing {

struct AdminOutput {
  int status = -1;     // the command's exit status
  std::string output;  // its stdout without the final line break
};

class TestServer {
 public:
  // Starts `korvel-server` with small test settings (fast password hashing)
  // plus `extra_args`, e.g. {"--part-bytes", "4"}; waits for its first line.
  static Result<std::unique_ptr<TestServer>, std::string> start(const std::vector<std::string>& extra_args = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:PORT" (https with --tls-cert).
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // The server process, for benchmarks that read its CPU time.
  pid_t pid() const { return pid_; }
  const std::filesystem::path& data() const { return data_; }

  // Stops the server and starts it again on the same data folder and port,
  // as after a crash or a reboot; tokens stay valid.
  Result<void, std::string> restart();

  // Whether the server keeps a content of this SHA-256 (hex): a file of its
  // content store, or a small content in its database.
  bool stores_content(const std::string& sha256) const;

  // Runs `korvel-server admin --data <data> args...`, with `input` on stdin.
  AdminOutput admin(const std::vector<std::string>& args, const std::string& input = "") const;

  // Creates an account (admin add-user) and signs in as a device; answers the
  // device token, or the failure's text.
  Result<std::string, std::string> add_user_and_sign_in(const std::string& email, const std::string& password) const;

 private:
  TestServer() = default;
  // Starts the process with `argv_` and reads its first line.
  Result<void, std::string> launch();
  void stop();

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string address_;
  std::filesystem::path data_;
};

// The path of the built korvel-server binary.
std::filesystem::path server_binary();

}  // namespace korvel::testing
