// Sync benchmarks (not a test; see run.sh):
//
//   korvel-bench-sync nochange N   a pass with nothing to do over N files,
//                                  beside `find DIR -printf '%s %T@\n'` on
//                                  the same tree; the median pass keeps the
//                                  views of the one before, as the engine's
//                                  passes do, and first_pass_s is the first
//                                  pass, which reads them from the database
//   korvel-bench-sync first N      first sync of N files of 4 KiB up to, then
//                                  down from, the reference server
//   korvel-bench-sync tree DIR N   writes N files of 16 bytes under DIR, 100
//                                  to a folder, for the scripted scenarios
//
// The no-change pass runs against a client whose server does not exist:
// any request it made would fail the pass, so a clean run also shows that
// it sends nothing.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/memory.h"
#include "test_server.h"

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFilesPerFolder = 100;
// First syncs move 4 KiB files; a pass with nothing to do reads metadata only.
constexpr size_t kFileBytes = 4096;
constexpr size_t kSmallFileBytes = 16;

fs::path make_temp(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("korvel-bench-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string rel_of(int i) {
  return "d" + std::to_string(i / kFilesPerFolder) + "/f" + std::to_string(i % kFilesPerFolder) + ".txt";
}

// N files of `bytes` each, every content different, 100 to a folder.
void make_tree(const fs::path& root, int files, size_t bytes) {
  std::string content(bytes, '\0');
  for (int i = 0; i < files; ++i) {
    fs::path file = root / rel_of(i);
    if (i % kFilesPerFolder == 0) fs::create_directories(file.parent_path());
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
    for (char& c : content) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>('a' + x % 26);
    }
    std::ofstream(file, std::ios::binary) << content;
  }
}

// CPU seconds (user + system) of this process, and of another one by pid.
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; fields >> field && n <= 15; ++n) {
    if (n == 14 || n == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Databases {
  std::unique_ptr<store::Database> personal;
  std::unique_ptr<store::Database> company;
};

Databases open_databases(const fs::path& dir) {
  auto personal = store::Database::open(dir / "state.db");
  auto company = store::Database::open(dir / "company.db");
  if (!personal || !company) {
    std::cerr << "cannot open the databases\n";
    std::exit(1);
  }
  return {std::move(personal).value(), std::move(company).value()};
}

// Records every scanned item as synced, in one transaction: what a finished
// first sync would have left behind.
void record_as_synced(const fs::path& db_file, store::Database& db, const engine::LocalMap& local) {
  std::vector<store::RemoteNode> nodes;
  std::unordered_map<std::string, int64_t> ids;
  int64_t next_id = 1;
  for (const auto& [path, item] : local) {
    const auto slash = path.rfind('/');
    std::optional<int64_t> parent;
    if (slash != std::string::npos) parent = ids.at(path.substr(0, slash));
    const int64_t id = next_id++;
    ids[path] = id;
    nodes.push_back(store::RemoteNode{id, parent, item.is_folder ? "folder" : "file",
                                      path.substr(slash == std::string::npos ? 0 : slash + 1),
                                      item.is_folder ? std::nullopt : std::optional<int64_t>(id),
                                      item.is_folder ? std::nullopt : Sha256Digest::from_hex(std::string(64, 'a')),
                                      item.size, false});
  }
  db.save_remote_page(nodes, 1);

  sqlite3* raw = nullptr;
  sqlite3_open(db_file.c_str(), &raw);
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO entries (path, node_id, kind, version_id, sha256, size, mtime, missing, restore) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0)",
                     -1, &insert, nullptr);
  for (const auto& [path, item] : local) {
    const int64_t id = ids.at(path);
    sqlite3_bind_text(insert, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, id);
    sqlite3_bind_text(insert, 3, item.is_folder ? "folder" : "file", -1, SQLITE_STATIC);
    if (item.is_folder) {
      sqlite3_bind_null(insert, 4);
      sqlite3_bind_null(insert, 5);
    } else {
      sqlite3_bind_int64(insert, 4, id);
      sqlite3_bind_text(insert, 5, std::string(64, 'a').c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(insert, 6, item.size);
    sqlite3_bind_int64(insert, 7, item.mtime);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
}

Shared make_shared_state(Databases dbs, const api::ApiClient& client) {
  return Shared(std::move(dbs.personal), std::move(dbs.company), client, StatusRecord{}, std::make_shared<EventHub>());
}

// A size line of /proc/self/status ("VmRSS:", "VmHWM:") in MiB: what the
// views kept between passes, and the pass at its peak, hold.
double status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  return 0;
}

int no_change(int files) {
  const fs::path work = make_temp("nochange");
  const fs::path root = work / "sync";
  make_tree(root, files, kSmallFileBytes);
  Databases dbs = open_databases(work);
  record_as_synced(work / "state.db", *dbs.personal, engine::scan_local(root, engine::AccessMode::Personal));
  // Port 9 on loopback: nothing listens, so any request would fail the pass.
  auto client = api::ApiClient::create("http://127.0.0.1:9", "no-token");
  Shared shared = make_shared_state(std::move(dbs), *client);

  const std::string find = "find '" + root.string() + "' -printf '%s %T@\\n' > /dev/null";
  if (std::system(find.c_str()) != 0) return 1;  // warms the cache for both
  std::vector<double> pass_times, find_times, scan_times;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    const size_t scanned = engine::scan_local(root, engine::AccessMode::Personal).size();
    scan_times.push_back(seconds_since(start));
    if (scanned == 0) return 1;
    start = Clock::now();
    engine::PassContext ctx(root, shared, shared.personal(), *client);
    auto done = engine::run_pass(ctx);
    pass_times.push_back(seconds_since(start));
    if (!done) {
      std::cerr << "the pass failed: " << done.error().display_text() << "\n";
      return 1;
    }
    start = Clock::now();
    if (std::system(find.c_str()) != 0) return 1;
    find_times.push_back(seconds_since(start));
  }
  const double pass = median(pass_times), walk = median(find_times), scan = median(scan_times);
  // What the program does between cycles: what the passes freed goes back,
  // so the figure is what the kept views hold (and the process's base).
  platform::release_free_memory(0);
  std::printf("nochange files=%d pass_s=%.4f find_s=%.4f ratio=%.2f scan_only_s=%.4f first_pass_s=%.4f "
              "rss_mib=%.1f peak_rss_mib=%.1f\n",
              files, pass, walk, pass / walk, scan, pass_times.front(), status_mib("VmRSS:"), status_mib("VmHWM:"));
  fs::remove_all(work);
  return 0;
}

int first_sync(int files) {
  auto server = testing::TestServer::start({});
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  auto token = (*server)->add_user_and_sign_in("bench@example.com", "пароль");
  if (!token) {
    std::cerr << token.error() << "\n";
    return 1;
  }
  auto client = api::ApiClient::create((*server)->address(), *token);

  auto sync = [&](const fs::path& work, const char* label) {
    Shared shared = make_shared_state(open_databases(work), *client);
    const auto start = Clock::now();
    const double cpu_before = own_cpu_seconds(), server_before = cpu_seconds_of((*server)->pid());
    auto pulled = engine::pull_changes(shared.personal(), *client);
    engine::PassContext ctx(work / "sync", shared, shared.personal(), *client);
    auto done = pulled ? engine::run_pass(ctx) : engine::EngineResult<void>(pulled.error());
    const double took = seconds_since(start);
    const double cpu = own_cpu_seconds() - cpu_before, server_cpu = cpu_seconds_of((*server)->pid()) - server_before;
    if (!done) {
      std::cerr << label << " failed: " << done.error().display_text() << "\n";
      return false;
    }
    std::printf("first_%s files=%d seconds=%.2f files_per_s=%.0f client_cpu_s=%.2f server_cpu_s=%.2f\n", label,
                files, took, files / took, cpu, server_cpu);
    return true;
  };

  const fs::path up = make_temp("up");
  make_tree(up / "sync", files, kFileBytes);
  const fs::path down = make_temp("down");
  fs::create_directories(down / "sync");
  const bool ok = sync(up, "up") && sync(down, "down");
  fs::remove_all(up);
  fs::remove_all(down);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::use_one_memory_pool();
  if (argc == 3 && std::string(argv[1]) == "nochange") return no_change(std::atoi(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "first") return first_sync(std::atoi(argv[2]));
  if (argc == 4 && std::string(argv[1]) == "tree") {
    make_tree(argv[2], std::atoi(argv[3]), kSmallFileBytes);
    return 0;
  }
  std::cerr << "usage: korvel-bench-sync nochange N | first N | tree DIR N\n";
  return 2;
}
