// The primitives against published vectors, and the strict codecs case by
// case.
#include <gtest/gtest.h>

#include "vault/test_vault.h"
#include "vault/vault.h"

namespace korvel::vault {
namespace {

using testing::from_hex;
using testing::text_bytes;
using testing::to_hex;

TEST(Gcm, MatchesThePublishedVectorsAndRefusesAnyChange) {
  // AES-256-GCM with an all-zero key and nonce: the published vectors for an
  // empty message and for one zero block.
  const Key zero;
  const Bytes nonce(12, 0);
  // The sealed empty message is just the 16-byte tag.
  EXPECT_EQ(to_hex(seal(zero, nonce, {})), "530f8afbc74536b9a963b4f1c4cb738b");
  const Bytes block(16, 0);
  const Bytes sealed = seal(zero, nonce, block);
  EXPECT_EQ(to_hex(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(unseal(zero, nonce, sealed), block);

  const uint8_t flag = 1;
  EXPECT_FALSE(unseal(zero, nonce, sealed, {&flag, 1})) << "other associated data";
  EXPECT_FALSE(unseal(zero, Bytes(11, 0), sealed)) << "short nonce";
  EXPECT_FALSE(unseal(zero, nonce, Bytes(15, 0))) << "shorter than a tag";
  // One bit is flipped in each byte, covering both ciphertext and tag; every change must fail.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes flipped = sealed;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(unseal(zero, nonce, flipped)) << "bit flipped at " << i;
  }
}

TEST(Pbkdf2, MatchesThePublishedVectorForOneBlock) {
  // RFC 7914 section 11: P="passwd", S="salt", c=1; the first 32 bytes.
  Key key = pbkdf2_sha256(text_bytes("passwd"), text_bytes("salt"), 1);
  EXPECT_EQ(to_hex(key.bytes()), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
}

TEST(Key, CopiesAreEqualAndRandomKeysDiffer) {
  Key a = Key::random();
  Key b = a;
  EXPECT_TRUE(a == b);
  b = Key::random();
  EXPECT_FALSE(a == b);
}

TEST(UnwrapKey, NeedsDecodableTextsAVerifiedTagAnd32Bytes) {
  Key outer = Key::random();
  Key inner = Key::random();
  Bytes iv = random_bytes(12);
  std::string wrapped = encode_base64(seal(outer, iv, inner.bytes()));
  auto opened = unwrap_key(outer, encode_base64(iv), wrapped);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == inner);

  EXPECT_FALSE(unwrap_key(Key::random(), encode_base64(iv), wrapped));
  // The extra '=' makes the nonce text non-canonical, so decoding refuses it.
  EXPECT_FALSE(unwrap_key(outer, encode_base64(iv) + "=", wrapped));
  EXPECT_FALSE(unwrap_key(outer, encode_base64(random_bytes(16)), wrapped));
  // This is a correctly sealed 31-byte value: the tag verifies, and only the length rule refuses
  // it.
  EXPECT_FALSE(unwrap_key(outer, encode_base64(iv), encode_base64(seal(outer, iv, random_bytes(31)))));
}

struct CodecCase {
  const char* text;
  const char* hex;  // nullptr: refused
};

TEST(Base64, DecodesOnlyTheCanonicalStandardForm) {
  const CodecCase cases[] = {
      {"", ""},           {"Zg==", "66"},      {"Zm8=", "666f"},   {"Zm9v", "666f6f"},
      {"+/+/", "fbffbf"},
      {"Zh==", nullptr},  // unused bits set
      {"Zm9=", nullptr},  // unused bits set
      {"Zg=", nullptr},   {"Zg", nullptr},     {"Zm8", nullptr},   {"Z===", nullptr},
      {"====", nullptr},  {"Zg==Zg==", nullptr}, {"Zm 9v", nullptr}, {"Zm9v\n", nullptr},
      {"-_-_", nullptr},  {"Zm=v", nullptr},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64(c.text);
    if (c.hex == nullptr) {
      EXPECT_FALSE(decoded) << c.text;
    } else {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(to_hex(*decoded), c.hex) << c.text;
      // Re-encoding must give back the same text, which shows the decoder accepted only the
      // canonical form.
      EXPECT_EQ(encode_base64(*decoded), c.text);
    }
  }
}

TEST(Base64Url, DecodesOnlyTheCanonicalUnpaddedForm) {
  const CodecCase cases[] = {
      {"", ""},          {"Zg", "66"},       {"Zm8", "666f"},   {"Zm9v", "666f6f"}, {"-_-_", "fbffbf"},
      {"Zh", nullptr},   {"Zm9", nullptr},   {"Z", nullptr},    {"Zm9vZ", nullptr}, {"Zg==", nullptr},
      {"+/+/", nullptr}, {"Zm 9", nullptr},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64url(c.text);
    if (c.hex == nullptr) {
      EXPECT_FALSE(decoded) << c.text;
    } else {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(to_hex(*decoded), c.hex) << c.text;
      EXPECT_EQ(encode_base64url(*decoded), c.text);
    }
  }
}

TEST(RecoveryBase32, IgnoresCaseSeparatorsAndOtherCharacters) {
  const Bytes key = random_bytes(32);
  const std::string bare = testing::base32(key);
  // 32 bytes are 256 bits, which need ⌈256 / 5⌉ = 52 characters.
  ASSERT_EQ(bare.size(), 52u);
  std::string lower;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    if (i > 0 && i % 4 == 0) lower += i % 8 == 0 ? " " : "-";
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(bare[i])));
  }
  // Characters outside the alphabet, here white space, Cyrillic letters and the number sign, are
  // skipped rather than refused.
  const std::string variants[] = {bare, lower, lower + "====", " " + bare + "\t", "ж" + bare + "№"};
  for (const auto& v : variants) EXPECT_EQ(decode_recovery_base32(v), key) << v;
  // 51 characters are 255 bits, so 31 whole bytes. 53 characters give 33 bytes. The length is not
  // enforced by the decoder.
  EXPECT_EQ(decode_recovery_base32(bare.substr(0, 51)).size(), 31u);
  EXPECT_EQ(decode_recovery_base32(bare + "A").size(), 33u);
  // RFC 4648 test vector: "MZXW6YTBOI" is "foobar".
  EXPECT_EQ(decode_recovery_base32("mzxw6ytboi======"), Bytes({'f', 'o', 'o', 'b', 'a', 'r'}));
}

TEST(Unicode, NormalisesAndMapsCaseByTheFullTables) {
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");                      // e + combining acute → é
  EXPECT_EQ(nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");  // Hangul jamo → 가
  EXPECT_EQ(upper_case("straße"), "STRASSE");
  EXPECT_EQ(upper_case("ёжик"), "ЁЖИК");
  EXPECT_EQ(lower_case("ОТЧЁТ"), "отчёт");
  EXPECT_EQ(lower_case("İ"), "i\xCC\x87");
}

}  // namespace
}  // namespace korvel::vault
