// Faults of the pass that a change on the disk at the wrong moment, another
// device, or an unreadable item would otherwise turn into lost or hidden
// data. Each case changes the disk at the exact moment between the pass's
// look and its action (PassContext::before_change) or sets up the state on
// the server as another device would.
#include <fstream>
#include <functional>
#include <set>

#include "engine/operations.h"
#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

using Files = std::map<std::string, std::string>;

class SyncFaults : public EngineTest {
 protected:
  // A pass whose hook writes `content` to `target` when the pass is about to
  // act on `when`.
  EngineResult<void> pass_writing_at(const std::string& when, const std::string& target, const std::string& content) {
    PassContext ctx(root(), shared(), personal(), client());
    ctx.before_change = [&](const std::string& rel) {
      if (rel == when) edit(target, content);
    };
    return run_pass(ctx);
  }
};

TEST_F(SyncFaults, AServerMoveNeverReplacesWhatAppearedAtItsTarget) {
  write("old.txt", "moved content");
  ASSERT_TRUE(sync().ok());
  server_move(entry("old.txt")->node_id, "new.txt");
  ASSERT_TRUE(pull_changes(personal(), client()).ok());

  auto done = pass_writing_at("new.txt", "new.txt", "appeared meanwhile");
  ASSERT_TRUE(done.ok()) << done.error().display_text();
  EXPECT_EQ(read("new.txt"), "appeared meanwhile");
}

// ---- A file still being written.

class SyncFaultsSmallParts : public SyncFaults {
 protected:
  std::vector<std::string> server_args() const override { return {"--part-bytes", "64"}; }

  // Runs `change` once, the first time the upload of `rel` shows progress
  // past its start, when parts have been read and sent. Progress shows at
  // most every 300 ms, so the files these tests send are made of thousands
  // of parts: on a quiet machine an upload of a thousand is over sooner.
  void during_upload_of(const std::string& rel, std::function<void()> change) {
    shared().events().listen([this, rel, change, done = false](const std::string&,
                                                                const nlohmann::ordered_json& status) mutable {
      const std::string detail = status["detail"].get<std::string>();
      const std::string prefix = "Загрузка: " + rel + " (";
      if (!done && detail.rfind(prefix, 0) == 0 && detail != prefix + "0%)") {
        done = true;
        change();
        changed_ = true;
      }
    });
  }
  bool changed_ = false;
  static constexpr std::size_t kLongUpload = 256 * 1024;  // 4096 parts of 64 bytes
};

TEST_F(SyncFaultsSmallParts, AFileAppendedDuringItsUploadIsSentAgainAndNeverMadeAConflict) {
  write("app.log", std::string(16 * 1024, 'a'));
  ASSERT_TRUE(sync().ok());
  const std::string sent(kLongUpload, 'b');
  edit("app.log", sent);
  during_upload_of("app.log", [this] {
    std::ofstream out(at("app.log"), std::ios::binary | std::ios::app);
    out << "a line appended while the upload ran\n";
  });

  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(changed_) << "the upload never showed progress, so nothing was appended during it";
  // What the server checked it holds is recorded: the content as hashed.
  const std::optional<store::Entry> recorded = entry("app.log");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->size, static_cast<int64_t>(sent.size()));
  EXPECT_EQ(recorded->sha256, server_node("app.log")->sha256);

  // The next pass sees a plain local change and sends the appended file.
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(local_files(), (Files{{"app.log", sent + "a line appended while the upload ran\n"}}));
  EXPECT_EQ(server_files(), local_files());
}

TEST_F(SyncFaultsSmallParts, AFileRewrittenWhileItsPartsAreReadIsLeftForTheNextPass) {
  write("f.bin", std::string(16 * 1024, 'a'));
  ASSERT_TRUE(sync().ok());
  const store::Entry before = *entry("f.bin");
  edit("f.bin", std::string(kLongUpload, 'b'));
  // The last bytes change after the upload has begun, so the parts the
  // server gets no longer hash to the digest the pass announced.
  during_upload_of("f.bin", [this] {
    std::fstream out(at("f.bin"), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(-16, std::ios::end);
    out << std::string(16, 'c');
  });

  auto done = sync();
  ASSERT_TRUE(done.ok()) << done.error().display_text();
  ASSERT_TRUE(changed_) << "the upload never showed progress, so nothing changed during it";
  EXPECT_EQ(local_files().size(), 1u) << "a conflict copy was made of our own upload";
  EXPECT_EQ(*entry("f.bin"), before);
  EXPECT_EQ(server_files()["f.bin"], std::string(16 * 1024, 'a'));

  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(local_files().size(), 1u);
  EXPECT_EQ(server_files(), local_files());
}

TEST_F(SyncFaults, AFileWrittenMomentsAgoIsLeftForALaterCycle) {
  write("kept.txt", "synced");
  ASSERT_TRUE(sync().ok());
  write("new.txt", "still being written");
  edit("kept.txt", "being rewritten");
  fs::last_write_time(at("kept.txt"), fs::file_time_type::clock::now());
  bool woken = false;
  shared().set_waker([&] { woken = true; });

  PassContext ctx(root(), shared(), personal(), client());
  ctx.quiet_period = std::chrono::hours(1);
  ASSERT_TRUE(run_pass(ctx).ok());
  EXPECT_EQ(server_files(), (Files{{"kept.txt", "synced"}}));
  EXPECT_FALSE(entry("new.txt"));
  EXPECT_TRUE(woken) << "the engine was not asked to look again";

  // Once they are quiet, both go.
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(server_files(), (Files{{"kept.txt", "being rewritten"}, {"new.txt", "still being written"}}));
}

// ---- Deletions on the drive and held deletions.

TEST_F(SyncFaults, ADeletionOnTheDriveNeverTrashesAnEditMadeSinceTheScan) {
  write("f.txt", "v1");
  ASSERT_TRUE(sync().ok());
  server_delete({entry("f.txt")->node_id});
  ASSERT_TRUE(pull_changes(personal(), client()).ok());

  auto done = pass_writing_at("f.txt", "f.txt", "edited at the last moment");
  ASSERT_TRUE(done.ok()) << done.error().display_text();
  EXPECT_EQ(read("f.txt"), "edited at the last moment");
  EXPECT_FALSE(entry("f.txt"));

  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(server_files(), (Files{{"f.txt", "edited at the last moment"}}));
}

TEST_F(SyncFaults, AFolderRenamedOnTheDriveToAnIgnoredNameKeepsItsLocalFiles) {
  write("Архив/a.txt", "a");
  write("Архив/b/c.txt", "c");
  ASSERT_TRUE(sync().ok());
  server_move(entry("Архив")->node_id, "Архив.tmp");

  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(read("Архив/a.txt"), "a");
  EXPECT_EQ(read("Архив/b/c.txt"), "c");
}

TEST_F(SyncFaults, AHeldDeletionGivesWayToANewerVersionFromAnotherDevice) {
  write("Папка/f.csv", "v1");
  ASSERT_TRUE(sync().ok());
  fs::remove(at("Папка/f.csv"));
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(entry("Папка/f.csv")->missing);

  server_put("Папка/f.csv", "v2 from another device");
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(read("Папка/f.csv"), "v2 from another device");
  EXPECT_FALSE(entry("Папка/f.csv")->missing);
  EXPECT_TRUE(pending_items(shared()).empty());
}

TEST_F(SyncFaults, AHeldFolderComesBackForANewerFileInsideAndHoldsTheRest) {
  write("Папка/f.csv", "v1");
  write("Папка/g.csv", "g");
  ASSERT_TRUE(sync().ok());
  fs::remove_all(at("Папка"));
  ASSERT_TRUE(sync().ok());
  ASSERT_EQ(pending_items(shared()), (std::vector<PendingItem>{{"Папка", "folder"}}));

  server_put("Папка/f.csv", "v2 from another device");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(read("Папка/f.csv"), "v2 from another device");
  EXPECT_FALSE(exists("Папка/g.csv"));
  EXPECT_EQ(pending_items(shared()), (std::vector<PendingItem>{{"Папка/g.csv", "file"}}));
}

// A file put at the name of a deletion held for the user (a restore of it
// asked for or not) is the user's new version of that file: it goes to the
// drive over the held version, which the drive keeps among the node's
// earlier versions.
TEST_F(SyncFaults, AFilePutAtAHeldNameIsANewVersionAndTheDriveKeepsTheHeldOne) {
  for (const bool restore_asked : {false, true}) {
    SCOPED_TRACE(restore_asked ? "restore asked" : "held only");
    const std::string name = restore_asked ? "отчёт.docx" : "план.docx";
    write(name, "held version");
    ASSERT_TRUE(sync().ok());
    fs::remove(at(name));
    ASSERT_TRUE(sync().ok());
    const store::Entry held = *entry(name);
    ASSERT_TRUE(held.missing);
    if (restore_asked) restore(shared(), {name});
    write("другой.docx", "another file moved onto the name");
    ASSERT_TRUE(sync().ok());
    fs::rename(at("другой.docx"), at(name));

    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(read(name), "another file moved onto the name");
    EXPECT_EQ(server_files()[name], "another file moved onto the name");
    EXPECT_EQ(server_node(name)->id, held.node_id);
    // Only the moved file's own node waits, held under its old name.
    EXPECT_EQ(pending_items(shared()), (std::vector<PendingItem>{{"другой.docx", "file"}}));
    std::string kept;
    ASSERT_TRUE(client().download_to(held.node_id, held.version_id, [&](std::string_view chunk) {
      kept.append(chunk);
      return true;
    }).ok());
    EXPECT_EQ(kept, "held version");
    server_delete({entry("другой.docx")->node_id});
    ASSERT_TRUE(sync().ok());
  }
}

// A folder deleted on the drive and made anew under its name (by another
// device, while this one held it or still had it) is a new node: the record
// takes its id, so a later deletion on the drive reaches the folder shown.
TEST_F(SyncFaults, AFolderMadeAnewOnTheDriveIsRecordedAsTheNewNode) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held here" : "still here");
    const std::string folder = held ? "Папка" : "Альбом";
    write(folder + "/g.csv", "g");
    ASSERT_TRUE(sync().ok());
    if (held) {
      fs::remove_all(at(folder));
      ASSERT_TRUE(sync().ok());
      ASSERT_TRUE(entry(folder)->missing);
    }
    server_delete({entry(folder)->node_id});
    server_put(folder + "/f.csv", "f from another device");
    ASSERT_TRUE(sync().ok());
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(read(folder + "/f.csv"), "f from another device");
    ASSERT_TRUE(entry(folder).has_value());
    EXPECT_FALSE(entry(folder)->missing);
    EXPECT_EQ(entry(folder)->node_id, server_node(folder)->id);

    fs::remove_all(at(folder));
    ASSERT_TRUE(sync().ok());
    auto asked = delete_remote(shared(), {folder});
    ASSERT_TRUE(asked.ok()) << asked.error();
    const std::string id = (*asked)["id"];
    ASSERT_TRUE(submit_factor(shared(), id, "password", kPassword).ok());
    auto done = submit_factor(shared(), id, "email", admin({"last-mail-code", kEmail}));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ((*done)["state"], "completed");
    ASSERT_TRUE(sync().ok());
    EXPECT_FALSE(server_node(folder).has_value());
    EXPECT_TRUE(pending_items(shared()).empty());
  }
}

// ---- One bad file.

TEST_F(SyncFaults, OneBadFileNeverStopsTheFilesAfterIt) {
  server_put("a.txt", "a from the drive");
  server_put("b.txt", "b from the drive");
  write("d.txt", "d, gone before it is read");
  write("e.txt", "e from here");
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  // The mirror promises other content for a.txt, so its download fails the
  // digest check.
  store::RemoteNode node = mirror_row("a.txt");
  node.sha256 = Sha256Digest::from_hex(std::string(64, '0'));
  personal().save_remote_page({node}, personal().get_cursor());

  PassContext ctx(root(), shared(), personal(), client());
  ctx.before_change = [&](const std::string& rel) {
    if (rel == "b.txt") fs::remove(at("d.txt"));
  };
  auto done = run_pass(ctx);
  ASSERT_TRUE(done.ok()) << done.error().display_text();
  ASSERT_EQ(ctx.problems.size(), 2u);
  EXPECT_EQ(ctx.problems[0], (FileProblem{"a.txt", "Файл пришёл с диска повреждённым"}));
  EXPECT_EQ(ctx.problems[1].path, "d.txt");
  EXPECT_EQ(read("b.txt"), "b from the drive");
  EXPECT_FALSE(exists("a.txt"));
  EXPECT_EQ(server_files().at("e.txt"), "e from here");

  const auto outcome = outcome_of(ctx.problems);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, ErrorKind::Local);
  EXPECT_EQ(outcome.error().display_text().rfind("«a.txt»: Файл пришёл с диска повреждённым; «d.txt»: ", 0), 0u);
}

// ---- A file and a folder of one name.

TEST_F(SyncFaults, AFileAndAFolderOfOneNameAreBothKept) {
  write("Отчёт", "a file here");
  server_put("Отчёт/внутри.txt", "inside the folder there");
  write("Данные/здесь.txt", "inside the folder here");
  server_put("Данные", "a file there");

  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(sync().ok());

  const Files local = local_files();
  EXPECT_EQ(local.at("Отчёт/внутри.txt"), "inside the folder there");
  EXPECT_EQ(local.at("Данные"), "a file there");
  std::string file_copy, folder_copy;
  for (const auto& [path, content] : local) {
    if (content == "a file here") file_copy = path;
    if (content == "inside the folder here") folder_copy = path;
  }
  EXPECT_EQ(file_copy.rfind("Отчёт (конфликт, ПК ", 0), 0u) << file_copy;
  EXPECT_EQ(folder_copy.rfind("Данные (конфликт, ПК ", 0), 0u) << folder_copy;
  EXPECT_NE(folder_copy.find(")/здесь.txt"), std::string::npos) << folder_copy;
  EXPECT_EQ(server_files(), local);
}

// ---- What the scan cannot read.

// Changes the working folder for as long as it lives.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(before_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path before_;
};

TEST_F(SyncFaults, WhatTheScanCannotReadIsNeverTakenForDeleted) {
  // A chain of folders whose own path is usable but so close to the
  // system's path limit that an item with a long name inside it cannot be
  // looked at by its full path: a real read error, whoever runs the test.
  constexpr size_t kDeepLength = 3990;
  std::vector<std::string> chain;
  fs::path deep = root();
  size_t length = deep.native().size();
  while (length + 1 < kDeepLength) {
    const size_t room = kDeepLength - length - 1;
    chain.push_back(std::string(room > 201 ? 200 : room, 'd'));
    length += chain.back().size() + 1;
  }
  for (const std::string& name : chain) {
    InFolder in(deep);
    fs::create_directory(name);
    deep /= name;
  }
  const std::string long_folder(150, 'L');
  const std::string long_file = std::string(150, 'M') + ".txt";
  {
    InFolder in(deep);
    std::ofstream("x.txt") << "readable";
    fs::create_directory(long_folder);
    std::ofstream(fs::path(long_folder) / "f.txt") << "unreadable by its full path";
    std::ofstream(long_file) << "unreadable by its full path";
  }
  std::string deep_rel;
  for (const std::string& name : chain) deep_rel += (deep_rel.empty() ? "" : "/") + name;

  std::set<std::string> unreadable;
  const LocalMap local = scan_local(root(), AccessMode::Personal, &unreadable);
  EXPECT_TRUE(local.count(deep_rel + "/x.txt"));
  EXPECT_EQ(unreadable, (std::set<std::string>{deep_rel + "/" + long_folder, deep_rel + "/" + long_file}));

  // Records and mirror as though everything had been synced before.
  std::vector<store::RemoteNode> nodes;
  int64_t id = 900000;
  std::optional<int64_t> parent;
  std::string rel;
  for (const std::string& name : chain) {
    nodes.push_back(store::RemoteNode{++id, parent, "folder", name, std::nullopt, std::nullopt, 0, false});
    rel += (rel.empty() ? "" : "/") + name;
    personal().put_entry(store::Entry{rel, id, std::nullopt, 0, 0, std::nullopt, "folder", false, false});
    parent = id;
  }
  const auto digest = Sha256Digest::from_hex(std::string(64, 'a'));
  auto add_file = [&](std::optional<int64_t> in, const std::string& name, const std::string& path,
                      const LocalItem& item) {
    nodes.push_back(store::RemoteNode{++id, in, "file", name, 1, digest, item.size, false});
    personal().put_entry(store::Entry{path, id, 1, item.size, item.mtime, digest, "file", false, false});
  };
  add_file(parent, "x.txt", deep_rel + "/x.txt", local.at(deep_rel + "/x.txt"));
  add_file(parent, long_file, deep_rel + "/" + long_file, LocalItem{27, 1, false});
  nodes.push_back(store::RemoteNode{++id, parent, "folder", long_folder, std::nullopt, std::nullopt, 0, false});
  personal().put_entry(
      store::Entry{deep_rel + "/" + long_folder, id, std::nullopt, 0, 0, std::nullopt, "folder", false, false});
  add_file(id, "f.txt", deep_rel + "/" + long_folder + "/f.txt", LocalItem{27, 1, false});
  personal().save_remote_page(nodes, personal().get_cursor());

  auto done = pass();
  EXPECT_TRUE(done.ok()) << done.error().display_text();
  for (const auto& [path, e] : entries()) EXPECT_FALSE(e.missing) << path;
  EXPECT_TRUE(pending_items(shared()).empty());

  InFolder in(deep);
  fs::remove_all(long_folder);
  fs::remove(long_file);
}

}  // namespace
}  // namespace korvel::engine::testing
