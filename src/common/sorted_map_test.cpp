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

}  // namespace
}  // namespace korvel
