#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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
    ScopedEnv http("http_proxy", "http://127.0.0.1:3128");
    EXPECT_EQ(system_proxy_for("http://127.0.0.1:8080/api/v1"), "http://127.0.0.1:3128");
  }
  ScopedEnv http("http_proxy", std::nullopt), https("https_proxy", std::nullopt), upper("HTTPS_PROXY", std::nullopt);
  EXPECT_EQ(system_proxy_for("http://127.0.0.1:8080/api/v1"), "");
}

// Prints the desktop's proxy for a drive under GNOME's settings kept in
// `config`, with another proxy in the environment.
void print_gnome_proxy(const std::filesystem::path& config) {
  ScopedEnv home("XDG_CONFIG_HOME", config.string()), backend("GSETTINGS_BACKEND", "keyfile");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME"), env_proxy("https_proxy", "http://127.0.0.1:9");
  ScopedEnv no("no_proxy", std::nullopt), no_upper("NO_PROXY", std::nullopt);
  std::fprintf(stderr, "proxy=%s;\n", system_proxy_for("https://drive.example.org/api/v1").c_str());
}

// GNOME's own proxy settings, as GIO's resolver reads them (a keyfile stands
// in for the desktop's settings database), win over the environment. GIO
// picks its resolver once per process, so the lookup runs in a fresh one.
TEST(SystemProxy, FollowsGnomesProxySettings) {
  TempDir config;
  std::filesystem::create_directories(config.path() / "glib-2.0" / "settings");
  testing::write_file(config.path() / "glib-2.0" / "settings" / "keyfile",
                      "[system/proxy]\nmode='manual'\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=3128\n");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((print_gnome_proxy(config.path()), std::exit(0)), ::testing::ExitedWithCode(0),
              "proxy=http://127\\.0\\.0\\.1:3128;");
}

}  // namespace
}  // namespace korvel::platform
