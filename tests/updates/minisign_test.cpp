// The minisign verifier against keys and signatures made by minisign itself:
// each case is also put to `minisign -V`, which must come to the same
// verdict.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>

#include "app_test_support.h"
#include "release_site.h"
#include "updates/base64.h"
#include "updates/minisign.h"

namespace korvel::updates {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using platform::testing::write_file;
using testing::SignatureForm;
using testing::SigningKey;

// Splits the text at each newline and drops the newlines. A final newline adds no empty entry, and
// a missing one still keeps the last piece; a "\r" before a newline stays in its line. Example:
// "a\n\nb" gives {"a", "", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Puts `end` after every part, the last one too, so joining lines() of newline-ended text gives
// that text back.
std::string joined(const std::vector<std::string>& parts, const std::string& end = "\n") {
  std::string out;
  for (const auto& part : parts) out += part + end;
  return out;
}

// The signature line with its key id taken from another signature line.
std::string with_key_id_of(const std::string& line, const std::string& donor) {
  std::string raw = *decode_base64(line);
  std::string other = *decode_base64(donor);
  // Copies bytes 2 through 9 from the donor into this line. In minisign's layout these are the key
  // id, which follows the two algorithm bytes.
  raw.replace(2, 8, other.substr(2, 8));
  return testing::base64(raw);
}

// Two keys are made once per suite and shared by every test; each test gets its own temp folder
// for the files handed to the signer and to minisign.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = SigningKey::create();
    ASSERT_TRUE(made.ok()) << made.error();
    // Takes the key out of the result's owner; both raw pointers are deleted in TearDownTestSuite.
    key_ = made->release();
    made = SigningKey::create();
    ASSERT_TRUE(made.ok()) << made.error();
    other_ = made->release();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  // The signer works on a file, so the content is written out first. With the fixed default
  // trusted comment, the same content and key give the same signature. A failed signing is
  // recorded and returns an empty string, so later checks fail rather than crash.
  std::string sign(const std::string& content, SignatureForm form, const SigningKey& key = *key_,
                   const std::string& trusted_comment = "timestamp:1765000000") {
    write_file(dir_.path() / "signed", content);
    auto signature = key.sign(dir_.path() / "signed", form, trusted_comment);
    EXPECT_TRUE(signature.ok()) << signature.error();
    return signature.ok() ? *signature : std::string();
  }

  // Our verdict on `content` with `signature`, "" for a good one.
  std::string ours(const std::string& content, const std::string& signature) {
    // Checks only against the suite's main key, so signatures made with the other key must be
    // refused.
    auto key = parse_public_key(key_->public_key_file());
    EXPECT_TRUE(key.ok());
    auto parsed = parse_signature(signature);
    // Parse errors come back as verdicts too, so malformed input and wrong signatures share one
    // comparison.
    if (!parsed.ok()) return parsed.error().text;
    auto verified = verify(*key, *parsed, content);
    return verified.ok() ? "" : verified.error().text;
  }

  // minisign's own verdict.
  bool minisign_accepts(const std::string& content, const std::string& signature) {
    write_file(dir_.path() / "checked", content);
    write_file(dir_.path() / "checked.minisig", signature);
    write_file(dir_.path() / "key.pub", key_->public_key_file());
    // Only the exit status of `minisign -V` counts; -q keeps its output quiet.
    auto run = app::testing::run_process({"/usr/bin/minisign", "-V", "-q", "-p", (dir_.path() / "key.pub").string(),
                                          "-m", (dir_.path() / "checked").string()},
                                         {});
    return run.status == 0;
  }

  static SigningKey* key_;
  static SigningKey* other_;
  TempDir dir_;
};

SigningKey* Minisign::key_ = nullptr;
SigningKey* Minisign::other_ = nullptr;

TEST_F(Minisign, AgreesWithMinisignOnSignaturesItMade) {
  // More than 100000 bytes, with Cyrillic text and 0x7f bytes, so both forms see non-ASCII input
  // of some size.
  const std::string content = "#!/bin/sh\necho новая версия\n" + std::string(100000, '\x7f');
  struct Case {
    const char* name;
    SignatureForm form;
    // Makes the checked content and signature from the good ones.
    std::function<std::pair<std::string, std::string>(std::string content, std::string signature)> change;
    std::string expected;  // "" verifies
  };
  // The other key's signatures are made once, ahead of the cases, which put them in place of the
  // good ones.
  const std::string prehashed_by_other = sign(content, SignatureForm::Prehashed, *other_);
  const std::string legacy_by_other = sign(content, SignatureForm::Legacy, *other_);
  // Ed25519 is deterministic: only another trusted comment gives another
  // global signature.
  const std::string another_comment = sign(content, SignatureForm::Prehashed, *key_, "timestamp:1765000001");
  // Each case starts from a fresh good signature of `content` in its form and applies `change`.
  // The expected text is our error, where "" means accepted, and minisign must accept exactly when
  // it is empty.
  const std::vector<Case> cases = {
      {"prehashed", SignatureForm::Prehashed, [](auto c, auto s) { return std::pair(c, s); }, ""},
      {"legacy", SignatureForm::Legacy, [](auto c, auto s) { return std::pair(c, s); }, ""},
      {"prehashed, file changed", SignatureForm::Prehashed,
       [](auto c, auto s) { return std::pair(c.replace(40, 1, "#"), s); },
       "подпись не подходит к файлу обновления"},
      {"legacy, file changed", SignatureForm::Legacy,
       [](auto c, auto s) { return std::pair(c + "x", s); }, "подпись не подходит к файлу обновления"},
      {"prehashed, another key", SignatureForm::Prehashed,
       [&](auto c, auto) { return std::pair(c, prehashed_by_other); }, "обновление подписано чужим ключом"},
      {"legacy, another key", SignatureForm::Legacy, [&](auto c, auto) { return std::pair(c, legacy_by_other); },
       "обновление подписано чужим ключом"},
      {"another key behind our key id", SignatureForm::Prehashed,
       [&](auto c, auto s) {
         auto forged = lines(prehashed_by_other);
         // Puts our key id into the other key's signature, so the id matches but the signature
         // bytes do not; this is refused as a mismatch, not as a foreign key.
         forged[1] = with_key_id_of(forged[1], lines(s)[1]);
         return std::pair(c, joined(forged));
       },
       "подпись не подходит к файлу обновления"},
      {"form switched from ED to Ed", SignatureForm::Prehashed,
       [](auto c, auto s) {
         auto parts = lines(s);
         std::string raw = *decode_base64(parts[1]);
         // Changes the algorithm bytes from "ED" (prehashed) to "Ed" (legacy), so the prehashed
         // signature is checked against the raw file and must not match.
         raw[1] = 'd';
         parts[1] = testing::base64(raw);
         return std::pair(c, joined(parts));
       },
       "подпись не подходит к файлу обновления"},
      {"trusted comment changed", SignatureForm::Prehashed,
       [](auto c, auto s) {
         auto parts = lines(s);
         // parts[2] is the trusted comment; adding a digit breaks the global signature, which
         // covers it.
         parts[2] += "0";
         return std::pair(c, joined(parts));
       },
       "подпись доверенного комментария не сходится"},
      {"global signature of another signature", SignatureForm::Prehashed,
       [&](auto c, auto s) {
         auto parts = lines(s);
         // Puts in the global signature made for another trusted comment: each part is valid on
         // its own, but they do not belong together.
         parts[3] = lines(another_comment)[3];
         return std::pair(c, joined(parts));
       },
       "подпись доверенного комментария не сходится"},
      {"untrusted comment changed", SignatureForm::Prehashed,
       [](auto c, auto s) {
         auto parts = lines(s);
         // The untrusted comment is not covered by any signature, so replacing it still verifies.
         parts[0] = "untrusted comment: что угодно";
         return std::pair(c, joined(parts));
       },
       ""},
  };
  for (const Case& c : cases) {
    // sign() runs again for every case, so each one starts from an unchanged signature; `change`
    // takes its arguments by value, so `content` stays the same across cases.
    auto [checked, signature] = c.change(content, sign(content, c.form));
    EXPECT_EQ(ours(checked, signature), c.expected) << c.name;
    EXPECT_EQ(minisign_accepts(checked, signature), c.expected.empty()) << c.name;
  }
}

TEST_F(Minisign, EmptyFilesAndWindowsLineEndingsVerify) {
  for (SignatureForm form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    // Empty content must still verify in both forms.
    EXPECT_EQ(ours("", sign("", form)), "");
    const std::string content = "содержимое";
    // Joins the lines again with "\r\n" to make a Windows-style signature file, which must verify
    // just the same.
    EXPECT_EQ(ours(content, joined(lines(sign(content, form)), "\r\n")), "");
  }
}

TEST_F(Minisign, MalformedSignatureFilesAreRefused) {
  const std::string good = sign("x", SignatureForm::Prehashed);
  const auto parts = lines(good);
  // Replaces one line of the good signature file and keeps the rest, final newline included.
  auto changed = [&](size_t index, const std::string& line) {
    auto copy = parts;
    copy[index] = line;
    return joined(copy);
  };
  // A decoded algorithm field with an unknown second byte, so that refusal can be told apart from
  // plain damage.
  std::string unknown_algorithm = *decode_base64(parts[1]);
  unknown_algorithm[1] = 'X';
  const std::pair<std::string, std::string> cases[] = {
      {"", "подпись обновления повреждена"},
      {joined({parts[0], parts[1], parts[2]}), "подпись обновления повреждена"},
      {good + "лишняя строка\n", "подпись обновления повреждена"},
      {changed(0, "comment: x"), "подпись обновления повреждена"},
      {changed(2, "comment: x"), "подпись обновления повреждена"},
      {changed(1, parts[1].substr(4)), "подпись обновления повреждена"},
      {changed(1, parts[1] + "AAAA"), "подпись обновления повреждена"},
      {changed(1, "#" + parts[1].substr(1)), "подпись обновления повреждена"},
      {changed(3, parts[3].substr(0, 84)), "подпись обновления повреждена"},
      {changed(1, testing::base64(unknown_algorithm)), "неизвестный алгоритм подписи обновления"},
  };
  for (const auto& [signature, reason] : cases) {
    auto parsed = parse_signature(signature);
    ASSERT_FALSE(parsed.ok()) << signature;
    EXPECT_EQ(parsed.error().text, reason) << signature;
  }
}

TEST_F(Minisign, PublicKeysAreReadFromTheFileOrItsBase64) {
  const std::string file = key_->public_key_file();
  auto from_file = parse_public_key(file);
  // The setting form is the key's base64 on its own; spaces around it and a trailing newline are
  // accepted.
  auto from_setting = parse_public_key_setting("  " + key_->public_key_setting() + "\n");
  ASSERT_TRUE(from_file.ok());
  ASSERT_TRUE(from_setting.ok());
  EXPECT_EQ(from_file->key, from_setting->key);
  EXPECT_EQ(from_file->key_id, from_setting->key_id);
  // The comment line names the key id as minisign prints it: the bytes read
  // as a little-endian number, in hexadecimal without leading zeros.
  uint64_t key_id = 0;
  // Builds the number from the last byte down, which reads the eight bytes as little-endian.
  // Example: 01 followed by seven zero bytes gives 1, printed as "1".
  for (int i = 7; i >= 0; --i) key_id = key_id << 8 | from_file->key_id[static_cast<size_t>(i)];
  char shown[17] = {};
  // PRIX64 prints uppercase hex without leading zeros; 17 chars hold 16 digits plus the
  // terminator.
  std::snprintf(shown, sizeof shown, "%" PRIX64, key_id);
  EXPECT_NE(file.find(std::string("public key ") + shown + "\n"), std::string::npos) << file;

  const auto parts = lines(file);
  std::string secret_algorithm = *decode_base64(parts[1]);
  // Changes the key's algorithm bytes to "ED", which a public key file must not carry.
  secret_algorithm[1] = 'D';
  for (const std::string& bad :
       {std::string(), parts[1] + "\n", "comment\n" + parts[1] + "\n", parts[0] + "\n" + parts[1].substr(4) + "\n",
        parts[0] + "\n" + testing::base64(secret_algorithm) + "\n", file + "third line\n"}) {
    auto parsed = parse_public_key(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().text, "неверный открытый ключ обновлений");
  }
  // The setting takes only the base64 line: empty text, a whole key file and a cut key are all
  // refused.
  EXPECT_FALSE(parse_public_key_setting("").ok());
  EXPECT_FALSE(parse_public_key_setting(file).ok());
  EXPECT_FALSE(parse_public_key_setting(key_->public_key_setting().substr(4)).ok());
}

}  // namespace
}  // namespace korvel::updates
