// The pure rules of the handlers: the sign-in body, the web address and the
// folder offered for sync.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app_test_support.h"

namespace korvel::app {
namespace {

using testing::ScopedEnv;

// Concatenates piece the given number of times; used to build names longer than the device-name
// cut.
std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// White space around the email is trimmed, including tab, newline and the no-break space U+00A0.
// The password keeps its spaces as typed, and platform is "linux".
TEST(LoginRequest, TrimsTheEmailAndKeepsThePasswordAsTyped) {
  auto request = make_login_request(" \t anna@example.ru\u00a0\n", "  secret ", std::nullopt, "host");
  EXPECT_EQ(request.email, "anna@example.ru");
  EXPECT_EQ(request.password, "  secret ");
  EXPECT_EQ(request.platform, "linux");
}

// No code, an empty code, ASCII blanks and the em space U+2003 all send no code. A code with real
// characters is sent untrimmed, inner and outer spaces included.
TEST(LoginRequest, SendsTheCodeOnlyWhenItHoldsMoreThanWhiteSpace) {
  struct Case {
    std::optional<std::string> typed;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"\u2003", std::nullopt},
      {" 123 456 ", " 123 456 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_login_request("a@b", "p", c.typed, "host").totp, c.sent) << c.typed.value_or("<null>");
  }
}

// The cut counts characters, not bytes: 120 letters Ж (240 bytes) become 100 Ж. Shorter and empty
// names pass through unchanged.
TEST(LoginRequest, CutsTheDeviceNameToOneHundredCharacters) {
  const std::string cyrillic_120 = repeat("Ж", 120);  // 240 bytes
  EXPECT_EQ(make_login_request("a@b", "p", std::nullopt, cyrillic_120).name, repeat("Ж", 100));
  EXPECT_EQ(make_login_request("a@b", "p", std::nullopt, "ноутбук").name, "ноутбук");
  EXPECT_EQ(make_login_request("a@b", "p", std::nullopt, "").name, "");
}

TEST(LoginRequest, ReplacesInvalidBytesOfTheHostName) {
  // Each invalid byte becomes one U+FFFD, while the valid bytes around it are kept.
  EXPECT_EQ(make_login_request("a@b", "p", std::nullopt, "pc\xff\xfe-1").name, "pc\uFFFD\uFFFD-1");
  // The replacement characters count as characters of the cut.
  std::string name = make_login_request("a@b", "p", std::nullopt, std::string(150, '\xff')).name;
  // 150 invalid bytes become 150 replacement characters, which the cut then shortens to 100.
  EXPECT_EQ(name, repeat("\uFFFD", 100));
}

// Leading slashes of the page collapse into the single joining slash, so "///files/12" gives
// /files/12. A null or empty page gives the server root with a trailing slash.
TEST(WebAddress, JoinsTheServerAndThePageWithOneSlash) {
  struct Case {
    std::optional<std::string> page;
    std::string address;
  };
  const Case cases[] = {
      {std::nullopt, "https://drive.example/"},
      {"", "https://drive.example/"},
      {"/vault", "https://drive.example/vault"},
      {"///files/12", "https://drive.example/files/12"},
      {"login", "https://drive.example/login"},
  };
  for (const auto& c : cases) EXPECT_EQ(web_address("https://drive.example", c.page), c.address);
}

TEST(DefaultFolder, IsKorvelInTheHomeFolder) {
  {
    // With HOME set, the folder is HOME/Korvel. With HOME unset, it falls back to the relative
    // ./Korvel.
    ScopedEnv home("HOME", "/home/анна");
    EXPECT_EQ(default_folder_text(), "/home/анна/Korvel");
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(default_folder_text(), "./Korvel");
  }
}

}  // namespace
}  // namespace korvel::app
