/*
 * Implements BackupTest: on top of EngineTest's signed-in user it stores the sync folder and the
 * device name, builds a BackupService with a scratch folder inside the work folder, and records
 * each `backup` event under a mutex. Helpers create sources below work/computer, add and run them
 * with the fixture's client, read back their file rows, and turn `admin tree` output into paths
 * relative to the top folder and device.
 */
#include "backup_fixture.h"

#include <sstream>

#include "platform/file_info.h"

namespace korvel::backup::testing {

void BackupTest::SetUp() {
  EngineTest::SetUp();
  // If the base setup already failed, nothing here is built, and service_ stays empty.
  if (HasFatalFailure()) return;
  // The sync folder is root(), so sources created below work/computer lie outside it.
  personal().set_setting("folder", root().string());
  personal().set_setting("device", kDevice);
  fs::create_directories(folder(""));
  service_ = std::make_shared<BackupService>(shared_, work_->path() / "backup-tmp", work_->path());
  // The listener may be called on whichever thread emits, so each append takes events_mu_.
  listener_ = shared().events().listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
    if (event != "backup") return;
    std::lock_guard lock(events_mu_);
    events_.push_back(payload);
  });
}

void BackupTest::TearDown() {
  // The unlisten is skipped when there is no shared state to unlisten from.
  if (shared_) shared().events().unlisten(listener_);
}

fs::path BackupTest::folder(const std::string& rel) const {
  // An empty rel gives the base folder itself, with no trailing separator.
  return rel.empty() ? work_->path() / "computer" : work_->path() / "computer" / rel;
}

void BackupTest::put(const std::string& rel, const std::string& content) {
  engine::testing::write_file(folder(rel), content);
}

int64_t BackupTest::mtime_of(const fs::path& file) {
  auto info = platform::lstat_info(file);
  EXPECT_TRUE(info.has_value()) << file;
  // A missing file fails the expectation and answers 0.
  return info ? info->mtime : 0;
}

int64_t BackupTest::add_source(const std::string& rel, const std::string& kind,
                               const std::optional<std::string>& name) {
  fs::create_directories(folder(rel));
  auto added = service().add(folder(rel).string(), kind, name);
  EXPECT_TRUE(added.ok()) << added.error().text;
  auto sources = personal().load_backup_sources();
  // The newest source is taken to be the last loaded row; 0 means none was stored.
  return sources.empty() ? 0 : sources.back().id;
}

store::BackupSource BackupTest::source(int64_t id) {
  auto found = service().find_source(id);
  EXPECT_TRUE(found.has_value()) << "source " << id;
  // An unknown id fails the expectation and answers a default BackupSource.
  return found.value_or(store::BackupSource{});
}

void BackupTest::run(int64_t id, int64_t now) { run_source(service(), client(), source(id), now); }

std::map<std::string, store::BackupFile> BackupTest::files(int64_t id) {
  std::map<std::string, store::BackupFile> rows;
  for (auto& row : personal().load_backup_files(id)) rows.emplace(row.path, row);
  return rows;
}

std::map<std::string, std::string> BackupTest::drive() {
  const std::string prefix = std::string(kTopFolder) + "/" + kDevice + "/";
  std::map<std::string, std::string> nodes;
  std::istringstream lines(admin({"tree", kEmail}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind, size, sha, path;
    // Each line holds kind, size, SHA-256 and path separated by tabs; the path takes the rest of
    // the line.
    std::getline(fields, kind, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, sha, '\t');
    std::getline(fields, path);
    // rfind(prefix, 0) == 0 tests for a prefix: "<top>/TEST-PC/Base/a.txt" becomes "Base/a.txt",
    // and nodes outside the device are dropped.
    if (path.rfind(prefix, 0) == 0) nodes[path.substr(prefix.size())] = sha;
  }
  return nodes;
}

std::vector<std::string> BackupTest::details() {
  std::lock_guard lock(events_mu_);
  std::vector<std::string> texts;
  // The texts are copied out under the lock, so events arriving meanwhile cannot change the vector
  // being read.
  for (const auto& event : events_) texts.push_back(event["detail"].get<std::string>());
  return texts;
}

}  // namespace korvel::backup::testing
