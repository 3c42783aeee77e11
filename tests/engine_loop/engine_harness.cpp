/*
 * Drives a running engine for loop tests: it starts a reference server, signs a user in, opens the
 * personal and company databases under a temporary folder, and builds the shared state and command
 * table that the engine and the commands both use. StatusLog keeps every "status" event from the
 * hub under a mutex, so a test can take a mark and then wait for a matching event or for the end
 * of the next sync cycle after it. A cycle begins with a change into "syncing" and ends at the
 * first later event in any other state. start_engine and sync_now take their mark before acting,
 * so no event of their cycle slips past. stop_engine pauses the engine, drops the shared state and
 * waits for the engine to let go of it, while server_tree and company_tree rebuild the server's
 * live tree from the full change feed.
 */
#include "engine_harness.h"

#include <stdexcept>
#include <thread>

namespace korvel::engine::testing {

namespace fs = std::filesystem;

namespace {

// Turns a failed result into a runtime_error that names the step, so a setup failure aborts the
// harness instead of being carried on.
template <typename T>
T require(Result<T, std::string> result, const std::string& what) {
  if (!result) throw std::runtime_error(what + ": " + result.error());
  return std::move(*result);
}

template <typename T>
T require(Result<T, TextError> result, const std::string& what) {
  if (!result) throw std::runtime_error(what + ": " + result.error().text);
  return std::move(*result);
}

// An event without a "state" key counts as not syncing.
std::string state_of(const Json& event) { return event.value("state", ""); }

// Index of the first change into "syncing" at or after `from`, or npos.
size_t first_cycle_start(const std::vector<Json>& events, size_t from) {
  // An event starts a cycle only if the one before it is not syncing; at index 0 nothing precedes
  // it. For example, with states idle, syncing, syncing, idle, syncing, a search from 0 gives 1
  // and a search from 2 gives 4.
  for (size_t i = from; i < events.size(); ++i) {
    const bool was_syncing = i > 0 && state_of(events[i - 1]) == "syncing";
    if (state_of(events[i]) == "syncing" && !was_syncing) return i;
  }
  return std::string::npos;
}

std::map<std::string, Node> tree_from(const std::map<int64_t, api::SyncNode>& latest) {
  std::vector<store::RemoteNode> live;
  for (const auto& [id, node] : latest) {
    // Each id holds its latest version, so a node whose last change was a deletion leaves the
    // tree.
    if (node.deleted) continue;
    live.push_back(store::RemoteNode{node.id, node.parent_id, node.kind, node.name, node.version_id, digest_of_hex(node.sha256), node.size,
                              false});
  }
  std::map<std::string, Node> tree;
  for (const auto& [path, node] : remote_paths(live)) tree[path] = Node{node.id, std::string(node.kind.name()), node.size};
  return tree;
}

}  // namespace

StatusLog::StatusLog(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {
  // Only "status" events are kept, and notify_all wakes the waiters in wait_for and
  // next_cycle_end.
  listener_ = hub_->listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
    if (event != "status") return;
    std::lock_guard lock(mu_);
    events_.push_back(payload);
    changed_.notify_all();
  });
}

// The listener captures this, so it is removed before the log is destroyed.
StatusLog::~StatusLog() { hub_->unlisten(listener_); }

// The count of events so far, which is the index the next event will get.
size_t StatusLog::mark() {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::optional<Json> StatusLog::wait_for(size_t from, const std::function<bool(const Json&)>& match,
                                        std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  // Each event is offered to `match` once, so it may count what it saw.
  size_t next = from;
  changed_.wait_for(lock, limit, [&] {
    for (; next < events_.size(); ++next) {
      if (match(events_[next])) {
        found = events_[next];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Json> StatusLog::next_cycle_end(size_t from, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  // The whole range from `from` is rescanned on each wakeup; the result is the event that ended
  // the first cycle, or nullopt if the limit passes first.
  changed_.wait_for(lock, limit, [&] {
    const size_t start = first_cycle_start(events_, from);
    if (start == std::string::npos) return false;
    for (size_t i = start + 1; i < events_.size(); ++i) {
      if (state_of(events_[i]) != "syncing") {
        found = events_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

int StatusLog::cycles_since(size_t from) {
  std::lock_guard lock(mu_);
  int cycles = 0;
  // Each search resumes one past the last start. For states syncing, idle, syncing, syncing, idle
  // from 0, the starts are 0 and 2, giving 2.
  for (size_t i = first_cycle_start(events_, from); i != std::string::npos; i = first_cycle_start(events_, i + 1))
    ++cycles;
  return cycles;
}

std::vector<Json> StatusLog::since(size_t from) {
  std::lock_guard lock(mu_);
  // `from` is clamped, so a mark past the end yields an empty list.
  return std::vector<Json>(events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())),
                           events_.end());
}

EngineHarness::EngineHarness(const std::vector<std::string>& server_args) {
  server_ = require(korvel::testing::TestServer::start(server_args), "reference server");
  token_ = require(server_->add_user_and_sign_in(email_, password_), "sign-in");

  fs::create_directories(dir_.path() / "data");
  fs::create_directories(dir_.path() / "Korvel");
  // The folder path is stored and used with symlinks resolved, as canonical gives it.
  folder_ = fs::canonical(dir_.path() / "Korvel");

  auto personal = store::Database::open(dir_.path() / "data" / "state.db");
  auto company = store::Database::open(dir_.path() / "data" / "company.db");
  if (!personal || !company) throw std::runtime_error("cannot open the databases");
  (*personal)->set_setting("folder", folder_.string());
  auto client = api::ApiClient::create(server_->address(), token_);
  if (!client) throw std::runtime_error(client.error().text);

  StatusRecord status;
  status.state = "syncing";
  status.message = "Синхронизация";
  status.folder = folder_.string();
  status.email = email_;
  status.server = server_->address();

  hub_ = std::make_shared<EventHub>();
  log_ = std::make_unique<StatusLog>(hub_);
  credentials_ = platform::make_memory_store();
  if (!credentials_->write(token_)) throw std::runtime_error("memory credential store");
  shared_ = std::make_shared<Shared>(std::move(*personal), std::move(*company), std::move(*client),
                                     std::move(status), hub_);

  app::Services services;
  services.shared = shared_;
  services.credentials = credentials_;
  table_ = std::make_unique<app::CommandTable>(app::build_command_table(services));
}

EngineHarness::~EngineHarness() {
  stop_engine();
  log_.reset();
}

void EngineHarness::start_engine() {
  // The mark comes before the start so the first cycle's events are counted; that cycle must end
  // in "idle".
  const size_t mark = log_->mark();
  engine::start_engine(shared_, credentials_);
  engine_running_ = true;
  auto first = log_->next_cycle_end(mark);
  if (!first) throw std::runtime_error("the engine's first cycle did not end");
  if (state_of(*first) != "idle") throw std::runtime_error("the first cycle ended with " + first->dump());
}

void EngineHarness::stop_engine() {
  if (!shared_) return;
  // The weak pointer shows when the engine has released its last hold. The table is dropped before
  // shared_ because its services hold a copy. Waiting runs up to kEventually in 20 ms steps, and a
  // second call returns at once because shared_ is already null.
  std::weak_ptr<Shared> engine_hold = shared_;
  // A running pass ends at its next check instead of finishing its work.
  shared_->paused = true;
  shared_->set_waker({});
  table_.reset();
  shared_.reset();
  if (!engine_running_) return;
  const auto limit = std::chrono::steady_clock::now() + kEventually;
  while (!engine_hold.expired() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(20ms);
  engine_running_ = false;
}

CommandResult EngineHarness::call(const std::string& name, Json args) {
  // Arguments are checked against the command's declared arguments before its handler runs, and an
  // unknown name yields a failure result.
  const app::Command* command = table_->find(name);
  if (!command) return fail(app::unknown_command_text(name));
  auto decoded = app::decode_args(name, command->args, args);
  if (!decoded) return fail(std::move(decoded).error());
  return command->handler(*decoded);
}

Json EngineHarness::sync_now() {
  const size_t mark = log_->mark();
  // The mark is taken before the call so a cycle that ends quickly is still seen; the event that
  // ended it is returned.
  if (!call("sync_now")) throw std::runtime_error("sync_now failed");
  auto end = log_->next_cycle_end(mark);
  if (!end) throw std::runtime_error("no cycle ended after sync_now");
  return *end;
}

void EngineHarness::write(const std::string& rel, const std::string& content) {
  const fs::path file = folder_ / rel;
  fs::create_directories(file.parent_path());
  platform::testing::write_file(file, content);
  // As a save that ended a while ago, so the engine's quiet period for files
  // still being written never holds it back.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(10));
}

std::map<std::string, Node> EngineHarness::server_tree() {
  auto client = require(api::ApiClient::create(server_->address(), token_), "client");
  std::map<int64_t, api::SyncNode> latest;
  // The feed is paged from cursor 0 until `more` is false, and later pages overwrite earlier
  // versions of the same id.
  for (int64_t since = 0;;) {
    auto page = client.sync_changes(since);
    if (!page) throw std::runtime_error("feed: " + page.error().display_text());
    for (auto& node : page->items) latest[node.id] = node;
    since = page->cursor;
    if (!page->more) break;
  }
  return tree_from(latest);
}

std::map<std::string, Node> EngineHarness::company_tree() {
  auto client = require(api::ApiClient::create(server_->address(), token_), "client");
  std::map<int64_t, api::SyncNode> latest;
  for (int64_t since = 0;;) {
    auto page = client.company_changes(since);
    if (!page) throw std::runtime_error("company feed: " + page.error().display_text());
    // An empty page ends the loop, leaving whatever was gathered so far.
    if (!*page) break;
    for (auto& node : (*page)->items) latest[node.id] = node;
    since = (*page)->cursor;
    if (!(*page)->more) break;
  }
  return tree_from(latest);
}

std::string EngineHarness::server_content(int64_t node_id) {
  auto client = require(api::ApiClient::create(server_->address(), token_), "client");
  std::string content;
  auto done = client.download_to(node_id, std::nullopt, [&](std::string_view chunk) {
    content.append(chunk);
    return true;
  });
  if (!done) throw std::runtime_error("download: " + done.error().display_text());
  return content;
}

std::map<std::string, store::Entry> EngineHarness::entries(store::Database& db) {
  std::map<std::string, store::Entry> by_path;
  // Records are keyed by path, so a repeated path keeps the last one loaded.
  for (auto& entry : db.load_entries()) by_path[entry.path] = entry;
  return by_path;
}

}  // namespace korvel::engine::testing
