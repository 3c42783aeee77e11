#include "service.h"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;

// Creates the data folder's layout. Earlier servers joined uploads in tmp/;
// a half-joined one left there by a stopped server is of no use to anyone.
Options with_data_folder(Options options) {
  fs::create_directories(options.data / "blobs");
  fs::create_directories(options.data / "uploads");
  std::error_code error;
  fs::remove_all(options.data / "tmp", error);
  return options;
}

}  // namespace

fs::path database_path(const fs::path& data) { return data / "server.db"; }

namespace {

// Reading connections beside the writing one: every request first reads its
// caller, and a syncing client keeps several requests under way.
constexpr size_t kReadingConnections = 4;

}  // namespace

Service::Service(Options options)
    : options_(with_data_folder(std::move(options))),
      db_(database_path(options_.data), kReadingConnections),
      upload_files_(options_.data / "uploads"),
      small_uploads_(kSmallSessionsKept) {}

namespace {

constexpr const char* kMatchFault =
    "SELECT id, action, status FROM faults WHERE remaining > 0 AND "
    "(substr(?1, 1, length(prefix)) = prefix OR substr(?2, 1, length(prefix)) = prefix) ORDER BY id LIMIT 1";

// Prefixes are written as the paths after "/api/v1"; a prefix that names the
// whole path matches as well.
std::string_view relative_path(std::string_view path) {
  constexpr std::string_view kApi = "/api/v1";
  return path.substr(0, kApi.size()) == kApi ? path.substr(kApi.size()) : path;
}

bool fault_waits(Tx& tx, std::string_view path) {
  auto row = tx.prepare(kMatchFault);
  row.bind(1, relative_path(path)).bind(2, path);
  return row.step();
}

}  // namespace

Service::FirstLook Service::first_look(std::string_view path, std::string_view authorization) {
  bool fault = false;
  Outcome<Caller> caller = fail(Problem{401, "Требуется вход"});
  {
    auto tx = db_.read();
    fault = fault_waits(tx, path);
    if (!fault) caller = caller_of(tx, authorization);
  }
  if (!fault) return FirstLook{std::nullopt, std::move(caller)};
  // Rare (a test's rule): taken in its own write, and the caller read after.
  std::optional<Fault> taken = take_fault(path);
  return FirstLook{taken, authenticate(authorization)};
}

std::optional<Fault> Service::take_fault(std::string_view path) {
  const std::string_view relative = relative_path(path);
  constexpr const char* kMatch = kMatchFault;
  {
    auto tx = db_.read();
    if (!fault_waits(tx, path)) return std::nullopt;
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
