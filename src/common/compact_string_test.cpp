#include "common/compact_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvel {
namespace {

// Texts on both sides of the 15 bytes held inside, with bytes above 0x7f and
// a NUL in the middle.
const std::vector<std::string> kTexts = {
    "",
    "a",
    "d12/f3.txt",
    std::string(14, 'x'),
    std::string(15, 'y'),
    std::string(16, 'z'),
    "Фото/2024/лето/море.jpg",
    std::string("a\0b", 3),
    "\xff",
    std::string(15, '\xff'),
    "a/b",
    "a-b",
    "a.b",
    "ab",
    std::string(300, 'q') + "/конец",
};

// Every text reads back byte for byte, NUL-terminated, through a copy, a
// move, a copy assignment over a text of the other form, and a move
// assignment, and the source of a move is left empty.
TEST(CompactStringTest, HoldsEveryTextByteForByteThroughCopiesAndMoves) {
  for (const std::string& text : kTexts) {
    for (const std::string& other : kTexts) {
      SCOPED_TRACE(testing::PrintToString(text) + " over " + testing::PrintToString(other));
      const CompactString held(text);
      EXPECT_EQ(held.size(), text.size());
      EXPECT_EQ(held.view(), text);
      EXPECT_EQ(held.str(), text);
      EXPECT_EQ(held.c_str()[text.size()], '\0');
      EXPECT_EQ(held.empty(), text.empty());

      CompactString copy(held);
      EXPECT_EQ(copy.view(), text);
      CompactString assigned(other);
      assigned = held;
      EXPECT_EQ(assigned.view(), text);
      CompactString moved(std::move(copy));
      EXPECT_EQ(moved.view(), text);
      EXPECT_TRUE(copy.empty());  // NOLINT: the moved-from state is part of the contract
      CompactString move_assigned(other);
      move_assigned = std::move(moved);
      EXPECT_EQ(move_assigned.view(), text);
      EXPECT_TRUE(moved.empty());  // NOLINT
      EXPECT_EQ(std::hash<CompactString>()(move_assigned), std::hash<std::string_view>()(text));
    }
  }
  static_assert(sizeof(CompactString) == 16);
}

// A copy of a text too long to live inside shares its block: it reads the
// same bytes at the same address, outlives the string it was copied from,
// and an assignment over one copy leaves the others as they were. Texts
// held inside share nothing.
TEST(CompactStringTest, CopiesOfALongTextShareOneBlock) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const bool on_heap = text.size() > 15;
    auto first = std::make_unique<CompactString>(text);
    const CompactString copy(*first);
    CompactString assigned("other");
    assigned = copy;
    EXPECT_EQ(copy.shares_text_with(*first), on_heap);
    EXPECT_EQ(assigned.shares_text_with(copy), on_heap);
    EXPECT_EQ(copy.data() == first->data(), on_heap);
    EXPECT_FALSE(copy.shares_text_with(CompactString(text))) << "equal texts built apart";
    first.reset();
    EXPECT_EQ(copy.view(), text);
    assigned = std::string(40, 'n');
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(assigned.view(), std::string(40, 'n'));
  }
}

// Copies of one text made and dropped on several threads at once leave it
// whole for the copy that stays.
TEST(CompactStringTest, CopiesLiveAndDieOnSeveralThreads) {
  const CompactString kept(std::string(100, 'k') + "/конец");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&kept] {
      std::vector<CompactString> copies;
      for (int i = 0; i < 10000; ++i) {
        copies.push_back(kept);
        if (copies.size() > 16) copies.clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kept.view(), std::string(100, 'k') + "/конец");
}

// Compared with each other and with std::string, string_view and C text,
// the order and equality are std::string's: bytes as unsigned, a prefix
// first; sorting gives std::string's order.
TEST(CompactStringTest, OrdersAndComparesAsStdString) {
  for (const std::string& a : kTexts) {
    for (const std::string& b : kTexts) {
      SCOPED_TRACE(testing::PrintToString(a) + " vs " + testing::PrintToString(b));
      const CompactString ca(a), cb(b);
      EXPECT_EQ(ca == cb, a == b);
      EXPECT_EQ(ca < cb, a < b);
      EXPECT_EQ(ca == b, a == b);
      EXPECT_EQ(b == ca, a == b);
      EXPECT_EQ(ca < b, a < b);
      EXPECT_EQ(b < ca, b < a);
      EXPECT_EQ(ca < std::string_view(b), a < b);
      EXPECT_EQ(std::string_view(b) < ca, b < a);
      if (std::strlen(b.c_str()) == b.size()) {
        EXPECT_EQ(ca == b.c_str(), a == b);
        EXPECT_EQ(ca < b.c_str(), a < b);
      }
      EXPECT_EQ(ca.compare(b) < 0, a.compare(b) < 0);
      EXPECT_EQ(ca + cb, a + b);
      EXPECT_EQ(ca + b, a + b);
      EXPECT_EQ(a + cb, a + b);
      EXPECT_EQ(ca + "/", a + "/");
      EXPECT_EQ("/" + ca, "/" + a);
      EXPECT_EQ(ca + '/', a + '/');
    }
  }
  std::vector<CompactString> compact(kTexts.begin(), kTexts.end());
  std::vector<std::string> plain = kTexts;
  std::sort(compact.begin(), compact.end());
  std::sort(plain.begin(), plain.end());
  ASSERT_EQ(compact.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(compact[i], plain[i]);
}

// The read-only members answer as std::string's do.
TEST(CompactStringTest, ReadOnlyMembersAnswerAsStdString) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const CompactString held(text);
    EXPECT_EQ(held.rfind('/'), text.rfind('/'));
    EXPECT_EQ(held.find('/'), text.find('/'));
    EXPECT_EQ(held.find("/", 1), text.find("/", 1));
    EXPECT_EQ(held.rfind("a"), text.rfind("a"));
    EXPECT_EQ(held.substr(text.size() / 2), text.substr(text.size() / 2));
    EXPECT_EQ(held.substr(0, 3), text.substr(0, 3));
    EXPECT_EQ(held.starts_with("a/"), text.starts_with("a/"));
    EXPECT_EQ(held.ends_with(".jpg"), text.ends_with(".jpg"));
    EXPECT_EQ(std::string(held.begin(), held.end()), text);
    EXPECT_EQ(static_cast<std::string>(held), text);
    EXPECT_EQ(std::filesystem::path("/root") / held, std::filesystem::path("/root") / text);
  }
  std::unordered_set<CompactString> set(kTexts.begin(), kTexts.end());
  for (const std::string& text : kTexts) EXPECT_EQ(set.count(CompactString(text)), 1u);
}

}  // namespace
}  // namespace korvel
