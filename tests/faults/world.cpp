/*
 * Builds an isolated world for one fault run: a temporary folder holding a home, a device data
 * folder and a sync root, a reference server with a signed-in user, a second client for the same
 * user, and a state database preset with the server, folder and email. start_device spawns the
 * device program with a rebuilt environment that preloads a counting library; the library shares
 * the file-operation and commit counts through a counter file and is told where to kill the
 * device. subscribe connects to the device's local socket and relays status and backup events into
 * two hubs, whose logs let sync_now and resume wait for a cycle's end. Trees read from disk, from
 * the server feeds and from the state databases let checks compare both sides. Stop, kill and the
 * destructor reap the process and end the subscription before the folder is removed.
 */
#include "world.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "app/socket_service.h"
#include "common/product.h"
#include "engine/engine.h"
#include "platform/local_socket.h"
#include "platform/test_support.h"
#include "vault/test_vault.h"

// The process environment, which start_device copies before it overrides the device's own
// variables.
extern char** environ;

namespace korvel::faults {

using namespace std::chrono_literals;

namespace {

// Two lowercase digits per byte, high nibble first: byte 0xA7 gives "a7".
std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// With the variable unset, the current directory is used; start_device looks there for the device
// program and the preloaded library.
fs::path build_dir() {
  const char* build = std::getenv("KORVEL_BUILD_DIR");
  return build ? fs::path(build) : fs::current_path();
}

// A fresh folder for one world under the test's HOME, so the device's
// folders and its trash share one file system.
fs::path make_world_dir() {
  // Without HOME the system temp directory is the base.
  const char* home = std::getenv("HOME");
  fs::path base = (home ? fs::path(home) : fs::temp_directory_path()) / "fault-worlds";
  fs::create_directories(base);
  std::string pattern = (base / "w-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in the string's own buffer, so afterwards pattern names the folder
  // it created.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return fs::path(pattern);
}

// The shared counters of the preloaded library: file operations, commits.
void put_counters(const fs::path& file) {
  // Two 64-bit slots: file operations at offset 0 and commits at offset 8. Both are zeroed, and
  // the file is created if it is missing.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) throw std::runtime_error("counter file");
  const uint64_t zeros[2] = {0, 0};
  (void)!::pwrite(fd, zeros, sizeof zeros, 0);
  ::close(fd);
}

// A missing file or a short read leaves 0. Index 1 reads bytes 8 to 15.
uint64_t read_counter(const fs::path& file, int index) {
  uint64_t value = 0;
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd >= 0) {
    (void)!::pread(fd, &value, sizeof value, static_cast<off_t>(index * sizeof value));
    ::close(fd);
  }
  return value;
}

// Every file and folder below `root` (outside a top-level ".korvel" when
// asked), files with their digests.
Tree tree_under(const fs::path& root, bool skip_service) {
  // An iteration error ends the walk quietly and returns what was gathered. Symlinks are left out.
  Tree tree;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return tree;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // The service folders of both roots: the sync folder's and the company
    // root's inside it.
    if (skip_service && (rel == ".korvel" || rel == std::string(product::kCompanyFolder) + "/.korvel")) {
      // Stops the walk from descending, so nothing below the service folder is listed, and
      // continue leaves out the folder itself.
      it.disable_recursion_pending();
      continue;
    }
    Item item;
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      item.folder = true;
    } else {
      auto digest = engine::file_sha256(it->path());
      // A failed digest still lists the file, under a marker that matches no real digest.
      item.digest = digest.ok() ? *digest : "unreadable";
      item.size = static_cast<int64_t>(it->file_size(ec));
    }
    tree[rel] = item;
  }
  return tree;
}

}  // namespace

// Checks each '/'-separated component in turn: "a/b/c.txt" checks "a", "b" and "c.txt". Any
// ignored name makes the path unsynced. The service folder, the company folder and the backups
// folder count only as the first component.
bool synced_path(const std::string& path) {
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (engine::is_ignored_name(name)) return false;
    if (start == 0 && (name == ".korvel" || name == product::kCompanyFolder || name == "Резервные копии компьютеров"))
      return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// SHA-256 of the text as lowercase hex, which is 64 characters.
std::string digest_of(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, EVP_sha256(), nullptr);
  return hex(out, n);
}

// The sync root sits inside the world's home, so HOME-relative paths in the device land in this
// world.
World::World(const std::vector<std::string>& server_args) {
  dir_ = make_world_dir();
  home_ = dir_ / "home";
  data_ = dir_ / "data";
  root_ = home_ / "Korvel";
  fs::create_directories(home_ / ".local" / "share");
  fs::create_directories(data_);
  fs::create_directories(root_);
  counter_file_ = dir_ / "fs-counter";
  // Zeroed before any device starts, so the first count starts from nothing.
  put_counters(counter_file_);

  auto started = korvel::testing::TestServer::start(server_args);
  if (!started.ok()) throw std::runtime_error("reference server: " + started.error());
  server_ = std::move(*started);
  auto token = server_->add_user_and_sign_in(email_, password_);
  if (!token.ok()) throw std::runtime_error("sign-in: " + token.error());
  // The device gets this token file path as an argument and signs in with it.
  token_file_ = dir_ / "token";
  platform::testing::write_file(token_file_, *token);

  // A second login by the same user gives a separate client. server_tree reads the server through
  // it rather than through the device.
  api::LoginRequest second{email_, password_, std::nullopt, "второе устройство", "linux"};
  auto login = api::login(server_->address(), second);
  if (!login.ok()) throw std::runtime_error("second device: " + login.error().display_text());
  auto client = api::ApiClient::create(server_->address(), login->token);
  if (!client.ok()) throw std::runtime_error(client.error().text);
  other_ = *client;

  {
    // The handle is scoped to this block; these settings are what the device reads from its state
    // database.
    auto db = store::Database::open(state_db());
    if (!db.ok()) throw std::runtime_error("state.db: " + db.error().text);
    (*db)->set_setting("server", server_->address());
    (*db)->set_setting("folder", root_.string());
    (*db)->set_setting("email", email_);
  }
  // Status and backup events go to separate hubs, so waits on sync cycles never see backup
  // progress.
  hub_ = std::make_shared<EventHub>();
  log_ = std::make_unique<StatusLog>(hub_);
  backup_hub_ = std::make_shared<EventHub>();
  backup_log_ = std::make_unique<StatusLog>(backup_hub_);
}

World::~World() {
  // The device is stopped first so it no longer writes into the folder, and the reader thread is
  // joined before the logs it feeds go away.
  if (device_running()) kill_device();
  end_subscription();
  log_.reset();
  backup_log_.reset();
  std::error_code ignored;
  // KORVEL_FAULT_KEEP keeps the world for a look afterwards, with a copy of
  // the server's data (its nodes and every version) beside the device's.
  const bool keep = std::getenv("KORVEL_FAULT_KEEP") != nullptr;
  // The server data is copied before server_.reset(), while it still exists.
  if (keep) fs::copy(server_->data(), dir_ / "server", fs::copy_options::recursive, ignored);
  server_.reset();
  if (!keep) fs::remove_all(dir_, ignored);
}

// The device environment is the test's own, with HOME and the XDG folders pointed into the world.
// The preloaded library gets its roots, counter file and log path from it.
void World::start_device(const DeviceStart& start) {
  if (device_running()) throw std::runtime_error("the device is already running");
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["HOME"] = home_.string();
  env["XDG_DATA_HOME"] = (home_ / ".local" / "share").string();
  env["XDG_CONFIG_HOME"] = (home_ / ".config").string();
  env["XDG_CACHE_HOME"] = (home_ / ".cache").string();
  env["KORVEL_FS_ROOTS"] = root_.string() + ":" + (home_ / ".local" / "share" / "Trash").string() + ":" +
                           backup_scratch().string();
  env["KORVEL_FS_COUNTER"] = counter_file_.string();
  env["KORVEL_FS_LOG"] = (dir_ / "fs.log").string();
  env["KORVEL_DB_ROOTS"] = data_.string();
  // Each kill point is erased when not asked for, so a value in the test's own environment never
  // reaches the device.
  if (start.kill_at_file_op) env["KORVEL_FS_KILL_AT"] = std::to_string(*start.kill_at_file_op);
  else env.erase("KORVEL_FS_KILL_AT");
  if (start.kill_at_commit) env["KORVEL_DB_KILL_AT"] = std::to_string(*start.kill_at_commit);
  else env.erase("KORVEL_DB_KILL_AT");
  env["LD_PRELOAD"] = (build_dir() / "libkorvel_fs_counter.so").string();
  // The sanitizer build's runtime sits in the program itself; a preloaded
  // library ahead of it is expected here.
  env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + (env["ASAN_OPTIONS"].empty() ? "" : ":") + "verify_asan_link_order=0";

  // envp and argv point into these strings, so the strings must stay alive until posix_spawn
  // returns.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {(build_dir() / "korvel-fault-device").string(), data_.string(),
                                        token_file_.string()};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log_file = (dir_ / "device.log").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Nothing else of this process goes along: a pipe another thread has open
  // to an admin command would otherwise stay open in the device, and its
  // reader would wait for the device's end.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so that number goes to
  // strerror.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(std::string("cannot start the device: ") + std::strerror(spawned));
  // Set before subscribe, which ends its wait early when device_running finds the process gone.
  device_ = pid;
  device_status_ = 0;
  kill_sent_ = false;
  subscribe();
}

// Tries every 20 ms for up to 30 s. If the device ends meanwhile, it returns without a
// subscription; if the socket never connects, it throws. A failed subscribe write also leaves
// events_ empty.
void World::subscribe() {
  end_subscription();
  auto socket = app::socket_path_for(data_);
  if (!socket.ok()) throw std::runtime_error("socket path: " + socket.error().text);
  std::shared_ptr<platform::LocalConnection> connection;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < limit) {
    if (!device_running()) return;  // killed at a file operation during start-up
    auto connected = platform::LocalClient::connect(*socket);
    if (connected.ok()) {
      connection = *connected;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!connection) throw std::runtime_error("the device's socket never answered");
  if (!connection->write_line(app::json_line({{"id", 1}, {"subscribe", "events"}}))) return;
  events_ = connection;
  // The connection, the hubs and the current end flag are captured by value. The thread then sets
  // the flag of its own subscription even after end_subscription swaps in a new one.
  reader_ = std::thread([connection, hub = hub_, backup_hub = backup_hub_, ended = events_ended_] {
    while (auto line = connection->read_line()) {
      Json message = Json::parse(*line, nullptr, false);
      if (!message.is_object()) continue;
      const std::string event = message.value("event", "");
      if (event == "status") hub->emit("status", message["payload"]);
      else if (event == "backup") backup_hub->emit("status", message["payload"]);
    }
    *ended = true;
  });
}

// Closing first makes the reader's read_line return, so the join cannot block. The fresh flag
// keeps the next device from looking like one that is going.
void World::end_subscription() {
  if (events_) events_->close();
  if (reader_.joinable()) reader_.join();
  events_.reset();
  events_ended_ = std::make_shared<std::atomic<bool>>(false);
}

// Reaps with WNOHANG and keeps the status. When the device is not known to be going, the limit is
// the present moment, so one unsuccessful waitpid returns true at once. After a kill is sent or
// the event stream has ended, it keeps polling every 10 ms for up to 10 s.
bool World::device_running() {
  if (device_ <= 0) return false;
  // A killed process closes its files, its sockets among them, before it
  // ends. Under load that moment lasts long enough for a whole settle loop
  // to find the device neither answering nor ended and give up; a device
  // known to be going is waited for instead.
  const bool going = kill_sent_ || *events_ended_;
  const auto limit = std::chrono::steady_clock::now() + (going ? 10s : 0s);
  for (;;) {
    int status = 0;
    if (::waitpid(device_, &status, WNOHANG) == device_) {
      device_status_ = status;
      device_ = -1;
      return false;
    }
    if (std::chrono::steady_clock::now() >= limit) return true;
    std::this_thread::sleep_for(10ms);
  }
}

// True only for an end by SIGKILL, whoever sent it. A SIGTERM stop or a normal exit gives false.
bool World::device_died() {
  return !device_running() && WIFSIGNALED(device_status_) && WTERMSIG(device_status_) == SIGKILL;
}

// Neither waits nor touches the subscription, and it reads device_ through load(). kill_sent_
// marks the device as going, so the next device_running waits for it to be reaped.
void World::kill_device_now() {
  if (const pid_t pid = device_.load(); pid > 0) {
    kill_sent_ = true;
    ::kill(pid, SIGKILL);
  }
}

// Unlike kill_device_now, it blocks until the process is reaped and then ends the subscription.
void World::kill_device() {
  if (device_ > 0) {
    ::kill(device_, SIGKILL);
    ::waitpid(device_, &device_status_, 0);
    device_ = -1;
  }
  end_subscription();
}

// SIGTERM lets the device shut itself down; the wait has no limit.
void World::stop_device() {
  if (device_ > 0) {
    ::kill(device_, SIGTERM);
    ::waitpid(device_, &device_status_, 0);
    device_ = -1;
  }
  end_subscription();
}

// Opens a new connection for each call and always uses id 1. Events and other lines without that
// id are skipped. An error that is not a string comes back as its JSON text. If the connection
// closes before an answer, the call fails.
Result<Json, std::string> World::call(const std::string& name, Json args) {
  auto socket = app::socket_path_for(data_);
  if (!socket.ok()) return fail(socket.error().text);
  auto connection = platform::LocalClient::connect(*socket);
  if (!connection.ok()) return fail(std::string("Korvel не запущен"));
  if (!(*connection)->write_line(app::json_line({{"id", 1}, {"command", name}, {"args", args}})))
    return fail(std::string("Korvel не запущен"));
  while (auto line = (*connection)->read_line()) {
    Json answer = Json::parse(*line, nullptr, false);
    if (!answer.is_object() || answer.value("id", Json()) != 1) continue;
    if (answer.value("ok", Json()) == true) return answer.value("result", Json());
    Json error = answer.value("error", Json());
    return fail(error.is_string() ? error.get<std::string>() : error.dump());
  }
  return fail(std::string("Korvel закрыл соединение, не ответив"));
}

std::optional<Json> World::sync_now() {
  if (!device_running()) return std::nullopt;
  // The mark is taken before the command, so the cycle the command starts cannot slip past the
  // wait.
  const size_t mark = log_->mark();
  if (!call("sync_now").ok()) return std::nullopt;
  return cycle_end_after(mark, true);
}

std::optional<Json> World::resume() {
  if (!device_running()) return std::nullopt;
  const size_t mark = log_->mark();
  // Passes false, so a paused or warning state is not accepted as the end of the wait.
  if (!call("pause", {{"paused", false}}).ok()) return std::nullopt;
  return cycle_end_after(mark, false);
}

// The first status after `mark` that is not "syncing" and follows one that
// is. A status that already said "syncing" before the mark may be a cycle
// under way or a command that announced one before it started; either way
// the first "syncing" after the mark is taken as a start, so at worst the
// end of the cycle under way is answered (the wake brings another after it).
std::optional<Json> World::cycle_end_after(size_t mark, bool stop_when_held) {
  // In slices, so that a device killed meanwhile ends the wait at once. A
  // hold is believed only once a woken cycle would have started (after the
  // engine's settling sleep): a command that lifts it publishes nothing.
  const auto held_after = std::chrono::steady_clock::now() + 5s;
  // Waits in 250 ms slices for up to 60 s, and each slice scans from the mark again. With statuses
  // "idle", "syncing", "syncing", "idle" after the mark, the first "idle" is skipped and the last
  // one is returned.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < limit) {
    bool started = false;
    auto end = log_->wait_for(
        mark,
        [&started](const Json& event) {
          if (event.value("state", "") == "syncing") started = true;
          return started && event.value("state", "") != "syncing";
        },
        250ms);
    if (end) return end;
    if (!device_running()) return std::nullopt;
    if (!stop_when_held || std::chrono::steady_clock::now() < held_after) continue;
    auto now = call("state");
    // Only when stop_when_held is set, and only after 5 s: a paused or warning state is returned
    // as the answer, since no cycle will come.
    if (now.ok() && (now->value("state", "") == "paused" || now->value("state", "") == "warning")) return *now;
  }
  return std::nullopt;
}

// Slot 0 of the counter file.
uint64_t World::file_ops() const { return read_counter(counter_file_, 0); }

// Slot 1 of the counter file.
uint64_t World::commits() const { return read_counter(counter_file_, 1); }

// Resets both counters, commits included, and drops the file-operation log.
void World::reset_file_ops() {
  put_counters(counter_file_);
  std::error_code ignored;
  fs::remove(dir_ / "fs.log", ignored);
}

std::string World::file_op_log() const { return platform::testing::read_file(dir_ / "fs.log"); }

// True when the admin command exits with status 0. The output is stored only if a place for it is
// given.
bool World::admin(const std::vector<std::string>& args, std::string* output) {
  auto out = server_->admin(args);
  if (output) *output = out.output;
  return out.status == 0;
}

std::string World::server_ended() {
  int status = 0;
  // A successful waitpid reaps the server, so only the first call after its end reports it; later
  // calls return an empty string.
  if (::waitpid(server_->pid(), &status, WNOHANG) != server_->pid()) return "";
  if (WIFSIGNALED(status)) return "the server ended with signal " + std::to_string(WTERMSIG(status));
  return "the server ended with status " + std::to_string(WEXITSTATUS(status));
}

void World::restart_server() {
  auto restarted = server_->restart();
  if (!restarted.ok()) throw std::runtime_error("server restart: " + restarted.error());
}

namespace {

// One page of a feed: its nodes, where the next starts and whether there is
// more; `none` when the feed answered that there is no tree (no company).
struct FeedPage {
  // `cursor` is the `since` for the next page.
  std::vector<api::SyncNode> items;
  int64_t cursor = 0;
  bool more = false;
  bool none = false;
};

// Every live node of a feed by its full path, names the device never syncs
// included: what the drive holds, not what the device sees of it. Injected
// faults answer some reads too; they run out, so reading again gets through.
Result<Tree, std::string> read_feed(const std::function<Result<FeedPage, std::string>(int64_t)>& read_page) {
  // Up to 20 attempts, 100 ms apart. Each attempt reads the whole feed from 0 again, and a later
  // page overwrites an earlier entry for the same id.
  std::string last_error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::map<int64_t, api::SyncNode> latest;
    bool ok = true;
    for (int64_t since = 0;;) {
      auto page = read_page(since);
      if (!page.ok()) {
        last_error = page.error();
        ok = false;
        break;
      }
      // A feed with no tree gives an empty tree at once, without further pages.
      if (page->none) return Tree{};
      for (auto& node : page->items) latest[node.id] = node;
      since = page->cursor;
      if (!page->more) break;
    }
    if (!ok) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    std::map<int64_t, std::string> paths;
    // Joins names up the parent chain: node "b.txt" whose parent "a" has no parent becomes
    // "a/b.txt". A missing or deleted ancestor, or a chain deeper than 64, gives "" and the node
    // is left out.
    std::function<std::string(int64_t, int)> path_of = [&](int64_t id, int depth) -> std::string {
      if (auto known = paths.find(id); known != paths.end()) return known->second;
      auto node = latest.find(id);
      if (node == latest.end() || node->second.deleted || depth > 64) return "";
      std::string path = node->second.name;
      if (node->second.parent_id) {
        const std::string parent = path_of(*node->second.parent_id, depth + 1);
        if (parent.empty()) return "";
        path = parent + "/" + path;
      }
      // Memoised, so nodes that share ancestors resolve each ancestor once.
      return paths[id] = path;
    };
    Tree tree;
    for (const auto& [id, node] : latest) {
      if (node.deleted) continue;
      const std::string path = path_of(id, 0);
      if (path.empty()) continue;
      Item item;
      item.folder = node.kind == "folder";
      // Folders carry an empty digest, the same as in trees read from disk.
      item.digest = item.folder ? "" : node.sha256.value_or("");
      item.size = node.size;
      item.node_id = node.id;
      item.version = node.version_id;
      tree[path] = item;
    }
    return tree;
  }
  return fail("the feed: " + last_error);
}

}  // namespace

Result<Tree, std::string> World::server_tree() {
  return read_feed([this](int64_t since) -> Result<FeedPage, std::string> {
    // The second client of the same user, so the device's own session plays no part.
    auto page = other_->sync_changes(since);
    if (!page.ok()) return fail(page.error().display_text());
    return FeedPage{std::move(page->items), page->cursor, page->more, false};
  });
}

Result<Tree, std::string> World::company_server_tree() {
  // With no company set up, the server is not asked at all.
  if (!company_) return Tree{};
  return read_feed([this](int64_t since) -> Result<FeedPage, std::string> {
    // Read with the colleague's client, which keeps working after the world's own user is removed
    // from the company.
    auto page = colleague_->company_changes(since);
    if (!page.ok()) return fail(page.error().display_text());
    if (!page->has_value()) return FeedPage{{}, 0, false, true};
    return FeedPage{std::move((*page)->items), (*page)->cursor, (*page)->more, false};
  });
}

std::string CompanyAccessSpec::text() const {
  // Read-only access overrides any folder list. With one read-only folder X the text is "read-only
  // folders X".
  if (readonly_all) return "read-only access";
  if (readonly_folders.empty()) return "full access";
  std::string out = "read-only folders";
  for (const auto& name : readonly_folders) out += " " + name;
  return out;
}

void World::enable_safe() {
  // The vault keys go to the server as a JSON file through the admin command. Its output is parsed
  // with stoll as the safe's root id, and stoll throws if that output is not a number.
  const auto made = vault::testing::make_vault(kSafePhrase);
  const Json keys = {{"salt", made.keys.salt},
                     {"iterations", made.keys.iterations},
                     {"iv", made.keys.iv},
                     {"wrapped", made.keys.wrapped},
                     {"recovery_iv", made.keys.recovery_iv},
                     {"recovery_wrapped", made.keys.recovery_wrapped}};
  const fs::path file = dir_ / "vault.json";
  platform::testing::write_file(file, keys.dump());
  std::string root;
  if (!admin({"set-vault", email_, file.string()}, &root)) throw std::runtime_error("set-vault: " + root);
  safe_master_ = made.master;
  safe_root_ = std::stoll(root);
}

std::string World::product_company_folder() { return product::kCompanyFolder; }

void World::set_up_company(const CompanyAccessSpec& access) {
  // The company and its folders exist first. Then the colleague is signed in and added, and last
  // the world's user is added with the requested access.
  if (!admin({"add-company", "Ромашка"})) throw std::runtime_error("add-company");
  for (const auto& name : company_folders())
    if (!admin({"add-company-folder", "Ромашка", name})) throw std::runtime_error("add-company-folder");
  auto token = server_->add_user_and_sign_in(colleague_email_, colleague_password_);
  if (!token.ok()) throw std::runtime_error("colleague sign-in: " + token.error());
  auto client = api::ApiClient::create(server_->address(), *token);
  if (!client.ok()) throw std::runtime_error(client.error().text);
  colleague_ = *client;
  if (!admin({"add-member", "Ромашка", colleague_email_})) throw std::runtime_error("add-member");
  set_company_access(access);
}

void World::set_company_access(const CompanyAccessSpec& access) {
  // Also used on its own to change the access of a user who is already a member. The read-only
  // flags follow the same member command.
  std::vector<std::string> args{"add-member", "Ромашка", email_};
  if (access.readonly_all) args.push_back("--readonly-access");
  for (const auto& name : access.readonly_folders) {
    args.push_back("--readonly-folder");
    args.push_back(name);
  }
  if (!admin(args)) throw std::runtime_error("add-member " + email_);
  company_ = access;
  company_member_ = true;
}

void World::remove_from_company() {
  // company_ stays set, so company_server_tree can still read the company through the colleague.
  if (!admin({"remove-member", "Ромашка", email_})) throw std::runtime_error("remove-member " + email_);
  company_member_ = false;
}

// Takes a path relative to the company root. Top-level names never count as changeable. With
// "Docs" read-only, "Docs/a.txt" gives false and "Other/a.txt" gives true.
bool World::company_changeable(const std::string& path) const {
  if (!company_ || company_->readonly_all) return false;
  const auto slash = path.find('/');
  if (slash == std::string::npos) return false;
  return !company_->readonly_folders.count(path.substr(0, slash));
}

Tree World::local_tree() const { return tree_under(root_, true); }

Tree World::company_local_tree() const { return tree_under(company_root(), true); }

// Service folders are not skipped here; the trash has none.
Tree World::trash_tree() const { return tree_under(home_ / ".local" / "share" / "Trash" / "files", false); }

std::map<std::string, store::Entry> World::entries() const {
  std::map<std::string, store::Entry> by_path;
  auto db = store::Database::open(state_db());
  // If the database cannot be opened, the map is empty. When two entries share a path, the later
  // one wins.
  if (!db.ok()) return by_path;
  for (auto& entry : (*db)->load_entries()) by_path[entry.path] = entry;
  return by_path;
}

std::map<std::string, store::Entry> World::company_entries() const {
  std::map<std::string, store::Entry> by_path;
  std::error_code ec;
  // Without the company database file there is nothing to open, so the map is empty.
  if (!fs::exists(company_db(), ec)) return by_path;
  auto db = store::Database::open(company_db());
  if (!db.ok()) return by_path;
  for (auto& entry : (*db)->load_entries()) by_path[entry.path] = entry;
  return by_path;
}

std::vector<std::string> World::leftovers() const {
  std::vector<std::string> found;
  std::error_code ec;
  // Lists files only, relative to the sync root. A missing service folder ends its loop through
  // the error code, which is cleared for each folder.
  for (const fs::path& service : {root_ / ".korvel", company_root() / ".korvel"}) {
    ec.clear();
    for (auto it = fs::recursive_directory_iterator(service, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_directory(ec)) found.push_back(fs::relative(it->path(), root_).string());
    }
  }
  // local_tree already skips the service folders, so these names cannot repeat the files found
  // above.
  for (const auto& [path, item] : local_tree()) {
    const std::string name = fs::path(path).filename().string();
    if (!item.folder && (name.ends_with(".part") || name.starts_with(".korvel") || name.ends_with(".tmp")))
      found.push_back(path);
  }
  return found;
}

}  // namespace korvel::faults
