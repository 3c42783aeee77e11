#include "common/sha256_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Text goes in as hex and comes out as the same lowercase hex; upper case
// reads as the same digest.
TEST(Sha256DigestTest, HexReadsBackAsTheSameLowercaseText) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {kEmpty, kEmpty},
      {std::string(64, '0'), std::string(64, '0')},
      {std::string(64, 'f'), std::string(64, 'f')},
      {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", kEmpty},
      {"0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789",
       "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789"},
  };
  for (const auto& c : cases) {
    const auto digest = Sha256Digest::from_hex(c.in);
    ASSERT_TRUE(digest) << c.in;
    EXPECT_EQ(digest->hex(), c.out);
    EXPECT_TRUE(*digest == c.in);
    EXPECT_EQ(Sha256Digest::from_hex(digest->hex()), digest);
  }
}

// Anything but 64 hex digits is no digest, and matches none.
TEST(Sha256DigestTest, TextThatIsNotSixtyFourHexDigitsIsRefused) {
  const std::string refused[] = {
      "",
      "ab",
      kEmpty.substr(1),
      kEmpty + "0",
      kEmpty.substr(0, 63) + "g",
      " " + kEmpty.substr(1),
      kEmpty.substr(0, 63) + '\0',
      "x" + kEmpty.substr(1),
      std::string(32, '\xff') + std::string(32, '0'),
  };
  const auto empty = *Sha256Digest::from_hex(kEmpty);
  for (const std::string& text : refused) {
    EXPECT_FALSE(Sha256Digest::from_hex(text)) << text;
    EXPECT_FALSE(empty == text) << text;
  }
  EXPECT_EQ(digest_of_hex(std::optional<std::string>("ab")), std::nullopt);
  EXPECT_EQ(digest_of_hex(std::nullopt), std::nullopt);
}

// Two digests are equal exactly when their bytes are, and the optional
// helpers carry none through.
TEST(Sha256DigestTest, DigestsCompareByTheirBytes) {
  const auto a = Sha256Digest::from_hex(kEmpty);
  const auto b = Sha256Digest::from_hex(std::string(63, '0') + "1");
  EXPECT_NE(a, b);
  EXPECT_FALSE(*a == b->hex());
  EXPECT_EQ(hex_of(b), std::string(63, '0') + "1");
  EXPECT_EQ(hex_of(std::nullopt), std::nullopt);
  EXPECT_EQ(sizeof(Sha256Digest), 32u);
}

}  // namespace
}  // namespace korvel
