/*
 * Checks remote_paths, which maps each mirror node allowed a local path to that path. Each case
 * feeds rows in some order and checks which nodes get a path: parents joined top down, broken or
 * cyclic parent chains, the 256-name limit, reserved top-level folders, unsafe or ignored names,
 * and two nodes claiming one path.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"

namespace korvel::engine {
namespace {

store::RemoteNode folder(int64_t id, std::optional<int64_t> parent, std::string name) {
  // A folder row has no version, no hash and size 0, which is what JoinNamesTopDown expects back
  // for a folder.
  return store::RemoteNode{id, parent, "folder", std::move(name), std::nullopt, std::nullopt, 0, false};
}

store::RemoteNode file(int64_t id, std::optional<int64_t> parent, std::string name) {
  // Every file row has version 1, size 3 and one hash of 64 'a' hex digits, so expected values can
  // be written out in full.
  return store::RemoteNode{id, parent, "file", std::move(name), 1, Sha256Digest::from_hex(std::string(64, 'a')), 3, false};
}

std::vector<std::string> paths_of(const std::vector<store::RemoteNode>& nodes) {
  std::vector<std::string> paths;
  // The keys come in the order the map yields them; the expected lists are written in that order.
  for (const auto& [path, node] : remote_paths(nodes)) paths.push_back(path);
  return paths;
}

using Paths = std::vector<std::string>;

TEST(RemotePaths, JoinNamesTopDown) {
  // The child row comes first: resolving c.txt walks up through b to a, so the order of rows does
  // not matter.
  auto paths = remote_paths({file(3, 2, "c.txt"), folder(1, std::nullopt, "a"), folder(2, 1, "b")});
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths.at("a/b/c.txt"), (RemoteNode{3, 1, 3, Sha256Digest::from_hex(std::string(64, 'a')), "file"}));
  EXPECT_EQ(paths.at("a/b"), (RemoteNode{2, std::nullopt, 0, std::nullopt, "folder"}));
  EXPECT_EQ(paths.at("a").id, 1);
}

TEST(RemotePaths, LeaveOutBrokenChains) {
  // 2's parent was deleted (not live), 5's parent was never reported.
  EXPECT_EQ(paths_of({folder(2, 1, "orphan"), file(3, 2, "x"), file(5, 99, "y"), file(6, std::nullopt, "top")}),
            (Paths{"top"}));
}

TEST(RemotePaths, AllowAtMost256Names) {
  std::vector<store::RemoteNode> chain{folder(1, std::nullopt, "n")};
  // Each id from 2 to 257 sits under the one before, so id n needs n names; 257 needs more than
  // kMaxNames and gets no path.
  for (int64_t id = 2; id <= 257; ++id) chain.push_back(folder(id, id - 1, "n"));
  auto paths = remote_paths(chain);
  EXPECT_EQ(paths.size(), 256u);
  std::string deepest = "n";
  for (int i = 1; i < 256; ++i) deepest += "/n";
  ASSERT_TRUE(paths.count(deepest));
  EXPECT_EQ(paths.at(deepest).id, 256);
}

TEST(RemotePaths, LeaveOutCyclesOfParents) {
  // 1 and 2 are each other's parent: the walk from 1 grows its chain past 256 and gives up, and 3,
  // under 1, inherits no path.
  EXPECT_EQ(paths_of({folder(1, 2, "a"), folder(2, 1, "b"), file(3, 1, "c"), file(4, std::nullopt, "ok")}),
            (Paths{"ok"}));
}

TEST(RemotePaths, LeaveOutReservedTopLevelFoldersButNotDeeperOnes) {
  EXPECT_EQ(paths_of({folder(1, std::nullopt, "Резервные копии компьютеров"), file(2, 1, "x"),
                      folder(3, std::nullopt, "Файлы компании"), file(4, 3, "y"),
                      folder(5, std::nullopt, "Проект"), folder(6, 5, "Файлы компании"), file(7, 6, "z"),
                      folder(8, std::nullopt, "Файлы компании 2")}),
            (Paths{"Проект", "Проект/Файлы компании", "Проект/Файлы компании/z", "Файлы компании 2"}));
}

// Names come from the server: none may step outside its folder.
TEST(RemotePaths, NamesThatAreNotOneSafeComponentHaveNoPathNorAnythingBelow) {
  // A std::string built with a length keeps the NUL byte, where a plain literal would end at it.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("../x"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(paths_of({folder(1, std::nullopt, bad), folder(2, 1, "inner"), file(3, 2, "f"),
                        file(4, std::nullopt, bad), file(5, std::nullopt, "fine")}),
              (Paths{"fine"}));
  }
}

TEST(RemotePaths, NamesTheScanNeverSyncsAreLeftOut) {
  // Only a top-level .korvel is reserved, so d/.korvel keeps its path; Thumbs.db, the .tmp ending
  // and the ~$ prefix are refused at any depth.
  EXPECT_EQ(paths_of({folder(1, std::nullopt, ".korvel"), file(2, 1, "a"), folder(3, std::nullopt, "d"),
                      folder(4, 3, ".korvel"), file(5, 3, "Thumbs.db"), file(6, 3, "x.tmp"), file(7, 3, "~$a.docx")}),
            (Paths{"d", "d/.korvel"}));
}

TEST(RemotePaths, KeepOneOfTwoNodesWithTheSamePath) {
  auto paths = remote_paths({file(1, std::nullopt, "same"), file(2, std::nullopt, "same")});
  ASSERT_EQ(paths.size(), 1u);
  // Either id is accepted: which of two equal keys the map keeps is not pinned by this test.
  EXPECT_TRUE(paths.at("same").id == 1 || paths.at("same").id == 2);
}

}  // namespace
}  // namespace korvel::engine
