// Encrypted uploads and decrypted downloads through the backend against the
// reference server, with parts small enough that files span several.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "safe_fixture.h"
#include "vault/test_vault.h"

namespace korvel::safe::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using namespace std::chrono_literals;

constexpr char kPhrase[] = "фраза";

// Returns the status-change time, which any write or timestamp change moves. A writer cannot put
// it back the way it can put back the modification time.
struct timespec change_time(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ctim;
}

// Waits until the file system's clock has moved past the change time of
// `path` (it advances in ticks of a few milliseconds), so that any later
// change of the file gives it another change time.
void wait_past_change_time(const fs::path& path) {
  const struct timespec then = change_time(path);
  const fs::path probe = path.parent_path() / ".probe";
  for (;;) {
    // Writing the probe stamps it with the file system's current change time, which is then
    // compared with the target's.
    write_file(probe, "");
    const struct timespec now = change_time(probe);
    // Both fields must match for the clock to still be on the same tick; any difference ends the
    // wait.
    if (now.tv_sec != then.tv_sec || now.tv_nsec != then.tv_nsec) break;
    std::this_thread::sleep_for(1ms);
  }
  // Removes the probe so it does not appear in the folder beside the test files.
  fs::remove(probe);
}

// Overwrites the file's bytes where they are, as an editor saving in place
// does: same file, same size.
void rewrite_in_place(const fs::path& path, const std::string& bytes) {
  // Opening with O_WRONLY and no O_TRUNC keeps the same inode and size, so only the content and
  // the change time differ afterwards.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Starts the server with 100000-byte parts, so the larger test files span several parts. SetUp
// also switches the Safe on and unlocks it, so every test starts open.
class SafeTransfer : public SafeFixture {
 protected:
  void SetUp() override {
    start({"--part-bytes", "100000"});
    made_ = vault::testing::make_vault(kPhrase);
    const auto& k = made_.keys;
    root_ = set_vault(Json{{"salt", k.salt}, {"iterations", k.iterations}, {"iv", k.iv}, {"wrapped", k.wrapped},
                           {"recovery_iv", k.recovery_iv}, {"recovery_wrapped", k.recovery_wrapped}});
    result_of("safe_unlock", {{"secret", kPhrase}, {"recovery", false}});
  }

  fs::path local(const std::string& name, const std::string& bytes) {
    fs::path path = files_.path() / name;
    write_file(path, bytes);
    return path;
  }
  // A folder of 0 means the root.
  CommandResult upload_result(const std::vector<fs::path>& paths, int64_t folder = 0) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    return app_.call("safe_upload", {{"folderId", folder ? folder : root_}, {"paths", list}});
  }
  // Looks the name up in the root listing. If it is missing, the test fails without stopping and
  // gets a null Json back.
  Json item(const std::string& name) {
    Json listing = result_of("safe_list", {{"folderId", nullptr}});
    for (const auto& i : listing["items"])
      if (i["name"] == name) return i;
    ADD_FAILURE() << "no item " << name << " in " << listing.dump();
    return Json();
  }
  // Passes the stored size from the listing entry along with the id and name.
  CommandResult download(const Json& entry, const fs::path& folder) {
    return app_.call("safe_download", {{"nodeId", entry["id"]},
                                       {"name", entry["name"]},
                                       {"storedSize", entry["stored_size"]},
                                       {"folder", folder.string()}});
  }

  vault::testing::MadeVault made_;
  int64_t root_ = 0;
  TempDir files_;
  TempDir saved_;
};

TEST_F(SafeTransfer, FilesOfEverySizeGoUpEncryptedAndComeBackTheSame) {
  // The sizes cover an empty file, a single byte, and more than one plain chunk.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"пусто.txt", ""},
      {"один.bin", "x"},
      {"большой.bin", pattern(vault::kPlainChunkBytes + 12345, 1)},
  };
  std::vector<fs::path> paths;
  for (const auto& [name, bytes] : files) paths.push_back(local(name, bytes));
  auto uploaded = upload_result(paths);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error();
  EXPECT_EQ(*uploaded, 3);

  for (const auto& [name, bytes] : files) {
    Json entry = item(name);
    EXPECT_EQ(entry["kind"], "file");
    EXPECT_EQ(entry["size"], bytes.size()) << name;
    // The stored size must match vault::stored_size for the plain size, which includes the empty
    // file.
    EXPECT_EQ(entry["stored_size"], vault::stored_size(bytes.size())) << name;
    auto saved = download(entry, saved_.path());
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, (saved_.path() / name).string());
    EXPECT_EQ(read_file(saved->get<std::string>()), bytes) << name;
  }
  // Pins the stored size of an empty file to a fixed figure.
  EXPECT_EQ(item("пусто.txt")["stored_size"], 88);
  // The server holds only ciphertext.
  const fs::path raw = saved_.path() / "raw";
  // Fetched through the raw client, the download is the server's stored bytes, not decrypted ones.
  ASSERT_TRUE(raw_->download(item("большой.bin")["id"], std::nullopt, raw).ok());
  const std::string stored = read_file(raw);
  // Expects the stored bytes to start with the marker "KRV1".
  EXPECT_EQ(stored.substr(0, 4), "KRV1");
  // A 64-byte slice taken from inside the plaintext must not appear anywhere in the stored bytes.
  EXPECT_EQ(stored.find(files[2].second.substr(1000, 64)), std::string::npos);
}

TEST_F(SafeTransfer, ASameNameInAnotherCaseBecomesANewVersionAndAFolderRefuses) {
  ASSERT_TRUE(upload_result({local("photo.jpg", "old")}).ok());
  result_of("safe_mkdir", {{"folderId", root_}, {"name", "docs"}});
  auto again = upload_result({local("photo.JPG", "new content")});
  ASSERT_TRUE(again.ok()) << again.error();
  Json listing = result_of("safe_list", {{"folderId", nullptr}});
  ASSERT_EQ(listing["items"].size(), 2u) << listing.dump();
  // Folders are listed before files, so index 1 is the photo.
  Json photo = listing["items"][1];
  EXPECT_EQ(photo["name"], "photo.jpg") << "the stored name is reused";
  // The size is 11, the length of "new content", so the second upload replaced the old content
  // under the old name.
  EXPECT_EQ(photo["size"], 11);

  auto refused = upload_result({local("a.txt", "a"), local("Docs", "d"), local("z.txt", "z")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Здесь уже есть папка «Docs»");
  listing = result_of("safe_list", {{"folderId", nullptr}});
  std::vector<std::string> names;
  for (const auto& i : listing["items"]) names.push_back(i["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "a.txt", "photo.jpg"}));
}

TEST_F(SafeTransfer, OneNameTwiceInABatchIsOneFileWithTheLastContent) {
  fs::create_directories(files_.path() / "first");
  fs::create_directories(files_.path() / "second");
  write_file(files_.path() / "first" / "report.txt", "first");
  write_file(files_.path() / "second" / "REPORT.txt", "second, longer");
  auto uploaded = upload_result({files_.path() / "first" / "report.txt", files_.path() / "second" / "REPORT.txt"});
  ASSERT_TRUE(uploaded.ok()) << uploaded.error();
  // Both paths count as uploaded, yet they give one item. It keeps the first spelling of the name
  // and the last file's content.
  EXPECT_EQ(*uploaded, 2);
  Json listing = result_of("safe_list", {{"folderId", nullptr}});
  ASSERT_EQ(listing["items"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["items"][0]["name"], "report.txt");
  auto saved = download(listing["items"][0], saved_.path());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_file(saved->get<std::string>()), "second, longer");
}

TEST_F(SafeTransfer, UploadFailuresNameTheFile) {
  // Errors start with the file's base name. A path with a trailing slash has no base name and gets
  // the invalid-file-name error instead.
  EXPECT_EQ(upload_result({files_.path() / "нет.txt"}).error(), "нет.txt: No such file or directory");
  EXPECT_EQ(upload_result({files_.path().string() + "/"}).error(), "Недопустимое имя файла");
  // A FIFO would keep the upload waiting for a writer forever.
  ASSERT_EQ(::mkfifo((files_.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(upload_result({files_.path() / "pipe"}).error(), "pipe: Invalid argument");
  // A 161-character name is refused as too long for the Safe.
  const std::string long_name(161, 'a');
  EXPECT_EQ(upload_result({local(long_name.substr(0, 161), "x")}).error(),
            "Имя «" + long_name + "» слишком длинное для «Сейфа»");
  server_->admin({"fail", "/uploads", "500", "1"});
  auto failed = upload_result({local("f.txt", "x")});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("f.txt: ", 0), 0u) << failed.error();
  EXPECT_EQ(result_of("safe_list", {{"folderId", nullptr}})["items"], Json::array());
  // An empty path list is not an error; it answers 0 files.
  EXPECT_EQ(result_of("safe_upload", {{"folderId", root_}, {"paths", Json::array()}}), 0);
}

TEST_F(SafeTransfer, DownloadsTakeTheNextFreeNameAndACutLeavesNothing) {
  ASSERT_TRUE(upload_result({local("report.pdf", pattern(300000, 2))}).ok());
  write_file(saved_.path() / "report.pdf", "mine");
  write_file(saved_.path() / "report (2).pdf", "mine too");
  auto saved = download(item("report.pdf"), saved_.path());
  ASSERT_TRUE(saved.ok()) << saved.error();
  // "report.pdf" and "report (2).pdf" already exist, so the download takes "report (3).pdf" and
  // leaves both untouched.
  EXPECT_EQ(*saved, (saved_.path() / "report (3).pdf").string());
  EXPECT_EQ(read_file(saved_.path() / "report.pdf"), "mine");

  TempDir empty;
  // The server is told to drop /nodes/ responses. The download then fails with the
  // incomplete-download error and leaves the empty folder empty, with no partial file.
  server_->admin({"drop", "/nodes/", "1"});
  auto cut = download(item("report.pdf"), empty.path());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind("Файл скачался не полностью: ", 0), 0u) << cut.error();
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST_F(SafeTransfer, AFileRewrittenDuringItsUploadIsRefusedAndTheDriveKeepsTheOldVersionWhole) {
  enum class Writer { InPlace, InPlaceWithTheOldTimePutBack };
  // About two chunks and 5000 bytes, so several chunks remain to be read after the first part has
  // gone.
  const std::string old_bytes = pattern(2 * vault::kPlainChunkBytes + 5000, 3);
  const std::string new_bytes = pattern(old_bytes.size(), 4);
  for (Writer writer : {Writer::InPlace, Writer::InPlaceWithTheOldTimePutBack}) {
    SCOPED_TRACE(static_cast<int>(writer));
    const fs::path path = local("отчёт.bin", old_bytes);
    ASSERT_TRUE(upload_result({path}).ok());
    // Moves the modification time an hour back. The second writer restores exactly this value, so
    // in that round only the change time reveals the rewrite.
    const auto old_time = fs::last_write_time(path) - 1h;
    fs::last_write_time(path, old_time);
    // Without this wait, a rewrite within the same clock tick could keep the change time and go
    // unnoticed.
    wait_past_change_time(path);

    // The first part has gone and the first chunk was read; the rest of the
    // file is read after the writer is done.
    int parts = 0;
    // after_part runs after each part is sent. Only the first call rewrites the file.
    slot().after_part = [&] {
      if (++parts != 1) return;
      rewrite_in_place(path, new_bytes);
      // Putting the old modification time back hides the change from any check that looks only at
      // that time.
      if (writer == Writer::InPlaceWithTheOldTimePutBack) fs::last_write_time(path, old_time);
    };
    auto torn = upload_result({path});
    slot().after_part = nullptr;
    ASSERT_FALSE(torn.ok());
    EXPECT_EQ(torn.error(), "отчёт.bin: Файл изменился во время отправки");

    auto saved = download(item("отчёт.bin"), saved_.path());
    ASSERT_TRUE(saved.ok()) << saved.error();
    // The refused upload did not replace the stored version, which still decrypts to the old
    // bytes.
    EXPECT_TRUE(read_file(saved->get<std::string>()) == old_bytes) << "the drive keeps the old version";
    // Removes the saved copy so the next round's download lands under the same name instead of a
    // numbered one.
    fs::remove(saved->get<std::string>());
  }
  // Unchanged, the file goes up as its new version.
  ASSERT_TRUE(upload_result({files_.path() / "отчёт.bin"}).ok());
  auto saved = download(item("отчёт.bin"), saved_.path());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(read_file(saved->get<std::string>()) == new_bytes);
}

TEST_F(SafeTransfer, QuickCommandsAnswerWhileEveryTransferWorkerIsHeld) {
  slot().after_part = [gate = gate_] { gate->arrive_and_wait(); };
  std::vector<std::future<CommandResult>> uploads;
  // One single-file upload per worker, so all kTransferWorkers workers are busy at once.
  for (int i = 0; i < app::LocalBackend::kTransferWorkers; ++i) {
    const fs::path path = local("file-" + std::to_string(i) + ".txt", "x");
    uploads.push_back(call_later("safe_upload", {{"folderId", root_}, {"paths", {path.string()}}}));
  }
  ASSERT_TRUE(gate_->wait_for_arrivals(app::LocalBackend::kTransferWorkers, 120s));

  // The limit only keeps a broken build from hanging here; the transfers
  // stay held until the answers are in.
  auto state = call_later("safe_state");
  auto listing = call_later("safe_list", {{"folderId", nullptr}});
  ASSERT_EQ(state.wait_for(120s), std::future_status::ready) << "safe_state waited behind the transfers";
  ASSERT_EQ(listing.wait_for(120s), std::future_status::ready) << "safe_list waited behind the transfers";
  // The uploads must still be waiting, which shows state and list were answered while every
  // transfer worker stayed held.
  for (auto& upload : uploads) EXPECT_EQ(upload.wait_for(0s), std::future_status::timeout);
  CommandResult state_answer = state.get();
  ASSERT_TRUE(state_answer.ok()) << state_answer.error();
  EXPECT_EQ(*state_answer, (Json{{"enabled", true}, {"open", true}}));
  CommandResult listed = listing.get();
  ASSERT_TRUE(listed.ok()) << listed.error();

  gate_->open();
  for (auto& upload : uploads) {
    CommandResult done = upload.get();
    ASSERT_TRUE(done.ok()) << done.error();
    // Each upload answers 1, the number of files it sent.
    EXPECT_EQ(*done, 1);
  }
}

}  // namespace
}  // namespace korvel::safe::testing
