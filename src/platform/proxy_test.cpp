#include "platform/proxy.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

using testing::ScopedEnv;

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

}  // namespace
}  // namespace korvel::platform
