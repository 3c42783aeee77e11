#include "common/text.h"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"Отчёт.docx", "Отчёт.docx"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xD0", "\xEF\xBF\xBD"},  // a sequence cut short at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong slash is two bad bytes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
}

// Names on disk that are not strict UTF-8 are skipped by the scan, and typed
// text must pass the same test.
TEST(Text, AcceptsOnlyStrictUtf8) {
  EXPECT_TRUE(is_valid_utf8("Отчёт — 2024 ✓ 😀"));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xe0\x80\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // an overlong slash
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xd0"));              // cut short
}

TEST(Text, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  user@example.com\t\n", "user@example.com"},
      {"\xC2\xA0Имя\xE3\x80\x80", "Имя"},  // no-break space, ideographic space
      {"два  слова", "два  слова"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // a zero-width space is not white space
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, FirstCharsCountsCodePointsNotBytes) {
  EXPECT_EQ(first_chars("Привет", 3), "При");
  EXPECT_EQ(first_chars("Привет", 100), "Привет");
  EXPECT_EQ(first_chars("a😀b", 2), "a😀");
  EXPECT_EQ(first_chars("abc", 0), "");
}

TEST(Text, SameNameKeyJoinsWhatACaseBlindFileSystemTakesForOneName) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Папка/Отчёт.TXT", "папка/отчёт.txt", true},
      {"e\xCC\x81.txt", "\xC3\xA9.txt", true},  // "é" decomposed and composed
      {"Straße", "STRASSE", true},
      {"a/b.txt", "a/c.txt", false},
      {"a.txt", "a.txt ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_name_key(c.a) == same_name_key(c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace korvel::text
