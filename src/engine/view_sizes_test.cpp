#include <gtest/gtest.h>

#include "engine/engine.h"
#include "store/store.h"

namespace korvel::engine {
namespace {

// The views a pass keeps between cycles hold one of these per synced file, a
// million of them for a large folder: each 8 bytes more is about 7.6 MiB
// more. The sizes below leave no padding inside any of them.
TEST(ViewSizesTest, PerFileRowsKeepTheirSize) {
  static_assert(sizeof(OptionalId) == 8);
  static_assert(sizeof(RemoteNode) == 64);
  static_assert(sizeof(LocalItem) == 24);
  static_assert(sizeof(store::Entry) == 88);
  EXPECT_EQ(sizeof(std::pair<CompactString, RemoteNode>), 80u);
  EXPECT_EQ(sizeof(std::pair<CompactString, store::Entry>), 104u);
}

}  // namespace
}  // namespace korvel::engine
