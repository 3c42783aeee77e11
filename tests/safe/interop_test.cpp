// The stored formats against a second implementation written with WebCrypto
// alone (peer/vault_peer.mjs, run by Node): Korvel opens a vault, names and
// files the peer made, and the peer opens what Korvel uploaded.
#include <cstdio>

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "safe_fixture.h"

namespace korvel::safe::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// The phrase the peer is given, precomposed; Korvel gets it decomposed.
constexpr char kPhraseNfc[] = "Ёжик в тумане — \xC3\xA9t\xC3\xA9";
// KorvelOpensWhatThePeerMade unlocks with this form a vault the peer made from kPhraseNfc, so its
// listing succeeds only if both forms open the vault; the other test unlocks with kPhraseNfc.
constexpr char kPhraseNfd[] = "\xD0\x95\xCC\x88жик в тумане — e\xCC\x81te\xCC\x81";

// Each run writes the request to request.json in the scratch folder and feeds it to the Node
// script on stdin; the file is rewritten for every call.
class Peer {
 public:
  explicit Peer(const fs::path& scratch) : scratch_(scratch) {}

  // Runs one peer command with `request` and answers its JSON.
  Json run(const std::string& command, const Json& request) {
    const fs::path input = scratch_ / "request.json";
    write_file(input, request.dump());
    // KORVEL_SOURCE_DIR locates the script; when it is unset the current directory is used.
    const char* source = std::getenv("KORVEL_SOURCE_DIR");
    const std::string line = "node '" + std::string(source ? source : ".") + "/tests/safe/peer/vault_peer.mjs' " +
                             command + " < '" + input.string() + "'";
    std::string out;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      // pclose gives the script's exit status. A nonzero exit fails the test, but its output is
      // still parsed.
      EXPECT_EQ(::pclose(pipe), 0) << line;
    }
    // Parsed without exceptions: empty or broken output becomes a discarded value rather than an
    // object, which is what SetUp's is_object check catches.
    return Json::parse(out, nullptr, false);
  }

 private:
  fs::path scratch_;
};

// Zero only when `node --version` ran and exited with 0.
bool have_node() { return std::system("node --version > /dev/null 2>&1") == 0; }

class Interop : public SafeFixture {
 protected:
  void SetUp() override {
    // Skipped before start, so no server is launched when Node is missing.
    if (!have_node()) GTEST_SKIP() << "node is not installed (scripts/install-deps installs it)";
    // With 300000-byte parts, the 2 MiB file of the first test uploads in several parts.
    start({"--part-bytes", "300000"});
    // The low iteration count keeps key derivation quick. root_id goes in as 0 and is replaced
    // below by the id that set_vault answers.
    Json made = peer_.run("make-vault", {{"phrase", kPhraseNfc}, {"iterations", 2000}, {"root_id", 0}});
    ASSERT_TRUE(made.is_object()) << "peer answered nothing";
    vault_ = made["vault"];
    recovery_ = made["recovery"];
    Json stored = vault_;
    // The server is given the vault without root_id; the peer's copy then gets the server's id, so
    // that later peer requests carry it.
    stored.erase("root_id");
    root_ = set_vault(stored);
    vault_["root_id"] = root_;
  }

  // Every peer request carries the vault and the precomposed phrase, so the peer derives its keys
  // on its own.
  Json peer_request(Json fields) {
    fields["vault"] = vault_;
    fields["phrase"] = kPhraseNfc;
    return fields;
  }

  // Uploads bytes as they are (already encrypted) under a stored name.
  void put_raw(const std::string& stored_name, const std::string& bytes) {
    // Nothing is encrypted here. Part n is bytes [n × part_bytes, (n + 1) × part_bytes), and
    // substr shortens the last one: 700000 bytes go as 300000, 300000 and 100000.
    auto session = raw_->create_upload(stored_name, bytes.size(), root_);
    ASSERT_TRUE(session.ok()) << session.error().display_text();
    for (uint64_t n = 0; n < session->parts; ++n) {
      const std::string part = bytes.substr(n * session->part_bytes, session->part_bytes);
      ASSERT_TRUE(raw_->put_part(session->id, n, part).ok());
    }
    ASSERT_TRUE(raw_->complete_upload(session->id).ok());
  }

  TempDir scratch_;
  Peer peer_{scratch_.path()};
  Json vault_;
  std::string recovery_;
  int64_t root_ = 0;
};

TEST_F(Interop, KorvelOpensWhatThePeerMade) {
  const std::string plain = pattern(2 * 1048576 + 3, 5);
  write_file(scratch_.path() / "plain", plain);
  Json file = peer_.run("encrypt-file", peer_request({{"input", (scratch_.path() / "plain").string()},
                                                      {"output", (scratch_.path() / "stored").string()}}));
  // The peer's stored size must equal Korvel's formula for the same plaintext length.
  EXPECT_EQ(file["stored_size"], vault::stored_size(plain.size()));
  Json file_name = peer_.run("encrypt-name", peer_request({{"name", "Договор №7.pdf"}}));
  Json folder_name = peer_.run("encrypt-name", peer_request({{"name", "Папка"}}));
  put_raw(file_name["stored"], read_file(scratch_.path() / "stored"));
  ASSERT_TRUE(raw_->create_folder(folder_name["stored"].get<std::string>(), root_).ok());

  result_of("safe_unlock", {{"secret", kPhraseNfd}, {"recovery", false}});
  Json listing = result_of("safe_list", {{"folderId", nullptr}});
  // The expectations below take the folder at index 0 and the file at index 1.
  ASSERT_EQ(listing["items"].size(), 2u) << listing.dump();
  EXPECT_EQ(listing["items"][0]["name"], "Папка");
  Json entry = listing["items"][1];
  EXPECT_EQ(entry["name"], "Договор №7.pdf");
  EXPECT_EQ(entry["size"], plain.size());

  TempDir target;
  // The download needs the stored size from the listing, and answers the path it saved to.
  auto saved = app_.call("safe_download", {{"nodeId", entry["id"]},
                                           {"name", entry["name"]},
                                           {"storedSize", entry["stored_size"]},
                                           {"folder", target.path().string()}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_file(saved->get<std::string>()), plain);

  // The recovery key as a person types it: lower case, groups, padding.
  std::string typed;
  // Inserts a separator before every fourth character after the first: a space at multiples of 8,
  // otherwise a hyphen. For example, ABCDEFGHIJKL becomes abcd-efgh ijkl.
  for (std::size_t i = 0; i < recovery_.size(); ++i) {
    if (i > 0 && i % 4 == 0) typed += i % 8 == 0 ? " " : "-";
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(recovery_[i])));
  }
  // Locked first, so that the next unlock has to succeed with the recovery key alone.
  result_of("safe_lock");
  result_of("safe_unlock", {{"secret", typed + "===="}, {"recovery", true}});
  EXPECT_EQ(result_of("safe_list", {{"folderId", nullptr}})["items"].size(), 2u);
}

TEST_F(Interop, ThePeerOpensWhatKorvelUploaded) {
  result_of("safe_unlock", {{"secret", kPhraseNfc}, {"recovery", false}});
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Отчёт за год.txt", pattern(1048576 + 10, 6)}, {"пустой", ""}};
  Json paths = Json::array();
  for (const auto& [name, bytes] : files) {
    write_file(scratch_.path() / name, bytes);
    paths.push_back((scratch_.path() / name).string());
  }
  // safe_upload answers the number of files uploaded.
  EXPECT_EQ(result_of("safe_upload", {{"folderId", root_}, {"paths", paths}}), 2);
  result_of("safe_mkdir", {{"folderId", root_}, {"name", "Новая папка"}});

  auto raw = raw_->list_folder(root_);
  ASSERT_TRUE(raw.ok());
  std::map<std::string, api::FolderItem> by_name;
  for (const auto& item : raw->items) {
    Json opened = peer_.run("decrypt-name", peer_request({{"stored", item.name}}));
    ASSERT_TRUE(opened["name"].is_string()) << item.name;
    // Keyed by decrypted name, so two items decrypting to the same name would collapse; the size
    // check of 3 catches that.
    by_name[opened["name"]] = item;
  }
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["Новая папка"].kind, "folder");
  for (const auto& [name, bytes] : files) {
    const fs::path stored = scratch_.path() / "stored";
    // The raw stored bytes, with no decryption; "stored" is overwritten for each file before the
    // peer decrypts it.
    ASSERT_TRUE(raw_->download(by_name[name].id, std::nullopt, stored).ok());
    Json opened = peer_.run("decrypt-file", peer_request({{"input", stored.string()},
                                                          {"output", (scratch_.path() / "opened").string()}}));
    // The peer reports the plaintext size it wrote.
    ASSERT_EQ(opened["size"], bytes.size()) << name << ": " << opened.dump();
    EXPECT_EQ(read_file(scratch_.path() / "opened"), bytes) << name;
  }
}

}  // namespace
}  // namespace korvel::safe::testing
