/*
 * Tests both proxy lookups: environment_proxy_for against a table of variable settings, and
 * system_proxy_for with no desktop settings, with GNOME's manual settings, and with GNOME's
 * automatic mode fed a PAC script by PacServer on loopback. The GNOME cases run in an EXPECT_EXIT
 * child process. GIO picks its resolver once per process, so these cases need a fresh one. The
 * child prints each answer to stderr as "proxy=…;" for the death test's pattern to match.
 */
#include "platform/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/fd_linux.h"
#include "platform/test_support.h"

namespace korvel::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(EnvironmentProxy, FollowsTheProxyVariables) {
  struct Case {
    const char* url;
    std::optional<std::string> https_proxy, http_proxy, no_proxy;
    std::string expected;
  };
  const Case cases[] = {
      {"https://drive.example.org/api", "http://proxy:3128", std::nullopt, std::nullopt, "http://proxy:3128"},
      {"https://drive.example.org/api", "proxy:3128", std::nullopt, std::nullopt, "http://proxy:3128"},
      {"http://127.0.0.1:8080/api", "http://proxy:3128", std::nullopt, std::nullopt, ""},
      {"http://127.0.0.1:8080/api", std::nullopt, "http://proxy:3128", std::nullopt, "http://proxy:3128"},
      {"https://drive.example.org/api", "http://proxy:3128", std::nullopt, "localhost,.example.org", ""},
      {"https://drive.example.org/api", "http://proxy:3128", std::nullopt, "example.org", ""},
      {"https://drive.example.org/api", "http://proxy:3128", std::nullopt, "ample.org", "http://proxy:3128"},
      {"http://127.0.0.1:8080/api", std::nullopt, "http://proxy:3128", "127.0.0.1", ""},
      {"https://drive.example.org/api", "http://proxy:3128", std::nullopt, "*", ""},
      {"https://drive.example.org/api", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  // These stay unset for the whole loop, so a value in the runner's own environment cannot answer
  // for a case. The last case sets nothing and must get "".
  ScopedEnv all("all_proxy", std::nullopt), all_upper("ALL_PROXY", std::nullopt);
  ScopedEnv https_upper("HTTPS_PROXY", std::nullopt), no_upper("NO_PROXY", std::nullopt);
  for (const Case& c : cases) {
    ScopedEnv https("https_proxy", c.https_proxy), http("http_proxy", c.http_proxy), no("no_proxy", c.no_proxy);
    EXPECT_EQ(environment_proxy_for(c.url), c.expected)
        << c.url << " https_proxy=" << c.https_proxy.value_or("-") << " no_proxy=" << c.no_proxy.value_or("-");
  }
}

// The test session has no desktop proxy settings, so the desktop's resolver
// and the environment agree.
TEST(SystemProxy, IsTheEnvironmentsWithoutDesktopSettings) {
  ScopedEnv all("all_proxy", std::nullopt), no("no_proxy", std::nullopt), no_upper("NO_PROXY", std::nullopt);
  {
    // The inner block confines http_proxy to the first lookup. The later `http` is declared after
    // that one is gone and unsets it, so the same URL then answers "" for direct.
    ScopedEnv http("http_proxy", "http://127.0.0.1:3128");
    EXPECT_EQ(system_proxy_for("http://127.0.0.1:8080/api/v1"), "http://127.0.0.1:3128");
  }
  ScopedEnv http("http_proxy", std::nullopt), https("https_proxy", std::nullopt), upper("HTTPS_PROXY", std::nullopt);
  EXPECT_EQ(system_proxy_for("http://127.0.0.1:8080/api/v1"), "");
}

// Prints the desktop's proxy for each of `urls` under GNOME's settings kept
// in `config`, with `env_proxy` (or none) in the environment.
void print_gnome_proxies(const std::filesystem::path& config, std::initializer_list<const char*> urls,
                         const std::optional<std::string>& env_proxy) {
  // With the keyfile backend, GSettings reads glib-2.0/settings/keyfile under XDG_CONFIG_HOME,
  // which write_gnome_settings fills. GNOME as the current desktop makes GIO consult those
  // settings.
  ScopedEnv home("XDG_CONFIG_HOME", config.string()), backend("GSETTINGS_BACKEND", "keyfile");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME"), https("https_proxy", env_proxy);
  ScopedEnv https_upper("HTTPS_PROXY", std::nullopt), all("all_proxy", std::nullopt), all_upper("ALL_PROXY", std::nullopt);
  ScopedEnv no("no_proxy", std::nullopt), no_upper("NO_PROXY", std::nullopt);
  // The trailing ';' closes each answer, so a direct connection prints as "proxy=;" and can still
  // be told apart in the matched output.
  for (const char* url : urls) std::fprintf(stderr, "proxy=%s;\n", system_proxy_for(url).c_str());
}

void write_gnome_settings(const std::filesystem::path& config, const std::string& keyfile) {
  std::filesystem::create_directories(config / "glib-2.0" / "settings");
  testing::write_file(config / "glib-2.0" / "settings" / "keyfile", keyfile);
}

// GNOME's own proxy settings, as GIO's resolver reads them (a keyfile stands
// in for the desktop's settings database), win over the environment. GIO
// picks its resolver once per process, so the lookup runs in a fresh one.
TEST(SystemProxy, FollowsGnomesProxySettings) {
  TempDir config;
  // The environment names port 9 and the desktop names 3128. The expected 3128 shows that the
  // desktop's manual setting wins.
  write_gnome_settings(config.path(), "[system/proxy]\nmode='manual'\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=3128\n");
  // The threadsafe style starts the child by re-running this test binary, so GIO has not yet
  // chosen a resolver there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((print_gnome_proxies(config.path(), {"https://drive.example.org/api/v1"}, "http://127.0.0.1:9"),
               std::exit(0)),
              ::testing::ExitedWithCode(0), "proxy=http://127\\.0\\.0\\.1:3128;");
}

// Serves one proxy auto-config script over HTTP on loopback, to every
// request, until destroyed.
class PacServer {
 public:
  // Binding loopback with the zeroed port lets the kernel pick a free port, which getsockname
  // reports. The thread starts only after port_ is set.
  explicit PacServer(std::string script) : script_(std::move(script)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PacServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the accept below
    thread_.join();
  }
  PacServer(const PacServer&) = delete;
  PacServer& operator=(const PacServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }

 private:
  void serve() {
    // Content-Length and Connection: close tell the client that the body is exactly the script and
    // ends the connection.
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                                 std::to_string(script_.size()) + "\r\nConnection: close\r\n\r\n" + script_;
    for (;;) {
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) return;
      std::string request;
      char buffer[1024];
      // Reads only up to the blank line that ends the headers. The request is never inspected, so
      // every path gets the script.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      for (size_t sent = 0; sent < response.size();) {
        // MSG_NOSIGNAL makes a vanished client a failed send rather than a SIGPIPE that kills the
        // process.
        const ssize_t put = ::send(client.get(), response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<size_t>(put);
      }
    }
  }

  std::string script_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// GNOME's automatic mode runs the desktop's PAC script: the drive's host goes
// through the proxy it names, another host the script leaves direct does not
// (and nothing falls back to the environment, which names no proxy here).
void print_pac_proxies() {
  const TempDir config;
  // Created inside the death-test child, so the server thread exists only there. The script
  // proxies drive.example.org alone.
  const PacServer pac(
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"drive.example.org\") return \"PROXY 127.0.0.1:3129\";\n"
      "  return \"DIRECT\";\n"
      "}\n");
  write_gnome_settings(config.path(), "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac.url() + "'\n");
  // No https_proxy is set, so the second URL's "" shows the script's DIRECT is not overridden by
  // the environment.
  print_gnome_proxies(config.path(), {"https://drive.example.org/api/v1", "https://other.example.net/"}, std::nullopt);
}

TEST(SystemProxy, FollowsTheDesktopsPacScript) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((print_pac_proxies(), std::exit(0)), ::testing::ExitedWithCode(0),
              "proxy=http://127\\.0\\.0\\.1:3129;\nproxy=;");
}

}  // namespace
}  // namespace korvel::platform
