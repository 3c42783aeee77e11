#include "service.h"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;

// Creates the data folder's layout; a half-joined upload left in tmp/ by a
// stopped server is of no use to anyone.
Options with_data_folder(Options options) {
  fs::create_directories(options.data / "blobs");
  fs::create_directories(options.data / "uploads");
  std::error_code error;
  fs::remove_all(options.data / "tmp", error);
  fs::create_directories(options.data / "tmp");
  return options;
}

}  // namespace

fs::path database_path(const fs::path& data) { return data / "server.db"; }

Service::Service(Options options) : options_(with_data_folder(std::move(options))), db_(database_path(options_.data)) {}

std::optional<Fault> Service::take_fault(std::string_view path) {
  // Prefixes are written as the paths after "/api/v1"; a prefix that names the
  // whole path matches as well.
  constexpr std::string_view kApi = "/api/v1";
  std::string_view relative = path.substr(0, kApi.size()) == kApi ? path.substr(kApi.size()) : path;
  constexpr const char* kMatch =
      "SELECT id, action, status FROM faults WHERE remaining > 0 AND "
      "(substr(?1, 1, length(prefix)) = prefix OR substr(?2, 1, length(prefix)) = prefix) ORDER BY id LIMIT 1";
  {
    auto tx = db_.read();
    auto row = tx.prepare(kMatch);
    row.bind(1, relative).bind(2, path);
    if (!row.step()) return std::nullopt;
  }
  auto tx = db_.write();
  Fault fault;
  int64_t id = 0;
  {
    auto row = tx.prepare(kMatch);
    row.bind(1, relative).bind(2, path);
    if (!row.step()) return std::nullopt;
    id = row.i64(0);
    const std::string action = row.text(1);
    fault = Fault{action == "drop"   ? Fault::Action::Drop
                  : action == "pass" ? Fault::Action::Pass
                  : action == "slow" ? Fault::Action::Slow
                                     : Fault::Action::Fail,
                  static_cast<int>(row.i64(2))};
  }
  tx.prepare("UPDATE faults SET remaining = remaining - 1 WHERE id = ?1").bind(1, id).run();
  tx.commit();
  return fault;
}

}  // namespace korvel::server
