// The backup service on a signed-in user of the reference server: source
// folders on the disk, the drive read back with `admin tree`, and every
// `backup` event the service emits.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "engine_fixture.h"

namespace korvel::backup::testing {

namespace fs = std::filesystem;

inline constexpr char kDevice[] = "TEST-PC";

class BackupTest : public engine::testing::EngineTest {
 public:
  void SetUp() override;
  void TearDown() override;

  BackupService& service() { return *service_; }

  // A folder for sources (outside the sync folder).
  fs::path folder(const std::string& rel) const;
  // Writes a file below the sources' folder, creating its parents.
  void put(const std::string& rel, const std::string& content);

  // The file's modification time as a run reads it.
  static int64_t mtime_of(const fs::path& file);

  // Adds a source and answers its id; fails the test when refused.
  int64_t add_source(const std::string& rel, const std::string& kind = "folder",
                     const std::optional<std::string>& name = std::nullopt);
  store::BackupSource source(int64_t id);
  // Runs the source now with the fixture's client at `now`.
  void run(int64_t id, int64_t now = 1'000'000);
  // The source's file rows by path.
  std::map<std::string, store::BackupFile> files(int64_t id);

  // The user's drive below «Резервные копии компьютеров»/TEST-PC: path →
  // SHA-256 ("-" for a folder).
  std::map<std::string, std::string> drive();
  // The next upload request (and only that) fails with 500: a run that ends
  // well afterwards uploaded nothing.
  void refuse_uploads() { admin({"fail", "/uploads", "500", "1"}); }

  // The `detail` texts of every `backup` event so far.
  std::vector<std::string> details();
  int events() {
    std::lock_guard lock(events_mu_);
    return static_cast<int>(events_.size());
  }

 protected:
  std::shared_ptr<BackupService> service_;
  std::mutex events_mu_;
  std::vector<nlohmann::ordered_json> events_;  // guarded by events_mu_
  int listener_ = 0;
};

}  // namespace korvel::backup::testing
