/*
 * Unit tests for the crypto helpers. They check TOTP against fixed time and code pairs with a
 * 20-byte ASCII secret, the one-step drift window and spaced input. They also cover base32 round
 * trips with padding, lower case and a bad character; SHA-256 whole and in pieces; salted password
 * hashes and their rejections; and the shape of random tokens and digit codes.
 */
#include "crypto.h"

#include <gtest/gtest.h>

namespace korvel::server {
namespace {

TEST(ServerTotp, MatchesTheRfc6238Vectors) {
  const std::string secret = "12345678901234567890";
  struct Case {
    int64_t time;
    const char* code;
  } cases[] = {{59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}};
  // The streamed time names the failing case.
  for (const auto& c : cases) EXPECT_EQ(totp_code(secret, c.time), c.code) << c.time;
}

TEST(ServerTotp, AcceptsOneStepOfDriftEachWayAndNoMore) {
  const std::string secret = "12345678901234567890";
  const int64_t now = 1111111111;
  EXPECT_TRUE(totp_verify(secret, totp_code(secret, now), now));
  EXPECT_TRUE(totp_verify(secret, totp_code(secret, now - 30), now));
  EXPECT_TRUE(totp_verify(secret, totp_code(secret, now + 30), now));
  // Two steps away in either direction must fail, which bounds the window at one step each way.
  EXPECT_FALSE(totp_verify(secret, totp_code(secret, now - 60), now));
  EXPECT_FALSE(totp_verify(secret, totp_code(secret, now + 60), now));
  EXPECT_FALSE(totp_verify(secret, "", now));
  std::string code = totp_code(secret, now);
  EXPECT_TRUE(totp_verify(secret, code.substr(0, 3) + " " + code.substr(3), now));
}

TEST(ServerBase32, EncodesTheRfc4648VectorsAndDecodesThemBack) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},           {"f", "MY"},         {"fo", "MZXQ"},
                                                       {"foo", "MZXW6"},   {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
                                                       {"foobar", "MZXW6YTBOI"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base32_encode(plain), encoded);
    EXPECT_EQ(base32_decode(encoded), plain);
  }
  // Lower case and trailing padding decode to the same bytes.
  EXPECT_EQ(base32_decode("mzxw6ytboi======"), "foobar");
  // '1' lies outside the alphabet, so decoding gives nullopt instead of partial bytes.
  EXPECT_EQ(base32_decode("MZ1W"), std::nullopt);
}

TEST(ServerSha256, HashesWholeAndInPieces) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::unique_ptr<Sha256> pieces = start_sha256();
  pieces->update("a", 1);
  pieces->update("bc", 2);
  EXPECT_EQ(pieces->hex(), sha256_hex("abc"));
}

TEST(ServerPassword, VerifiesOnlyTheSamePasswordAndSaltsEachHash) {
  PasswordHash first = hash_password("секрет", 1000);
  PasswordHash second = hash_password("секрет", 1000);
  // The same password hashed twice differs through its random salt.
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.hash, second.hash);
  EXPECT_TRUE(verify_password("секрет", first));
  EXPECT_FALSE(verify_password("Секрет", first));
  // A stored hash with zero iterations is refused even with its right password.
  EXPECT_FALSE(verify_password("секрет", PasswordHash{first.salt, first.hash, 0}));
}

TEST(ServerRandom, TokensAreLongAndDistinctAndDigitsAreDigits) {
  EXPECT_EQ(random_hex(32).size(), 64u);
  // Two 32-byte tokens from separate draws must differ.
  EXPECT_NE(random_hex(32), random_hex(32));
  std::string digits = random_digits(6);
  EXPECT_EQ(digits.size(), 6u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace korvel::server
