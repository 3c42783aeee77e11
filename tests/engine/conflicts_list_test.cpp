// Conflict copies found in the sync folder after a pass made one.
#include <algorithm>
#include <map>

#include "common/product.h"
#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

using ConflictsList = EngineTest;

TEST_F(ConflictsList, APassMadeCopyIsListedWithItsPathAndBothSizes) {
  write("Папка/общий.txt", "общий");
  write("обычный (конфликт).txt", "не копия");
  ASSERT_TRUE(sync().ok());
  server_put("Папка/общий.txt", "правка с другого ПК");
  edit("Папка/общий.txt", "здесь");
  ASSERT_TRUE(sync().ok());

  const std::vector<ConflictPair> pairs = conflict_pairs(root());
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].path, "Папка/общий.txt");
  EXPECT_EQ(read(pairs[0].copy), "здесь");
  EXPECT_EQ(pairs[0].copy_item.size, static_cast<int64_t>(std::string("здесь").size()));
  ASSERT_TRUE(pairs[0].path_item.has_value());
  EXPECT_EQ(pairs[0].path_item->size, static_cast<int64_t>(std::string("правка с другого ПК").size()));

  // A copy whose file is gone, and one in the company folder.
  fs::remove(at("Папка/общий.txt"));
  write(std::string(product::kCompanyFolder) + "/Отдел/план (конфликт, ПК 2026-12-15 10-00).txt", "мой план");
  const std::vector<ConflictPair> later = conflict_pairs(root());
  ASSERT_EQ(later.size(), 2u);
  EXPECT_FALSE(later[0].path_item.has_value());
  EXPECT_EQ(later[1].path, std::string(product::kCompanyFolder) + "/Отдел/план.txt");
  EXPECT_EQ(read(later[1].copy), "мой план");
}

// Only a copy a pass on this computer made is known to hold this
// computer's version: one another computer made arrives as a file, and one
// settled away is forgotten when the next copy is made.
TEST_F(ConflictsList, OnlyACopyMadeHereIsMarkedAsMadeHere) {
  write("план.txt", "общий");
  ASSERT_TRUE(sync().ok());
  server_put("план.txt", "с другого ПК");
  edit("план.txt", "здесь");
  server_put("отчёт (конфликт, ПК 2026-12-15 10-00).txt", "копия другого ПК");
  ASSERT_TRUE(sync().ok());

  std::map<std::string, bool> made;
  for (const ConflictPair& pair : conflict_pairs(shared(), root())) made[pair.copy] = pair.made_here;
  ASSERT_EQ(made.size(), 2u);
  EXPECT_FALSE(made.at("отчёт (конфликт, ПК 2026-12-15 10-00).txt"));
  const auto own = std::find_if(made.begin(), made.end(), [](const auto& item) { return item.second; });
  ASSERT_NE(own, made.end());
  EXPECT_EQ(read(own->first), "здесь");

  // The copy goes; a copy of that name another computer makes later is
  // not taken for this computer's.
  const std::string first = own->first;
  fs::remove(at(first));
  write("второй.txt", "общий");
  ASSERT_TRUE(sync().ok());
  server_put("второй.txt", "с другого ПК");
  edit("второй.txt", "здесь");
  ASSERT_TRUE(sync().ok());
  write(first, "копия другого ПК");
  for (const ConflictPair& pair : conflict_pairs(shared(), root()))
    EXPECT_EQ(pair.made_here, pair.path == "второй.txt") << pair.copy;
}

}  // namespace
}  // namespace korvel::engine::testing
