// Debian's tinyproxy as a child process, for tests that go through a real
// HTTP proxy: a private configuration on a free loopback port, optionally
// asking for a login (BasicAuth), and its log to see what went through it.
// The process is ended and its folder removed when the object goes away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/test_support.h"

namespace korvel::testing {

struct ProxyLogin {
  std::string login;
  std::string password;  // ASCII: tinyproxy's configuration reads no other
};

class TinyProxy {
 public:
  static Result<std::unique_ptr<TinyProxy>, std::string> start(std::optional<ProxyLogin> login = std::nullopt);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  // "http://127.0.0.1:PORT"
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many requests it received whose line holds `fragment`.
  int requests_for(const std::string& fragment) const;

 private:
  TinyProxy() = default;
  platform::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace korvel::testing
