/*
 * Serves the backend on a local socket: each accepted connection is handed to `serve`, which waits
 * in the shared `Hub` until `attach` supplies the backend, then reads JSON lines and dispatches
 * commands, event subscriptions, show and quit requests. Answers and events go through a
 * per-connection `Conversation`, whose `Outbox` writes them from its own thread in the order they
 * were sent. The destructor marks the hub as stopping before resetting the server, so connections
 * still waiting for a backend return. `socket_path_for` names the socket after a hash of the data
 * folder's path.
 */
#include "app/socket_service.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/dirs.h"

namespace korvel::app {

using Json = nlohmann::ordered_json;

// Shared through a shared_ptr held by the service and captured by the server's accept callback.
// `changed` wakes waiters once a backend is attached or the service stops.
struct SocketService::Hub {
  std::mutex mu;
  std::condition_variable changed;
  Backend* backend = nullptr;  // guarded by mu
  std::function<void()> show;  // guarded by mu
  std::function<void()> quit;  // guarded by mu
  bool stopping = false;       // guarded by mu

  // The backend once attached; null when the service stops first.
  Backend* wait_for_backend() {
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return backend != nullptr || stopping; });
    // Stopping wins even when a backend is attached, so a connection arriving during shutdown is
    // not served.
    return stopping ? nullptr : backend;
  }
};

namespace {

// Lines for one peer, written by a thread of their own so that a peer that
// reads slowly never holds up a command thread or the event hub. A peer that
// falls this far behind is hung up on.
class Outbox {
 public:
  // The writer thread starts in the initializer. writer_ is declared last, so the mutex, queue and
  // flag it uses already exist when it runs.
  explicit Outbox(std::shared_ptr<platform::LocalConnection> connection)
      : connection_(std::move(connection)), writer_([this] { write_queued(); }) {}

  // The writer returns only once the queue is empty, so joining it here lets every line queued
  // before finishing still go out.
  ~Outbox() {
    {
      std::lock_guard lock(mu_);
      finishing_ = true;
    }
    ready_.notify_one();
    writer_.join();
  }

  void send(std::string line) {
    {
      std::lock_guard lock(mu_);
      // Past kMaxQueued lines, the connection is closed and the line dropped. Once finishing,
      // lines are dropped without closing.
      if (finishing_ || lines_.size() >= kMaxQueued) {
        if (!finishing_) connection_->close();
        return;
      }
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

 private:
  static constexpr std::size_t kMaxQueued = 100000;

  void write_queued() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return finishing_ || !lines_.empty(); });
        // Reached empty only when finishing, because the wait above returns otherwise only with a
        // queued line.
        if (lines_.empty()) return;
        line = std::move(lines_.front());
        lines_.pop_front();
      }
      // After a failed write the lines queued so far are discarded; later sends still queue and
      // are each tried in turn.
      if (!connection_->write_line(line)) {
        std::lock_guard lock(mu_);
        lines_.clear();
      }
    }
  }

  std::shared_ptr<platform::LocalConnection> connection_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;  // guarded by mu_
  bool finishing_ = false;         // guarded by mu_
  std::thread writer_;
};

// One peer's conversation: its outbox and the commands still running for it,
// whose answers are sent before the conversation ends.
class Conversation {
 public:
  explicit Conversation(std::shared_ptr<platform::LocalConnection> connection) : outbox_(std::move(connection)) {}

  void send(const Json& value) { outbox_.send(json_line(value)); }

  // Counts commands whose callback has not yet run. `wait_for_commands` lets `serve` return only
  // after every started command has answered.
  void command_started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void command_finished() {
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  }
  void wait_for_commands() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  Outbox outbox_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mu_
};

Json refusal(const Json& id) { return Json{{"id", id}, {"ok", false}, {"error", "Неверный запрос"}}; }

void serve(SocketService::Hub& hub, const std::shared_ptr<platform::LocalConnection>& connection) {
  Backend* backend = hub.wait_for_backend();
  if (!backend) return;
  auto conversation = std::make_shared<Conversation>(connection);
  // 0 means not subscribed. A second subscribe on the same connection falls through to the final
  // else and is refused.
  int listener = 0;

  while (auto line = connection->read_line()) {
    // Parsed without exceptions: a malformed line yields a discarded value, which is not an
    // object, and is refused with id null.
    Json request = Json::parse(*line, nullptr, false);
    if (!request.is_object()) {
      conversation->send(refusal(nullptr));
      continue;
    }
    Json id = request.contains("id") ? request["id"] : Json(nullptr);
    if (request.contains("command")) {
      const Json& name = request["command"];
      if (!name.is_string()) {
        conversation->send(refusal(id));
        continue;
      }
      // Counted before the call, since the callback may finish on another thread before `call`
      // returns.
      conversation->command_started();
      // Missing args become an empty object; checking them is left to the backend.
      backend->call(name.get<std::string>(), request.value("args", Json::object()),
                    [conversation, id](CommandResult result) {
                      if (result.ok()) {
                        conversation->send(Json{{"id", id}, {"ok", true}, {"result", std::move(*result)}});
                      } else {
                        conversation->send(Json{{"id", id}, {"ok", false}, {"error", result.error()}});
                      }
                      conversation->command_finished();
                    });
    } else if (request.contains("subscribe") && request["subscribe"] == "events" && listener == 0) {
      conversation->send(Json{{"id", id}, {"ok", true}});
      listener = backend->listen([conversation](const std::string& event, const Json& payload) {
        conversation->send(Json{{"event", event}, {"payload", payload}});
      });
    } else if (request.contains("show") && request["show"] == true) {
      std::function<void()> show;
      {
        std::lock_guard lock(hub.mu);
        // Copied under the lock and called outside it, so a slow show never holds the hub's mutex.
        show = hub.show;
      }
      if (show) show();
      // Answered only when the request had an id; refusals always answer.
      if (request.contains("id")) conversation->send(Json{{"id", id}, {"ok", true}});
    } else if (request.contains("quit") && request["quit"] == true) {
      std::function<void()> quit;
      {
        std::lock_guard lock(hub.mu);
        quit = hub.quit;
      }
      if (!quit) {
        conversation->send(refusal(id));
        continue;
      }
      // Written here rather than queued: the process may end before a
      // queued line would go out.
      if (request.contains("id")) connection->write_line(json_line(Json{{"id", id}, {"ok", true}}));
      // Called even when the answer could not be written.
      quit();
    } else {
      conversation->send(refusal(id));
    }
  }

  // Unsubscribed once the peer hangs up, so events stop being queued for a closed connection.
  if (listener != 0) backend->unlisten(listener);
  conversation->wait_for_commands();
}

// XORs each byte in, then multiplies, over 64 bits. The same path text always gives the same
// value, and so the same socket name.
uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

// Compact output (indent -1) keeps the value on one line. The false keeps non-ASCII text as UTF-8
// instead of escaping it.
std::string json_line(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<std::unique_ptr<SocketService>, platform::LocalSocketError> SocketService::start(
    const std::filesystem::path& path) {
  // The hub exists before the server, so the accept callback can capture it.
  auto hub = std::make_shared<Hub>();
  auto server = platform::LocalServer::start(
      path, [hub](const std::shared_ptr<platform::LocalConnection>& connection) { serve(*hub, connection); });
  if (!server.ok()) return fail(server.error());
  return std::unique_ptr<SocketService>(new SocketService(std::move(hub), std::move(*server)));
}

SocketService::SocketService(std::shared_ptr<Hub> hub, std::unique_ptr<platform::LocalServer> server)
    : hub_(std::move(hub)), server_(std::move(server)) {}

SocketService::~SocketService() {
  {
    std::lock_guard lock(hub_->mu);
    hub_->stopping = true;
  }
  hub_->changed.notify_all();
  // The server is reset only after stopping is set and waiters are woken, so handlers blocked in
  // `wait_for_backend` can return.
  server_.reset();
}

void SocketService::attach(Backend& backend, std::function<void()> show, std::function<void()> quit) {
  {
    std::lock_guard lock(hub_->mu);
    hub_->backend = &backend;
    hub_->show = std::move(show);
    hub_->quit = std::move(quit);
  }
  hub_->changed.notify_all();
}

Result<std::filesystem::path> socket_path_for(const std::filesystem::path& data_dir) {
  auto runtime = platform::runtime_dir();
  if (!runtime.ok()) return fail(runtime.error());
  char name[64];
  std::snprintf(name, sizeof name, "korvel-%016llx.sock",
                static_cast<unsigned long long>(fnv1a(data_dir.lexically_normal().string())));
  return *runtime / name;
}

}  // namespace korvel::app
