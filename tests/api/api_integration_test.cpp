// The API client against the reference drive server on loopback: sign-in,
// folders, feeds, transfers, confirmations, company, Safe keys and devices,
// plus the server's fault injection for broken answers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "test_server.h"

namespace korvel::api {
namespace {

using nlohmann::json;

// The same credentials create the user in SetUp, sign in directly in the sign-in test and serve as
// the password factor of a deletion confirmation.
constexpr char kEmail[] = "anna@example.com";
constexpr char kPassword[] = "пароль-анны";

// Lower-case hex SHA-256 of the content; uploads announce it and the feed's sha256 is compared
// against it, so both sides must use this exact form.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Each test gets its own server started with 4-byte parts, a signed-in client, and a scratch
// folder beside the server's data whose name carries the port, so servers running at once never
// share it.
class ReferenceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(korvel::testing::server_binary()))
      GTEST_SKIP() << "korvel-server is not built in KORVEL_BUILD_DIR";
    // With 4-byte parts even tiny contents travel in several parts: 9 bytes go as 4 + 4 + 1.
    auto started = korvel::testing::TestServer::start({"--part-bytes", "4"});
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
    auto token = server_->add_user_and_sign_in(kEmail, kPassword);
    ASSERT_TRUE(token.ok()) << token.error();
    auto client = ApiClient::create(server_->address() + "/", *token);
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
    files_ = server_->data().parent_path() / ("client-" + std::to_string(server_->port()));
    std::filesystem::create_directories(files_);
  }
  // files_ stays empty when SetUp skipped or failed early, so nothing is removed then; removal
  // errors are ignored.
  void TearDown() override {
    std::error_code ignored;
    if (!files_.empty()) std::filesystem::remove_all(files_, ignored);
  }

  // Puts the content into the scratch folder and returns its path for an upload's local_file.
  std::filesystem::path write_local(const std::string& name, const std::string& content) {
    std::ofstream(files_ / name, std::ios::binary) << content;
    return files_ / name;
  }

  // base names the version an update replaces; if_absent asks to create only when the name is
  // free. Both cases give Conflict when they do not hold, as the versions test checks.
  ApiResult<UploadResult> upload(const std::string& name, const std::string& content,
                                 std::optional<int64_t> parent = std::nullopt,
                                 std::optional<int64_t> base = std::nullopt, bool if_absent = false) {
    return client_->upload({.parent_id = parent, .name = name, .local_file = write_local(name, content),
                            .sha256 = sha256_hex(content), .base_version = base, .if_absent = if_absent});
  }

  // Every node of the personal feed from the start, by id (latest state).
  std::map<int64_t, SyncNode> feed() {
    // Later pages overwrite earlier entries of the same id, so the map ends with each node's
    // latest state.
    std::map<int64_t, SyncNode> nodes;
    int64_t since = 0;
    for (;;) {
      auto page = client_->sync_changes(since);
      EXPECT_TRUE(page.ok()) << page.error().display_text();
      // A failed page is already recorded as a test failure; the nodes gathered so far are
      // returned.
      if (!page.ok()) return nodes;
      for (const SyncNode& node : page->items) nodes[node.id] = node;
      since = page->cursor;
      if (!page->more) return nodes;
    }
  }

  std::unique_ptr<korvel::testing::TestServer> server_;
  std::optional<ApiClient> client_;
  std::filesystem::path files_;
};

TEST_F(ReferenceServer, SignInWithPasswordAndOneTimeCode) {
  LoginRequest request{kEmail, "wrong", std::nullopt, "host", "linux"};
  auto refused = login(server_->address(), request);
  ASSERT_FALSE(refused.ok());
  // A refused password is not a rejected device token: the sign-in shows
  // the server's own detail.
  EXPECT_EQ(refused.error().kind, ApiErrorKind::Forbidden);
  EXPECT_EQ(refused.error().command_text(), "Неверный e-mail или пароль");

  request.password = kPassword;
  auto signed_in = login(server_->address(), request);
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().display_text();
  EXPECT_EQ(signed_in->user.email, kEmail);
  EXPECT_FALSE(signed_in->user.totp_enabled);
  EXPECT_FALSE(signed_in->token.empty());

  // Once TOTP is on, the right password alone is answered with "need_totp" until the current code
  // from the server's admin tool is added.
  ASSERT_EQ(server_->admin({"enable-totp", kEmail}).status, 0);
  auto needs_code = login(server_->address(), request);
  ASSERT_FALSE(needs_code.ok());
  EXPECT_EQ(needs_code.error().command_text(), "need_totp");
  request.totp = server_->admin({"totp-now", kEmail}).output;
  auto with_code = login(server_->address(), request);
  ASSERT_TRUE(with_code.ok()) << with_code.error().display_text();
  EXPECT_TRUE(with_code->user.totp_enabled);
}

TEST_F(ReferenceServer, UploadsVersionsAndDownloadsThroughParts) {
  auto folder = client_->create_folder("Документы", std::nullopt);
  ASSERT_TRUE(folder.ok()) << folder.error().display_text();
  // Creating an existing folder name again is not a conflict: it answers the same folder.
  auto again = client_->create_folder("Документы", std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, folder->id);

  const std::string first = "abcdefghi";  // 2 × 4 + 1 bytes: three parts
  auto v1 = upload("отчёт.txt", first, folder->id, std::nullopt, true);
  ASSERT_TRUE(v1.ok()) << v1.error().display_text();
  // The explicit length keeps the embedded NUL: "вторая" is 12 UTF-8 bytes, the NUL 1 and "версия"
  // 12, giving 25.
  const std::string second = std::string("вторая\0версия", 25);
  auto v2 = upload("отчёт.txt", second, folder->id, v1->version_id);
  ASSERT_TRUE(v2.ok()) << v2.error().display_text();
  EXPECT_EQ(v2->node_id, v1->node_id);
  EXPECT_NE(v2->version_id, v1->version_id);

  // An update based on v1 after v2 exists is stale and refused; so is if_absent on a name already
  // taken.
  auto stale = upload("отчёт.txt", "третья", folder->id, v1->version_id);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind, ApiErrorKind::Conflict);
  auto exists = upload("отчёт.txt", "новая", folder->id, std::nullopt, true);
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().kind, ApiErrorKind::Conflict);

  const auto nodes = feed();
  ASSERT_EQ(nodes.count(v1->node_id), 1u);
  const SyncNode& file = nodes.at(v1->node_id);
  EXPECT_EQ(file.parent_id, folder->id);
  EXPECT_EQ(file.version_id, v2->version_id);
  EXPECT_EQ(file.sha256, sha256_hex(second));
  EXPECT_EQ(file.size, static_cast<int64_t>(second.size()));

  // Without a version the latest content comes back; with v1's id the first content does.
  ASSERT_TRUE(client_->download(v1->node_id, std::nullopt, files_ / "latest").ok());
  ASSERT_TRUE(client_->download(v1->node_id, v1->version_id, files_ / "first").ok());
  EXPECT_EQ(read_file(files_ / "latest"), second);
  EXPECT_EQ(read_file(files_ / "first"), first);

  // A download of an unknown version fails and leaves an existing target file as it was.
  std::ofstream(files_ / "kept") << "kept";
  auto missing = client_->download(v1->node_id, 999999, files_ / "kept");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ApiErrorKind::Failed);
  EXPECT_EQ(read_file(files_ / "kept"), "kept");

  // Empty content uploads and downloads back as an empty file.
  auto empty = upload("пусто", "", folder->id);
  ASSERT_TRUE(empty.ok()) << empty.error().display_text();
  ASSERT_TRUE(client_->download(empty->node_id, std::nullopt, files_ / "empty").ok());
  EXPECT_EQ(read_file(files_ / "empty"), "");
}

TEST_F(ReferenceServer, AFailedCompletionLeavesNoFile) {
  // The server's fault injection makes one request under "/uploads/" answer 500; the failed upload
  // must leave no node of that name in the feed.
  ASSERT_EQ(server_->admin({"fail", "/uploads/", "500", "1"}).status, 0);
  auto failed = upload("a.txt", "", std::nullopt);  // no parts: completion is the first "/uploads/…"
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ApiErrorKind::Failed);
  EXPECT_FALSE(failed.error().message.empty());
  for (const auto& [id, node] : feed()) EXPECT_NE(node.name, "a.txt");

  // The content is "content" but the announced digest is that of "other".
  auto wrong_digest = client_->upload(
      {.name = "b.txt", .local_file = write_local("b.txt", "content"), .sha256 = sha256_hex("other")});
  ASSERT_FALSE(wrong_digest.ok());
  // Content that does not hash to its announced digest changed while it was
  // read: a local change in progress, never an edit on the drive.
  EXPECT_EQ(wrong_digest.error().kind, ApiErrorKind::Failed);
  EXPECT_TRUE(wrong_digest.error().content_changed);
  EXPECT_TRUE(upload("b.txt", "content").ok()) << "the abandoned session must not block the name";
}

TEST_F(ReferenceServer, ADownloadThatBreaksOffKeepsThePartialFile) {
  // 40 bytes in 4-byte parts: ten parts, so a dropped connection can stop between parts.
  const std::string content(40, 'z');  // ten parts of 4 bytes
  auto uploaded = client_->upload({.name = "big", .local_file = write_local("big", content),
                                   .sha256 = sha256_hex(content)});
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().display_text();
  // The injected drop breaks the download connection; the partial file stays and must be a true
  // prefix of the content.
  ASSERT_EQ(server_->admin({"drop", "/nodes/", "1"}).status, 0);
  auto broken = client_->download(uploaded->node_id, std::nullopt, files_ / "partial");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, ApiErrorKind::Unreachable);
  const std::string partial = read_file(files_ / "partial");
  EXPECT_LT(partial.size(), content.size());
  EXPECT_EQ(partial, content.substr(0, partial.size()));
}

// File content runs under a stall limit, not the whole-request limit: a
// download that keeps moving finishes however long it takes, one that stops
// moving ends, and JSON requests keep their whole-request limit. The limits
// are shrunk so that the slow line takes seconds, not hours.
TEST(TransferLimits, ContentEndsOnlyWhenItStallsAndJsonKeepsItsWholeLimit) {
  if (!std::filesystem::exists(korvel::testing::server_binary()))
    GTEST_SKIP() << "korvel-server is not built in KORVEL_BUILD_DIR";
  // This server uses its default part size, not the fixture's 4 bytes.
  auto server = korvel::testing::TestServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  auto token = (*server)->add_user_and_sign_in(kEmail, kPassword);
  ASSERT_TRUE(token.ok()) << token.error();
  const auto files = (*server)->data().parent_path() / ("limits-" + std::to_string((*server)->port()));
  std::filesystem::create_directories(files);
  std::string content;
  // Comma-separated counting numbers until at least 64 KiB, so content comes in four or more 16
  // KiB pieces and any misplaced piece changes the comparison.
  for (int i = 0; content.size() < 64 * 1024; ++i) content += std::to_string(i) + ",";
  std::ofstream(files / "slow.bin", std::ios::binary) << content;

  TimeLimits limits;
  // With a 500 ms pause before the answer and before each of four or more pieces, the first case
  // lasts at least 2.5 s: over the 1 s whole-request limit, yet no pause reaches the 2 s stall
  // limit. 5000 ms exceeds the stall limit; 2500 ms exceeds a JSON request's whole limit.
  limits.whole_request = std::chrono::milliseconds(1000);
  limits.stall = std::chrono::seconds(2);
  auto client = ApiClient::create((*server)->address(), *token, limits);
  ASSERT_TRUE(client.ok());
  auto uploaded = client->upload({.name = "slow.bin", .local_file = files / "slow.bin", .sha256 = sha256_hex(content)});
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().display_text();

  struct Case {
    std::string what;
    std::string pause_ms;  // before the answer and before each 16 KiB piece of content
    bool download;         // else a JSON request
    bool succeeds;
  };
  const Case cases[] = {
      {"content that keeps moving past the whole-request limit", "500", true, true},
      {"content that stops moving", "5000", true, false},
      {"a JSON answer later than its whole-request limit", "2500", false, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ((*server)->admin({"slow", c.download ? "/nodes/" : "/sync/changes", c.pause_ms, "1"}).status, 0);
    ApiResult<void> outcome;
    if (c.download) {
      outcome = client->download(uploaded->node_id, std::nullopt, files / "back.bin");
    } else {
      auto changes = client->sync_changes(0);
      // Only the JSON failure is stored; on success outcome stays as constructed.
      if (!changes.ok()) outcome = changes.error();
    }
    EXPECT_EQ(outcome.ok(), c.succeeds) << c.what;
    if (!outcome.ok()) {
      EXPECT_EQ(outcome.error().kind, ApiErrorKind::Unreachable) << c.what;
    } else if (c.download) {
      EXPECT_EQ(read_file(files / "back.bin"), content) << c.what;
    }
    // Faults are cleared after each case so a slow rule cannot reach the next one.
    ASSERT_EQ((*server)->admin({"clear-faults"}).status, 0);
  }
  // This test has no fixture, so it removes its own folder.
  std::filesystem::remove_all(files);
}

TEST_F(ReferenceServer, FolderListingRenameAndMove) {
  auto top = client_->create_folder("Папка", std::nullopt);
  auto inner = client_->create_folder("Внутри", top->id);
  ASSERT_TRUE(top.ok() && inner.ok());
  auto file = upload("f.txt", "abc", inner->id);
  ASSERT_TRUE(file.ok());

  auto listing = client_->list_folder(inner->id);
  ASSERT_TRUE(listing.ok()) << listing.error().display_text();
  ASSERT_EQ(listing->items.size(), 1u);
  EXPECT_EQ(listing->items[0].name, "f.txt");
  EXPECT_EQ(listing->items[0].size, 3);
  ASSERT_FALSE(listing->path.empty());
  // The listing's path ends at the listed folder itself.
  EXPECT_EQ(listing->path.back().id, inner->id);

  ASSERT_TRUE(client_->rename_node(file->node_id, "g.txt").ok());
  // Moving to no parent with a new name puts the file at the top level, which the feed shows as an
  // empty parent_id.
  ASSERT_TRUE(client_->move_node(file->node_id, "h.txt", std::nullopt).ok());
  const SyncNode moved = feed().at(file->node_id);
  EXPECT_EQ(moved.name, "h.txt");
  EXPECT_FALSE(moved.parent_id);

  // A folder cannot take the name of a file already at the same level.
  auto clash = client_->create_folder("h.txt", std::nullopt);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().kind, ApiErrorKind::Conflict);
  EXPECT_FALSE(clash.error().message.empty());
}

TEST_F(ReferenceServer, DeletionGoesThroughAConfirmation) {
  auto file = upload("удалить.txt", "x");
  ASSERT_TRUE(file.ok());
  auto confirmation = client_->create_confirmation({file->node_id});
  ASSERT_TRUE(confirmation.ok()) << confirmation.error().display_text();
  EXPECT_EQ((*confirmation)["state"], "pending");
  // Deleting needs two factors, a password and an e-mailed code, and stays pending until both are
  // done.
  EXPECT_EQ((*confirmation)["required"], json::array({"password", "email"}));
  const std::string id = (*confirmation)["id"];

  auto wrong = client_->submit_factor(id, "password", "не тот");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display_text(), "Неверный код");
  // The confirmation id is shaped like a path; afterwards listing devices must still succeed,
  // showing the request reached no device endpoint.
  auto sneaky = client_->submit_factor("../../devices/1?x", "password", kPassword);
  ASSERT_FALSE(sneaky.ok());
  ASSERT_TRUE(client_->list_devices().ok()) << "the encoded id must not reach another endpoint";

  auto half = client_->submit_factor(id, "password", kPassword);
  ASSERT_TRUE(half.ok()) << half.error().display_text();
  EXPECT_EQ((*half)["state"], "pending");
  EXPECT_EQ((*half)["done"], json::array({"password"}));
  // The e-mailed code is read from the server's last mail to the user.
  auto done = client_->submit_factor(id, "email", server_->admin({"last-mail-code", kEmail}).output);
  ASSERT_TRUE(done.ok()) << done.error().display_text();
  EXPECT_EQ((*done)["state"], "completed");
  // The deleted file was the only node, so a feed from 0 comes back empty.
  EXPECT_TRUE(feed().empty()) << "a feed from 0 lists live nodes only";

  auto other = upload("оставить.txt", "y");
  auto pending = client_->create_confirmation({other->node_id});
  ASSERT_TRUE(pending.ok());
  // A cancelled confirmation deletes nothing: the file stays in the feed.
  EXPECT_TRUE(client_->cancel_confirmation((*pending)["id"].get<std::string>()).ok());
  EXPECT_EQ(feed().count(other->node_id), 1u);
}

TEST_F(ReferenceServer, CompanyFeedAndVaultKeys) {
  // No company membership yet: the call succeeds with no page.
  auto none = client_->company_changes(0);
  ASSERT_TRUE(none.ok()) << none.error().display_text();
  EXPECT_FALSE(none->has_value());

  const std::string company = "ООО Ромашка";
  ASSERT_EQ(server_->admin({"add-company", company}).status, 0);
  // The admin tool prints the new folder's id, which the readonly list must hold as a number.
  const std::string folder_id = server_->admin({"add-company-folder", company, "Бухгалтерия"}).output;
  ASSERT_EQ(server_->admin({"add-member", company, kEmail, "--readonly-folder", "Бухгалтерия"}).status, 0);
  auto page = client_->company_changes(0);
  ASSERT_TRUE(page.ok()) << page.error().display_text();
  ASSERT_TRUE(page->has_value());
  EXPECT_EQ((*page)->company, "ООО Ромашка");
  EXPECT_EQ((*page)->readonly, std::vector<int64_t>{std::stoll(folder_id)});
  EXPECT_FALSE((*page)->scope.empty());

  auto no_vault = client_->get_vault();
  ASSERT_TRUE(no_vault.ok());
  EXPECT_FALSE(no_vault->has_value());
  // The server stores these fields as given; only iterations and the root id it assigns are
  // checked here.
  const json keys = {{"salt", "c2FsdA=="}, {"iterations", 600000}, {"iv", "aXY="}, {"wrapped", "d3I="},
                     {"recovery_iv", "cml2"}, {"recovery_wrapped", "cnc="}};
  std::ofstream(files_ / "vault.json") << keys.dump();
  const std::string root = server_->admin({"set-vault", kEmail, (files_ / "vault.json").string()}).output;
  auto vault = client_->get_vault();
  ASSERT_TRUE(vault.ok()) << vault.error().display_text();
  ASSERT_TRUE(vault->has_value());
  EXPECT_EQ((*vault)->iterations, 600000u);
  EXPECT_EQ((*vault)->root_id, std::stoll(root));
}

TEST_F(ReferenceServer, DeletingTheCurrentDeviceEndsItsToken) {
  auto devices = client_->list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().display_text();
  // current_device_id picks this client's own device out of the list; deleting it ends the token,
  // so the next request is Unauthorized.
  auto current = current_device_id(*devices);
  ASSERT_TRUE(current);
  ASSERT_TRUE(client_->delete_device(*current).ok());
  auto after = client_->sync_changes(0);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, ApiErrorKind::Unauthorized);
}

TEST_F(ReferenceServer, ThreadsUploadAndDownloadAtOnce) {
  // Each thread gets its own content (100 + 37 × t bytes of its own letter), its own name and its
  // own copy of the client, and writes only its own slot of problems; all slots must stay empty.
  constexpr int kThreads = 6;
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    std::string content(100 + t * 37, static_cast<char>('a' + t));
    std::string name = "параллельно-" + std::to_string(t);
    write_local(name, content);
    threads.emplace_back([&, t, content, name, client = *client_] {
      auto uploaded = client.upload({.name = name, .local_file = files_ / name, .sha256 = sha256_hex(content)});
      // void(...) lets the lambda record the problem and end the thread in one statement.
      if (!uploaded.ok()) return void(problems[t] = uploaded.error().display_text());
      auto downloaded = client.download(uploaded->node_id, std::nullopt, files_ / (name + ".back"));
      if (!downloaded.ok()) return void(problems[t] = downloaded.error().display_text());
      if (read_file(files_ / (name + ".back")) != content) problems[t] = "content differs";
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(problems, std::vector<std::string>(kThreads));
}

}  // namespace
}  // namespace korvel::api
