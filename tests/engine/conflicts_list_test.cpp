// Conflict copies found in the sync folder after a pass made one.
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

}  // namespace
}  // namespace korvel::engine::testing
