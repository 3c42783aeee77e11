#include <gtest/gtest.h>

#include <string>

#include "store/store.h"
#include "store/store_test_support.h"

namespace korvel::store {
namespace {

// The text a row or the server gives reads as its kind and is written back
// as the same text; any other text is neither a file nor a folder.
TEST(NodeKindTest, TextReadsAsItsKindAndAnyOtherAsNeither) {
  const struct {
    std::string text;
    NodeKind kind;
    std::string written;
  } cases[] = {
      {"file", NodeKind::File, "file"},       {"folder", NodeKind::Folder, "folder"},
      {"", NodeKind::Other, "other"},         {"File", NodeKind::Other, "other"},
      {"folder ", NodeKind::Other, "other"},  {"link", NodeKind::Other, "other"},
  };
  for (const auto& c : cases) {
    const NodeKind kind(c.text);
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(std::string(kind.name()), c.written) << c.text;
    EXPECT_EQ(kind == "file", c.kind == NodeKind::File) << c.text;
    EXPECT_EQ(kind == "folder", c.kind == NodeKind::Folder) << c.text;
  }
  EXPECT_EQ(sizeof(NodeKind), 1u);
}

// A kind read from the database comes back as it was written.
using NodeKindStoreTest = StoreTest;

TEST_F(NodeKindStoreTest, RowsKeepTheirKindThroughTheDatabase) {
  Database& db = *db_;
  db.put_entry(Entry{.path = "a", .node_id = 1, .kind = NodeKind::Folder});
  db.put_entry(Entry{.path = "a/b.txt", .node_id = 2, .kind = NodeKind::File});
  db.save_remote_page({RemoteNode{.id = 1, .kind = "folder", .name = "a"},
                       RemoteNode{.id = 2, .parent_id = 1, .kind = "file", .name = "b.txt", .version_id = 3}},
                      1);
  const auto entries = db.load_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, NodeKind::Folder);
  EXPECT_EQ(entries[1].kind, NodeKind::File);
  const auto nodes = db.load_remote_tree();
  ASSERT_EQ(nodes.size(), 2u);
  for (const RemoteNode& node : nodes) EXPECT_EQ(node.kind, node.id == 1 ? NodeKind::Folder : NodeKind::File);
}

}  // namespace
}  // namespace korvel::store
