/*
 * Checks version precedence in both directions over pairs from the semantic versioning list. It
 * also checks that build metadata never changes the order, and that malformed texts are refused
 * while a full valid one parses into its fields.
 */
#include "updates/version.h"

#include <gtest/gtest.h>

namespace korvel::updates {
namespace {

int order(const char* a, const char* b) {
  auto left = parse_version(a);
  auto right = parse_version(b);
  EXPECT_TRUE(left && right) << a << " or " << b << " does not parse";
  // Returning 2 skips the comparison; the EXPECT_TRUE above has already failed the test.
  if (!left || !right) return 2;
  return compare_versions(*left, *right);
}

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // The precedence list of the semantic versioning rules, plus numeric
  // fields compared as numbers rather than text.
  const Case cases[] = {
      {"0.4.1", "0.4.2"},
      {"0.4.9", "0.4.10"},
      {"0.9.0", "0.10.0"},
      {"0.4.1", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.4.2-rc.1", "0.4.2"},
      {"0.4.1", "0.4.2-rc.1"},
      {"1.0.0-A", "1.0.0-a"},
      {"18446744073709551614.0.0", "18446744073709551615.0.0"},
  };
  // Each pair is tested both ways, so an order that holds in only one direction still fails.
  for (const Case& c : cases) {
    EXPECT_LT(order(c.lower, c.higher), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(order(c.higher, c.lower), 0) << c.higher << " > " << c.lower;
  }
}

TEST(Version, BuildMetadataDoesNotCount) {
  EXPECT_EQ(order("0.4.1", "0.4.1"), 0);
  EXPECT_EQ(order("0.4.1+build.7", "0.4.1"), 0);
  EXPECT_EQ(order("1.0.0-rc.1+x", "1.0.0-rc.1+y"), 0);
}

TEST(Version, MalformedTextsAreRefused) {
  // Covers missing or extra fields, leading zeros, empty identifiers, non-ASCII and white space, a
  // value one past the uint64_t maximum and a character outside [0-9A-Za-z-].
  for (const char* text : {"", "0.4", "0.4.1.2", "v0.4.2", "00.4.1", "0.04.1", "0.4.01", "0.4.1-", "0.4.1-rc..1",
                           "0.4.1-01", "0.4.1+", "0.4.1+a..b", "0.4.1-ä", " 0.4.1", "0.4.1 ", "0.-4.1", "+.4.1",
                           "18446744073709551616.0.0", "1.2.3-rc.1_2"}) {
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
  }
  // The hyphen in "x-y" stays inside one identifier, and the metadata after '+' is dropped.
  auto read = parse_version("1.22.333-rc.1.x-y+sha.5114f85");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->major, 1u);
  EXPECT_EQ(read->minor, 22u);
  EXPECT_EQ(read->patch, 333u);
  EXPECT_EQ(read->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
}

}  // namespace
}  // namespace korvel::updates
