// Stored names, the size relations, the file format's round trip and its
// header checks, and unlocking with the phrase or the recovery key.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vault/test_vault.h"
#include "vault/vault.h"

namespace korvel::vault {
namespace {

using testing::encrypt_bytes;
using testing::make_vault;

// The cases show the order of the rules: blank, then a slash or backslash, then length. That order
// is why 161 slashes give the invalid-name error and not the too-long one.
TEST(CheckName, FollowsTheRulesInOrder) {
  const std::string longest(160, 'a');
  // "ж" is two bytes in UTF-8, so this is one byte over the 160 that `longest` shows is accepted.
  const std::string too_long = std::string(159, 'a') + "ж";  // 161 bytes
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Отчёт", ""},
      {"  Отчёт  ", ""},
      {longest, ""},
      {"", "Недопустимое имя"},
      {" \t ", "Недопустимое имя"},
      {"\u3000", "Недопустимое имя"},  // ideographic space
      {"a/b", "Недопустимое имя"},
      {"a\\b", "Недопустимое имя"},
      {too_long, "Имя «" + too_long + "» слишком длинное для «Сейфа»"},
      {std::string(161, '/'), "Недопустимое имя"},
  };
  for (const auto& c : cases) {
    auto checked = check_name(c.name);
    // An accepted name maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(checked.ok() ? std::string() : checked.error().text, c.error) << c.name;
  }
}

// 160 name bytes + 12 nonce + 16 tag = 188 bytes, and ⌈188 × 4 / 3⌉ = 251 unpadded base64url
// characters.
TEST(StoredNames, RoundTripWithFreshNoncesAndTheDocumentedLength) {
  const Key master = Key::random();
  const std::string longest(160, 'x');
  const std::string a = encrypt_name(master, longest);
  EXPECT_EQ(a.size(), 251u);
  // Each call draws a new nonce, so sealing the same name twice gives different texts.
  EXPECT_NE(a, encrypt_name(master, longest));
  EXPECT_EQ(decrypt_name(master, a), longest);
  EXPECT_EQ(encrypt_name(master, "").size(), 38u);  // ⌈4 × 28 / 3⌉
  EXPECT_EQ(decrypt_name(master, encrypt_name(master, "")), "");
  EXPECT_EQ(decrypt_name(master, encrypt_name(master, "Отчёт 2024.pdf")), "Отчёт 2024.pdf");
}

TEST(StoredNames, RefuseWhatIsNotASealedUtf8NameUnderThisKey) {
  const Key master = Key::random();
  const std::string stored = encrypt_name(master, "фото.jpg");
  // Trailing '=' is stripped before decoding, so padded text still opens.
  EXPECT_EQ(decrypt_name(master, stored + "=="), "фото.jpg") << "padding is allowed";
  EXPECT_FALSE(decrypt_name(Key::random(), stored));
  // 36 characters decode to 27 bytes, one short of a nonce plus a tag.
  EXPECT_FALSE(decrypt_name(master, stored.substr(0, 36)));

  // The same bytes in the standard alphabet, from a stored name that has a
  // character where the two alphabets differ: only the alphabet refuses it.
  std::string url = stored;
  while (url.find_first_of("-_") == std::string::npos) url = encrypt_name(master, "фото.jpg");
  // Only '-' and '_' differ between the alphabets, so this is the same bytes written with '+' and
  // '/'.
  std::string standard = url;
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  EXPECT_EQ(decrypt_name(master, url), "фото.jpg");
  EXPECT_FALSE(decrypt_name(master, standard)) << standard;

  // A sealed text that is not UTF-8.
  Bytes nonce = random_bytes(12);
  // A lead byte followed by a non-continuation byte, which is not valid UTF-8.
  const uint8_t bad[] = {0xC3, 0x28};
  Bytes sealed = seal(master, nonce, bad);
  // This builds the stored layout, nonce then ciphertext and tag, so the tag verifies and only the
  // UTF-8 check can refuse it.
  nonce.insert(nonce.end(), sealed.begin(), sealed.end());
  EXPECT_FALSE(decrypt_name(master, encode_base64url(nonce)));
}

TEST(Sizes, FollowTheChunkLayout) {
  const struct {
    uint64_t plain;
    uint64_t stored;
  } pairs[] = {{0, 88}, {1, 89}, {1048575, 1048663}, {1048576, 1048664}, {1048577, 1048681}, {2097153, 2097273}};
  for (const auto& p : pairs) {
    EXPECT_EQ(stored_size(p.plain), p.stored) << p.plain;
    EXPECT_EQ(plain_size(static_cast<int64_t>(p.stored)), p.plain) << p.stored;
  }
  // Sizes up to 88 leave a body of at most one tag, so they read as 0 plaintext bytes, as do
  // negative sizes.
  for (int64_t shown_as_empty : {-5, 0, 1, 72, 73, 87, 88}) EXPECT_EQ(plain_size(shown_as_empty), 0u) << shown_as_empty;
}

TEST(FileFormat, RoundTripsAnySizeFedInAnyPieces) {
  const Key master = Key::random();
  // A fixed seed makes the plaintext the same on every run.
  std::mt19937 random(7);
  // The sizes cover an empty file, one byte, both sides of one chunk, and three chunks with a
  // short last one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPlainChunkBytes - 1, kPlainChunkBytes, kPlainChunkBytes + 1,
                           2 * kPlainChunkBytes + 5}) {
    Bytes plain(size);
    for (auto& b : plain) b = static_cast<uint8_t>(random());
    const Bytes stored = encrypt_bytes(master, plain);
    ASSERT_EQ(stored.size(), stored_size(size));
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 4), "KRV1");

    // 0: the header, then one stored chunk at a time, as a download hands
    // them over; whole chunks are opened where they lie, pieces copied
    // together first.
    for (std::size_t piece : {std::size_t{1} << 13, std::size_t{7}, stored.size(), std::size_t{0}}) {
      if (piece == 7 && size > 1) continue;  // byte-sized pieces only for tiny files
      FileDecryptor reader(master, static_cast<int64_t>(stored.size()));
      Bytes got;
      auto sink = [&](std::span<const uint8_t> bytes) -> Result<void> {
        got.insert(got.end(), bytes.begin(), bytes.end());
        return {};
      };
      for (std::size_t at = 0; at < stored.size();) {
        // Piece 0 feeds the 72-byte header and then one stored chunk per call. The other sizes mix
        // copied partial chunks with whole chunks opened in place.
        const std::size_t next = piece > 0 ? piece : at == 0 ? kHeaderBytes : kStoredChunkBytes;
        const std::size_t take = std::min(next, stored.size() - at);
        ASSERT_TRUE(reader.feed({stored.data() + at, take}, sink).ok());
        at += take;
      }
      // finish is still needed after the last byte, because feed alone never reports a stream that
      // ended early.
      ASSERT_TRUE(reader.finish("", sink).ok());
      EXPECT_TRUE(reader.complete());
      EXPECT_EQ(got, plain) << size << " in pieces of " << piece;
    }
  }
}

TEST(FileFormat, AReadFailureOrAWriteFailureStopsTheWriter) {
  const Key master = Key::random();
  auto failing_read = [](std::span<uint8_t>) -> Result<void> { return TextError{"Input/output error"}; };
  auto discard = [](std::span<const uint8_t>) -> Result<void> { return {}; };
  auto read = encrypt_file(master, 10, failing_read, discard);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, EncryptError::Kind::Read);
  EXPECT_EQ(read.error().text, "Input/output error");

  auto zeros = [](std::span<uint8_t> into) -> Result<void> {
    std::fill(into.begin(), into.end(), 0);
    return {};
  };
  auto full_disk = [](std::span<const uint8_t>) -> Result<void> { return TextError{"No space left on device"}; };
  // full_disk already refuses the header, so the error has kind Write before any read happens.
  auto write = encrypt_file(master, 10, zeros, full_disk);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().kind, EncryptError::Kind::Write);
}

TEST(Unlock, ThePhraseIsNormalisedButNeitherTrimmedNorFolded) {
  // The two é forms differ in bytes but normalise to the same text.
  const auto made = make_vault("Пароль e\xCC\x81t\xC3\xA9");  // decomposed é first, precomposed second
  const struct {
    std::string phrase;
    bool opens;
  } cases[] = {
      {"Пароль e\xCC\x81t\xC3\xA9", true},
      {"Пароль \xC3\xA9te\xCC\x81", true},
      {"Пароль \xC3\xA9t\xC3\xA9 ", false},
      {"пароль \xC3\xA9t\xC3\xA9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto opened = open_with_phrase(made.keys, c.phrase);
    ASSERT_EQ(opened.ok(), c.opens) << c.phrase;
    if (opened) EXPECT_TRUE(*opened == made.master);
    else EXPECT_EQ(opened.error().text, "Фраза не подходит");
  }
}

TEST(Unlock, BrokenKeyMaterialNeverOpens) {
  const auto made = make_vault("фраза");
  auto with = [&](auto change) {
    api::VaultKeys keys = made.keys;
    change(keys);
    return keys;
  };
  const api::VaultKeys broken[] = {
      with([](api::VaultKeys& k) { k.iterations = 0; }),
      with([](api::VaultKeys& k) { k.iterations += 1; }),
      with([](api::VaultKeys& k) { k.salt += "A"; }),
      with([](api::VaultKeys& k) { k.iv = encode_base64(random_bytes(16)); }),
      with([](api::VaultKeys& k) { k.wrapped = k.recovery_wrapped; }),
  };
  for (const auto& keys : broken) {
    auto opened = open_with_phrase(keys, "фраза");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, "Фраза не подходит");
  }
}

TEST(Unlock, TheRecoveryKeyOpensInAnyTypedFormAndOnlyWith32Bytes) {
  const auto made = make_vault("фраза");
  std::string typed;
  for (std::size_t i = 0; i < made.recovery.size(); ++i) {
    // Separators go before every fourth character, alternating '-' (i = 4, 12, …) and ' ' (i = 8,
    // 16, …), and the text is lower-cased.
    if (i > 0 && i % 4 == 0) typed += (i / 4) % 2 ? '-' : ' ';
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(made.recovery[i])));
  }
  for (const std::string& text : {made.recovery, typed + "====", typed}) {
    auto opened = open_with_recovery(made.keys, text);
    ASSERT_TRUE(opened.ok()) << text;
    EXPECT_TRUE(*opened == made.master);
  }
  api::VaultKeys other_iv = made.keys;
  other_iv.recovery_iv = made.keys.iv;
  // Dropping a character leaves 31 bytes and adding one gives 33, so both fail the 32-byte rule.
  // other_iv fails the tag check instead.
  for (auto [keys, text] : {std::pair{made.keys, made.recovery.substr(1)}, std::pair{made.keys, made.recovery + "A"},
                            std::pair{other_iv, made.recovery}}) {
    auto opened = open_with_recovery(keys, text);
    ASSERT_FALSE(opened.ok()) << text;
    EXPECT_EQ(opened.error().text, "Ключ восстановления не подходит");
  }
}

}  // namespace
}  // namespace korvel::vault
