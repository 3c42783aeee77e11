// Each row of the file phase's table as a case against the real server: a
// state is built with real syncs and real changes on both sides, one more
// sync runs, and the disk, the server and the records are compared.
#include <functional>

#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

// Declared first because FileCase holds functions that take a FilePhase.
class FilePhase;

// One table row: `name` names the test, `given` builds the state, and `then` checks the result
// after one more sync.
struct FileCase {
  const char* name;
  std::function<void(FilePhase&)> given;
  std::function<void(FilePhase&)> then;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FilePhase : public EngineTest, public ::testing::WithParamInterface<FileCase> {
 public:
  // f.txt with `content`, synced both ways and recorded.
  void synced(const std::string& content) {
    // The write plus a sync uploads f.txt; the recorded entry keeps the version and node id that
    // later rows compare against or delete.
    write("f.txt", content);
    ASSERT_TRUE(sync().ok());
    recorded = entry("f.txt");
    ASSERT_TRUE(recorded.has_value());
  }

  // The single conflict copy of f.txt on the disk, by name and content.
  std::pair<std::string, std::string> conflict_copy() {
    // Matches the conflict-copy name by its prefix and its ").txt" ending, and returns the first
    // match in path order. If there is none, it returns an empty pair, which callers check.
    for (const auto& [path, content] : local_files()) {
      if (path.rfind("f (конфликт, ПК ", 0) == 0 && path.size() > 4 && path.substr(path.size() - 5) == ").txt")
        return {path, content};
    }
    return {};
  }

  void expect_server_version_kept() {
    auto node = server_node("f.txt");
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->version_id, expected_version) << "nothing was to be uploaded";
  }

  std::optional<store::Entry> recorded;    // f.txt's entry after `synced`
  std::optional<int64_t> expected_version;  // the server version that must stay
};

// `given` may fail inside a helper whose ASSERT only returned from that helper, so fatal failures
// are checked before the sync runs.
TEST_P(FilePhase, Row) {
  GetParam().given(*this);
  if (HasFatalFailure()) return;
  auto synced = sync();
  ASSERT_TRUE(synced.ok()) << synced.error().display_text();
  GetParam().then(*this);
}

void remove_local(FilePhase& t) { fs::remove(t.at("f.txt")); }

const FileCase kCases[] = {
    {"LocalEditIsUploadedOverItsBase",
     [](FilePhase& t) {
       t.synced("v1");
       t.edit("f.txt", "v2 from here");
     },
     [](FilePhase& t) {
       EXPECT_EQ(t.server_files(), (std::map<std::string, std::string>{{"f.txt", "v2 from here"}}));
       auto node = t.server_node("f.txt");
       auto e = t.entry("f.txt");
       ASSERT_TRUE(node && e);
       // The upload made a new server version, and the entry took that version and its digest.
       EXPECT_NE(node->version_id, t.recorded->version_id);
       EXPECT_EQ(e->version_id, node->version_id);
       EXPECT_EQ(e->sha256, node->sha256);
     }},
    {"SameEditOnBothSidesIsAdopted",
     [](FilePhase& t) {
       t.synced("v1");
       // The server gets the same bytes first, so the engine must adopt that version instead of
       // uploading its own.
       t.expected_version = t.server_put("f.txt", "same edit").version_id;
       t.edit("f.txt", "same edit");
     },
     [](FilePhase& t) {
       t.expect_server_version_kept();
       EXPECT_EQ(t.entry("f.txt")->version_id, t.expected_version);
       EXPECT_EQ(t.local_files(), (std::map<std::string, std::string>{{"f.txt", "same edit"}}));
     }},
    {"DifferentEditsOnBothSidesKeepBoth",
     [](FilePhase& t) {
       t.synced("v1");
       t.server_put("f.txt", "edit there");
       t.edit("f.txt", "edit here");
     },
     [](FilePhase& t) {
       // The server's edit keeps the name, and the local edit becomes a conflict copy that is
       // uploaded as well and recorded.
       auto [copy, content] = t.conflict_copy();
       ASSERT_FALSE(copy.empty());
       EXPECT_EQ(content, "edit here");
       EXPECT_EQ(t.read("f.txt"), "edit there");
       EXPECT_EQ(t.server_files(), (std::map<std::string, std::string>{{"f.txt", "edit there"}, {copy, "edit here"}}));
       EXPECT_TRUE(t.entry(copy).has_value());
     }},
    {"ServerEditIsDownloaded",
     [](FilePhase& t) {
       t.synced("v1");
       t.expected_version = t.server_put("f.txt", "edit there").version_id;
     },
     [](FilePhase& t) {
       EXPECT_EQ(t.read("f.txt"), "edit there");
       EXPECT_EQ(t.entry("f.txt")->version_id, t.expected_version);
       // 10 is the byte count of "edit there".
       EXPECT_EQ(t.entry("f.txt")->size, 10);
     }},
    {"NewTimeWithSameContentOnlyRefreshesTheRecord",
     [](FilePhase& t) {
       t.synced("v1");
       t.expected_version = t.recorded->version_id;
       // Only the time moves, by 7 s; the entry's mtime is stored in nanoseconds, hence
       // 7'000'000'000.
       fs::last_write_time(t.at("f.txt"), fs::last_write_time(t.at("f.txt")) + std::chrono::seconds(7));
     },
     [](FilePhase& t) {
       t.expect_server_version_kept();
       EXPECT_EQ(t.entry("f.txt")->mtime, t.recorded->mtime + 7'000'000'000);
     }},
    {"NothingChangedDoesNothing",
     [](FilePhase& t) {
       t.synced("v1");
       t.expected_version = t.recorded->version_id;
     },
     [](FilePhase& t) {
       t.expect_server_version_kept();
       EXPECT_EQ(t.entry("f.txt"), t.recorded);
     }},
    {"RestoreBringsThePendingFileBack",
     [](FilePhase& t) {
       t.synced("v1");
       remove_local(t);
       ASSERT_TRUE(t.sync().ok());
       ASSERT_TRUE(t.entry("f.txt")->missing);
       // The missing entry is marked through mark_entries; the next sync must bring v1 back and
       // clear both missing and restore.
       t.personal().mark_entries("f.txt", false, true);
     },
     [](FilePhase& t) {
       EXPECT_EQ(t.read("f.txt"), "v1");
       EXPECT_FALSE(t.entry("f.txt")->missing);
       EXPECT_FALSE(t.entry("f.txt")->restore);
     }},
    {"DeletedHereButChangedThereIsDownloadedAgain",
     [](FilePhase& t) {
       t.synced("v1");
       remove_local(t);
       t.server_put("f.txt", "edit there");
     },
     [](FilePhase& t) {
       EXPECT_EQ(t.read("f.txt"), "edit there");
       EXPECT_FALSE(t.entry("f.txt")->missing);
     }},
    {"DeletedHereIsHeldAsPending",
     [](FilePhase& t) {
       t.synced("v1");
       // A local removal alone is held back: the server keeps v1 and the entry is marked missing.
       remove_local(t);
     },
     [](FilePhase& t) {
       EXPECT_FALSE(t.exists("f.txt"));
       EXPECT_TRUE(t.entry("f.txt")->missing);
       EXPECT_EQ(t.server_files(), (std::map<std::string, std::string>{{"f.txt", "v1"}}));
     }},
    {"PendingComesBackWithANewerVersionFromTheServer",
     [](FilePhase& t) {
       t.synced("v1");
       remove_local(t);
       ASSERT_TRUE(t.sync().ok());
       // The extra sync records the file as missing before the server gets a newer version.
       t.expected_version = t.server_put("f.txt", "edit there").version_id;
     },
     [](FilePhase& t) {
       EXPECT_EQ(t.local_files(), (std::map<std::string, std::string>{{"f.txt", "edit there"}}));
       EXPECT_FALSE(t.entry("f.txt")->missing);
       EXPECT_EQ(t.entry("f.txt")->version_id, t.expected_version);
     }},
    {"NewServerFileIsDownloaded",
     [](FilePhase& t) { t.expected_version = t.server_put("f.txt", "from there").version_id; },
     [](FilePhase& t) {
       EXPECT_EQ(t.local_files(), (std::map<std::string, std::string>{{"f.txt", "from there"}}));
       EXPECT_EQ(t.entry("f.txt")->version_id, t.expected_version);
     }},
    {"NewOnBothSidesWithSameContentIsAdopted",
     [](FilePhase& t) {
       t.write("f.txt", "same");
       t.expected_version = t.server_put("f.txt", "same").version_id;
     },
     [](FilePhase& t) {
       t.expect_server_version_kept();
       EXPECT_EQ(t.entry("f.txt")->version_id, t.expected_version);
       EXPECT_EQ(t.local_files().size(), 1u);
     }},
    {"NewOnBothSidesWithDifferentContentKeepsBoth",
     [](FilePhase& t) {
       t.write("f.txt", "mine");
       t.server_put("f.txt", "theirs");
     },
     [](FilePhase& t) {
       EXPECT_EQ(t.read("f.txt"), "theirs");
       EXPECT_EQ(t.conflict_copy().second, "mine");
     }},
    {"ServerFileWithoutDigestAndSameContentIsAdoptedAfterACheckCopy",
     [](FilePhase& t) {
       t.write("f.txt", "abc");
       // Both sides hold "abc", but the mirror has no digest, so the engine compares against a
       // copy fetched into .korvel/tmp and then removes it.
       t.expected_version = t.server_put_without_digest("f.txt", "abc").version_id;
     },
     [](FilePhase& t) {
       t.expect_server_version_kept();
       EXPECT_EQ(t.entry("f.txt")->version_id, t.expected_version);
       EXPECT_EQ(t.local_files().size(), 1u);
       ASSERT_TRUE(fs::is_directory(t.at(".korvel/tmp"))) << "a check copy was fetched";
       EXPECT_TRUE(fs::is_empty(t.at(".korvel/tmp"))) << "and removed";
     }},
    {"ServerFileWithoutDigestAndSameSizeButOtherContentKeepsBoth",
     [](FilePhase& t) {
       // The sizes match (3 bytes) but the bytes differ, so the check copy must reject the match.
       t.write("f.txt", "xyz");
       t.server_put_without_digest("f.txt", "abc");
     },
     [](FilePhase& t) {
       EXPECT_EQ(t.read("f.txt"), "abc");
       EXPECT_EQ(t.conflict_copy().second, "xyz");
     }},
    {"ServerFileWithoutDigestAndOtherSizeKeepsBoth",
     [](FilePhase& t) {
       t.write("f.txt", "xy");
       t.server_put_without_digest("f.txt", "abcd");
     },
     [](FilePhase& t) {
       EXPECT_EQ(t.read("f.txt"), "abcd");
       EXPECT_EQ(t.conflict_copy().second, "xy");
     }},
    {"DeletedThereAndUnchangedHereGoesToTheTrash",
     [](FilePhase& t) {
       // The work folder's unique name goes into the content, so this file can be told apart in a
       // trash that other tests also fill.
       t.write("f.txt", "to the trash " + t.root().parent_path().filename().string());
       ASSERT_TRUE(t.sync().ok());
       t.server_delete({t.entry("f.txt")->node_id});
     },
     [](FilePhase& t) {
       EXPECT_FALSE(t.exists("f.txt"));
       EXPECT_FALSE(t.entry("f.txt").has_value());
       bool in_trash = false;
       for (const auto& [name, content] : t.trash_files())
         in_trash |= content == "to the trash " + t.root().parent_path().filename().string();
       EXPECT_TRUE(in_trash);
     }},
    {"DeletedThereButChangedHereStaysAndIsUploadedAgain",
     [](FilePhase& t) {
       t.synced("v1");
       t.server_delete({t.recorded->node_id});
       // The edit after the server delete must survive: the record is dropped, and the second sync
       // in `then` uploads the file again.
       t.edit("f.txt", "kept edit");
     },
     [](FilePhase& t) {
       EXPECT_EQ(t.read("f.txt"), "kept edit");
       EXPECT_FALSE(t.entry("f.txt").has_value());
       ASSERT_TRUE(t.sync().ok());
       EXPECT_EQ(t.server_files(), (std::map<std::string, std::string>{{"f.txt", "kept edit"}}));
       EXPECT_TRUE(t.entry("f.txt").has_value());
     }},
    {"GoneOnBothSidesIsForgotten",
     [](FilePhase& t) {
       t.synced("v1");
       remove_local(t);
       ASSERT_TRUE(t.sync().ok());
       t.server_delete({t.recorded->node_id});
     },
     [](FilePhase& t) {
       EXPECT_FALSE(t.entry("f.txt").has_value());
       EXPECT_FALSE(t.exists("f.txt"));
     }},
    {"NewLocalFileIsUploaded", [](FilePhase& t) { t.write("f.txt", "from here"); },
     [](FilePhase& t) {
       EXPECT_EQ(t.server_files(), (std::map<std::string, std::string>{{"f.txt", "from here"}}));
       auto e = t.entry("f.txt");
       ASSERT_TRUE(e.has_value());
       EXPECT_EQ(e->sha256, t.server_node("f.txt")->sha256);
       // 9 is the byte count of "from here".
       EXPECT_EQ(e->size, 9);
     }},
};

// The case name becomes the test name, so each one must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, FilePhase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::engine::testing
