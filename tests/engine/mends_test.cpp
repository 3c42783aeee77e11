// The faults of the plain algorithm that the engine mends, one case each
// (the trash that refuses has a binary of its own: trash_refused_test.cpp).
#include "engine/operations.h"
#include "engine_fixture.h"
#include "platform/clock.h"

namespace korvel::engine::testing {
namespace {

using Files = std::map<std::string, std::string>;

class Mends : public EngineTest {
 protected:
  LocalItem scanned(const std::string& rel) { return scan_local(root(), AccessMode::Personal).at(rel); }
  bool temp_folder_empty() {
    std::error_code ec;
    return !fs::exists(at(".korvel/tmp"), ec) || fs::is_empty(at(".korvel/tmp"));
  }
};

// 1. Names from the server are outside input.
TEST_F(Mends, ServerNamesThatWouldLeaveTheFolderAreNeverWritten) {
  const std::optional<int64_t> top;
  personal().save_remote_page(
      {store::RemoteNode{900001, top, "folder", "..", std::nullopt, std::nullopt, 0, false},
       store::RemoteNode{900002, 900001, "file", "escape.txt", 1, std::nullopt, 1, false},
       store::RemoteNode{900003, top, "file", "../escape2.txt", 1, std::nullopt, 1, false},
       store::RemoteNode{900004, top, "folder", ".", std::nullopt, std::nullopt, 0, false},
       store::RemoteNode{900005, 900004, "file", "dot.txt", 1, std::nullopt, 1, false}},
      1);
  // Had any of them become a path, its download would have failed the pass
  // (the server has no such nodes).
  auto done = pass();
  ASSERT_TRUE(done.ok()) << done.error().display_text();
  EXPECT_FALSE(fs::exists(root().parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(root().parent_path() / "escape2.txt"));
  EXPECT_TRUE(local_files().empty());
  EXPECT_TRUE(entries().empty());
}

// 2. A download never overwrites an edit made after the pass looked.
TEST_F(Mends, ADownloadKeepsAFileEditedSinceTheScan) {
  write("f.txt", "v1");
  ASSERT_TRUE(sync().ok());
  const store::Entry before = *entry("f.txt");
  const LocalItem seen = scanned("f.txt");
  server_put("f.txt", "v2 there");
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  edit("f.txt", "edit here, after the scan");

  PassContext ctx(root(), shared(), personal(), client());
  auto node = remote_paths(personal()).at("f.txt");
  auto done = download_file(ctx, "f.txt", node, &seen);
  ASSERT_TRUE(done.ok()) << done.error().display_text();
  EXPECT_EQ(read("f.txt"), "edit here, after the scan");
  EXPECT_EQ(*entry("f.txt"), before);
  EXPECT_TRUE(temp_folder_empty());

  // The next pass sees both changes and keeps both.
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(read("f.txt"), "v2 there");
  bool copy_kept = false;
  for (const auto& [path, content] : local_files()) copy_kept |= content == "edit here, after the scan";
  EXPECT_TRUE(copy_kept);
}

TEST_F(Mends, ADownloadKeepsAFileThatAppearedSinceTheScan) {
  server_put("f.txt", "there");
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  write("f.txt", "made here meanwhile");
  PassContext ctx(root(), shared(), personal(), client());
  ASSERT_TRUE(download_file(ctx, "f.txt", remote_paths(personal()).at("f.txt"), nullptr).ok());
  EXPECT_EQ(read("f.txt"), "made here meanwhile");
  EXPECT_FALSE(entry("f.txt").has_value());
}

// 3. Content is checked against the node's digest.
TEST_F(Mends, ADownloadWhoseContentDoesNotMatchTheDigestFailsAndLeavesNothing) {
  server_put("f.txt", "real content");
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  store::RemoteNode node = mirror_row("f.txt");
  node.sha256 = Sha256Digest::from_hex(std::string(64, '0'));
  personal().save_remote_page({node}, personal().get_cursor());

  auto failed = pass();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display_text(), "«f.txt»: Файл пришёл с диска повреждённым");
  EXPECT_FALSE(exists("f.txt"));
  EXPECT_FALSE(entry("f.txt").has_value());
  EXPECT_TRUE(temp_folder_empty());
}

// 4. A file that changes around its upload is not recorded as synced.
TEST_F(Mends, AFileChangedAfterHashingIsNotUploaded) {
  write("f.txt", "hashed");
  const LocalItem hashed = scanned("f.txt");
  const std::string digest = *file_sha256(at("f.txt"));
  edit("f.txt", "changed before the upload");

  PassContext ctx(root(), shared(), personal(), client());
  ASSERT_TRUE(upload_file(ctx, "f.txt", digest, std::nullopt, IfAbsent::Yes, hashed).ok());
  EXPECT_TRUE(server_files().empty());
  EXPECT_FALSE(entry("f.txt").has_value());
}

class MendsWithSmallParts : public Mends {
 protected:
  std::vector<std::string> server_args() const override { return {"--part-bytes", "64"}; }
};

TEST_F(MendsWithSmallParts, AFileChangedDuringItsUploadIsRecordedAsItWasHashed) {
  write("big.bin", std::string(256 * 1024, 'x'));
  bool touched = false;
  shared().events().listen([&](const std::string&, const nlohmann::ordered_json& status) {
    if (!touched && status["detail"].get<std::string>().rfind("Загрузка: big.bin (", 0) == 0) {
      touched = true;
      fs::last_write_time(at("big.bin"), fs::last_write_time(at("big.bin")) + std::chrono::seconds(3));
    }
  });

  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(touched) << "the upload never showed progress, so the file was not changed during it";
  EXPECT_EQ(server_files().size(), 1u);
  ASSERT_TRUE(entry("big.bin").has_value());
  EXPECT_NE(entry("big.bin")->mtime, scanned("big.bin").mtime);

  // The next pass finds the same content on both sides and records it.
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(entry("big.bin").has_value());
  EXPECT_EQ(entry("big.bin")->mtime, scanned("big.bin").mtime);
}

// 5. A conflict copy never replaces a file.
TEST_F(Mends, ASecondConflictInTheSameMinuteGetsANumberedName) {
  write("f.txt", "v1");
  ASSERT_TRUE(sync().ok());
  // Earlier copies under the names of this minute and the next, so the test
  // holds across a minute's end.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> taken;
  for (auto t : {now, now + std::chrono::minutes(1)}) {
    taken.push_back(conflict_file_name("f.txt", platform::local_time_format(t, "%Y-%m-%d %H-%M"), 1));
    write(taken.back(), "earlier copy");
  }
  server_put("f.txt", "there");
  edit("f.txt", "here");

  ASSERT_TRUE(sync().ok());

  Files local = local_files();
  for (const auto& name : taken) EXPECT_EQ(local[name], "earlier copy") << name;
  bool numbered = false;
  for (const auto& [path, content] : local)
    numbered |= content == "here" && path.find(") (2).txt") != std::string::npos;
  EXPECT_TRUE(numbered);
  EXPECT_EQ(local["f.txt"], "there");
}

// 6. Links are never followed or synced; names that are not UTF-8 are skipped.
TEST_F(Mends, LinksAndNamesThatAreNotUtf8AreNeverSynced) {
  TempFolder outside;
  write_file(outside.path() / "secret.txt", "outside");
  write("real.txt", "r");
  fs::create_symlink(outside.path() / "secret.txt", at("link.txt"));
  fs::create_directory_symlink(outside.path(), at("linked-folder"));
  write_file(root() / std::string("bad\xff.txt"), "not utf-8");
  write_file(root() / std::string("bad\xfe") / "inner.txt", "below a bad name");

  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(server_files(), (Files{{"real.txt", "r"}}));

  // A server file at the link's path leaves the link and its target alone.
  server_put("link.txt", "from the server");
  ASSERT_TRUE(sync().ok());
  EXPECT_TRUE(fs::is_symlink(at("link.txt")));
  EXPECT_EQ(read_file(outside.path() / "secret.txt"), "outside");
  EXPECT_FALSE(entry("link.txt").has_value());

  // Nor does a server folder of the same name as a linked folder lead
  // anything through the link.
  server_put("linked-folder/x.txt", "from the server");
  ASSERT_TRUE(sync().ok());
  EXPECT_FALSE(fs::exists(outside.path() / "x.txt"));
  EXPECT_TRUE(fs::is_symlink(at("linked-folder")));
}

}  // namespace
}  // namespace korvel::engine::testing
