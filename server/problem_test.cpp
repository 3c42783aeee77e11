/*
 * Unit tests for the request-body helpers. A table of names checks check_name, then parse_id and
 * the typed member readers are tried on edge inputs such as huge, fractional, null and missing
 * values.
 */
#include "problem.h"

#include <gtest/gtest.h>

namespace korvel::server {
namespace {

TEST(ServerCheckName, RefusesPathTricksAndBrokenText) {
  // Each pair is a name and whether check_name must accept it. Lengths 255 and 256 bracket the
  // byte limit, and the raw byte strings test UTF-8 validation beyond the plain "/" search.
  const std::pair<std::string, bool> cases[] = {
      {"отчёт.docx", true},
      {".hidden", true},
      {"a..b", true},
      {std::string(255, 'x'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {"\xff", false},
      {"\xc0\xaf", false},  // an overlong "/"
      {"\xed\xa0\x80", false},  // a surrogate
      {std::string(256, 'x'), false},
  };
  // The name is printed on failure so the failing case can be identified.
  for (const auto& [name, ok] : cases) EXPECT_EQ(check_name(name).ok(), ok) << name;
}

TEST(ServerParseId, AcceptsOnlyWholeDecimalNumbers) {
  EXPECT_EQ(parse_id("42"), 42);
  EXPECT_EQ(parse_id("-3"), -3);
  EXPECT_EQ(parse_id(""), std::nullopt);
  EXPECT_EQ(parse_id("4x"), std::nullopt);
  // Twenty digits exceed int64, so from_chars reports out of range.
  EXPECT_EQ(parse_id("99999999999999999999"), std::nullopt);
}

TEST(ServerMembers, ReadTheProtocolTypesStrictly) {
  // "big" is 2^64-1, parsed as unsigned, which get_integer must refuse.
  Json body = Json::parse(R"({"n": 5, "big": 18446744073709551615, "f": 1.5, "s": "x", "nul": null, "b": true})");
  EXPECT_EQ(*get_integer(body, "n"), 5);
  EXPECT_FALSE(get_integer(body, "big").ok());
  EXPECT_FALSE(get_integer(body, "f").ok());
  EXPECT_FALSE(get_integer(body, "s").ok());
  EXPECT_EQ(*get_optional_integer(body, "nul"), std::nullopt);
  EXPECT_EQ(*get_optional_integer(body, "missing"), std::nullopt);
  EXPECT_FALSE(get_string(body, "n").ok());
  EXPECT_EQ(*get_flag(body, "missing"), false);
  EXPECT_FALSE(get_flag(body, "n").ok());
  EXPECT_FALSE(parse_object("[1]").ok());
  EXPECT_FALSE(parse_object("{").ok());
  // Malformed JSON must come back as a 400 refusal, not as an exception.
  EXPECT_EQ(parse_object("{").error().status, 400);
}

}  // namespace
}  // namespace korvel::server
