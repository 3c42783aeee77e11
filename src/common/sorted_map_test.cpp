#include "common/sorted_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace korvel {
namespace {

std::vector<std::string> keys_of(const SortedMap<int>& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// Built from rows in any order, the map holds what std::map::emplace of the
// same rows holds, in the same order: bytes compared as unsigned, "/" after
// "-" and ".", the first row of a repeated key kept.
TEST(SortedMapTest, BuiltFromRowsItMatchesAStdMapFilledByEmplace) {
  const std::vector<std::string> names = {"a",   "a/b", "a-b", "a.txt", "a0",       "ab",    "Фото",
                                          "Фото/1.jpg", "b",   "",    "\xff", "Фотоальбом", "a/b/c", "z"};
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::pair<std::string, int>> rows;
    std::map<std::string, int> expected;
    for (int i = 0; i < 30; ++i) {
      std::string key = names[random() % names.size()];
      rows.emplace_back(key, i);
      expected.emplace(key, i);
    }
    const SortedMap<int> map(rows);
    ASSERT_EQ(map.size(), expected.size());
    auto want = expected.begin();
    for (const auto& [key, value] : map) {
      EXPECT_EQ(key, want->first);
      EXPECT_EQ(value, want->second) << key;
      ++want;
    }
  }
}

TEST(SortedMapTest, LookupsInsertionsAndRemovalsKeepTheOrder) {
  SortedMap<int> map{{"b", 2}, {"a/b", 1}, {"c", 3}};
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{"a/b", "b", "c"}));
  EXPECT_EQ(map.at("b"), 2);
  EXPECT_EQ(map.count("a"), 0u);
  EXPECT_EQ(map.find("zz"), map.end());
  EXPECT_EQ(map.lower_bound("a0")->first, "b");

  EXPECT_TRUE(map.emplace("a", 0).second);
  EXPECT_FALSE(map.emplace("c", 9).second) << "an existing key keeps its value";
  EXPECT_EQ(map.at("c"), 3);
  map["d"] = 4;
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{"a", "a/b", "b", "c", "d"}));

  EXPECT_EQ(map.erase("b"), 1u);
  EXPECT_EQ(map.erase("b"), 0u);
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{"a", "a/b", "c", "d"}));
  EXPECT_THROW((void)map.at("b"), std::out_of_range);
}

// A cursor asked for keys in rising order answers as find does, whether the
// keys are there or fall between, before or after the map's keys.
TEST(SortedMapTest, ACursorAnswersRisingKeysAsFindDoes) {
  const SortedMap<int> map{{"a", 1}, {"a-b", 2}, {"a/b", 3}, {"a/b/c", 4}, {"b", 5}, {"Фото", 6}};
  const std::vector<std::string> asked = {"", "a", "a.txt", "a/b", "a/b/c", "a0", "b", "b", "c", "Фото", "Фото/1"};
  for (size_t start = 0; start < asked.size(); ++start) {
    SortedMap<int>::Cursor cursor = map.cursor();
    for (size_t i = start; i < asked.size(); ++i) {
      const auto it = map.find(asked[i]);
      const int* found = cursor.find(asked[i]);
      if (it == map.end()) {
        EXPECT_EQ(found, nullptr) << asked[i];
      } else {
        ASSERT_NE(found, nullptr) << asked[i];
        EXPECT_EQ(*found, it->second) << asked[i];
      }
    }
  }
  EXPECT_EQ(SortedMap<int>().cursor().find("a"), nullptr);
}

// Sharing keys with another map of other values makes every key both hold
// share one block of text (the long ones: short keys live inside), leaves
// the rest alone, and changes neither order, keys nor values, whichever map
// holds more.
TEST(SortedMapTest, SharedKeysHoldOneTextAndChangeNothingElse) {
  const std::string long_a = "a/" + std::string(20, 'x');
  const std::string long_b = "Фото/2024/лето/море.jpg";
  const std::string long_c = "a-" + std::string(20, 'y');
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"a", long_a, long_b, long_c, "b"}, {long_a, long_b, "b", "c"}},
      {{long_a, long_b, "b", "c"}, {"a", long_a, long_b, long_c, "b"}},
      {{long_c, long_a}, {}},
      {{}, {long_c, long_a}},
      {{long_c, long_a, long_b}, {long_b, "z"}},
  };
  for (const auto& [mine, theirs] : cases) {
    std::vector<std::pair<std::string, int>> rows;
    for (const std::string& key : mine) rows.emplace_back(key, static_cast<int>(rows.size()));
    SortedMap<int> map(rows);
    const SortedMap<int> before = map;
    std::vector<std::pair<std::string, std::string>> other_rows;
    for (const std::string& key : theirs) other_rows.emplace_back(key, key + "!");
    const SortedMap<std::string> other(other_rows);

    map.share_keys(other);
    EXPECT_EQ(map, before);
    for (const auto& [key, value] : map) {
      const auto there = other.find(key);
      const bool both_long = there != other.end() && key.size() > 15;
      EXPECT_EQ(there != other.end() && key.shares_text_with(there->first), both_long) << key;
    }
  }
}

}  // namespace
}  // namespace korvel
