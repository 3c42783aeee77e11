// A fixture for the engine against the real reference server: one signed-in
// user, both databases in a fresh folder, a sync folder on the disk, and
// helpers that change the server the way another device would and read it
// back through the API.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "test_server.h"

namespace korvel::engine::testing {

namespace fs = std::filesystem;

// A fresh folder under the test's HOME (so the desktop trash of the test's
// own data folder applies to it), removed at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& file);
void write_file(const fs::path& file, const std::string& content);

class EngineTest : public ::testing::Test {
 public:
  static constexpr const char* kEmail = "anna@example.com";
  static constexpr const char* kPassword = "пароль Анны";

  virtual std::vector<std::string> server_args() const { return {"--page-size", "50", "--part-bytes", "65536"}; }

  void SetUp() override;

  Shared& shared() { return *shared_; }
  store::Database& personal() { return shared_->personal(); }
  store::Database& company() { return shared_->company(); }
  const api::ApiClient& client() const { return *client_; }
  const fs::path& root() const { return root_; }
  fs::path company_root() const;

  // Personal feed, personal pass, personal feed again.
  EngineResult<void> sync();
  // The personal pass alone, on what the mirror already holds.
  EngineResult<void> pass(AccessMode mode = AccessMode::Personal);
  // Company feed, company pass (when there is a company), company feed.
  EngineResult<std::optional<CompanyAccess>> sync_company();

  // ---- The disk.
  fs::path at(const std::string& rel) const { return root_ / rel; }
  void write(const std::string& rel, const std::string& content) { write_file(at(rel), content); }
  // Writes new content and moves the time on, so the change is seen even
  // within the file system's time granularity.
  void edit(const std::string& rel, const std::string& content);
  std::string read(const std::string& rel) const { return read_file(at(rel)); }
  bool exists(const std::string& rel) const;
  // Every file under the root outside ".korvel", by relative path.
  std::map<std::string, std::string> local_files() const;
  std::map<std::string, std::string> trash_files() const;

  // ---- The server, changed as another device would.
  int64_t server_folder(const std::string& rel);
  // Uploads `content` to `rel` (creating folders), replacing what is there.
  api::UploadResult server_put(const std::string& rel, const std::string& content);
  // Uploads `content` as `name` into the folder `parent` (a company folder,
  // say), replacing what is there.
  api::UploadResult put_into(std::optional<int64_t> parent, const std::string& name, const std::string& content);
  // Uploads, then leaves the node's digest out of the personal mirror, as a
  // server that reports none would (this server always reports one).
  api::UploadResult server_put_without_digest(const std::string& rel, const std::string& content);
  void server_move(int64_t node_id, const std::string& new_rel);
  // Deletes nodes through a confirmation with the password and mailed code.
  void server_delete(const std::vector<int64_t>& node_ids);
  // The server's files by path with their content, read through the API.
  std::map<std::string, std::string> server_files();
  // The server's node at `rel` as the mirror reports it.
  std::optional<store::RemoteNode> server_node(const std::string& rel);
  // The personal mirror's row of the node at `rel` (which must have one),
  // to be changed and saved back as a server would report it.
  store::RemoteNode mirror_row(const std::string& rel);
  // The company's files by path (below the company root) with their content.
  std::map<std::string, std::string> company_server_files();
  // Runs an admin command of the server and expects it to succeed.
  std::string admin(const std::vector<std::string>& args);

  // ---- The records.
  EntryMap entries() { return load_entry_map(personal()); }
  std::optional<store::Entry> entry(const std::string& rel);

  std::unique_ptr<korvel::testing::TestServer> server_;
  std::optional<api::ApiClient> client_;
  std::unique_ptr<TempFolder> work_;
  fs::path root_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<store::Database> observer_;
  std::unique_ptr<store::Database> company_observer_;
};

}  // namespace korvel::engine::testing
