// The local command interface: a Unix domain stream socket in the user's
// runtime folder, carrying one JSON text per "\n"-terminated line each way.
//
// The server is also the single-instance lock: a second server on the same
// path fails with AlreadyRunning while the first one answers. Only processes
// of the same user may talk to it: the socket file is 0600 and every peer's
// user id is checked when it connects; other peers are hung up on at once.
//
// Threads: LocalServer runs an accept thread and one thread per accepted
// connection, on which `on_connection` is called; it usually loops on
// read_line() and answers with write_line(). write_line() and close() may be
// called from any thread (for example to push events to a subscriber);
// read_line() from one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvel::platform {

class LocalConnection {
 public:
  ~LocalConnection();  // closes the socket
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  // The next line without its "\n"; blocks until it is complete. None at the
  // end of the stream, after close(), on an error, or when a line grows past
  // kMaxLine bytes (the connection is then closed).
  std::optional<std::string> read_line();

  // Sends `text` followed by "\n" as one unit relative to other writers.
  // `text` must hold no "\n" (a JSON text without indentation never does).
  // False when nothing was sent: `text` holds a "\n", or the connection is
  // closed. A send that fails or that the peer leaves unread for
  // kSendTimeout closes the connection, so a stuck reader never holds up
  // the writer for long.
  bool write_line(std::string_view text);

  // Ends the conversation both ways; a blocked read_line() returns none.
  void close();
  bool closed() const;

  static constexpr std::size_t kMaxLine = 64 * 1024 * 1024;
  static constexpr std::chrono::seconds kSendTimeout{10};

  // Takes over a connected socket descriptor; used by the server and client.
  explicit LocalConnection(int fd);

 private:
  const int fd_;
  std::mutex write_mu_;            // one writer at a time
  std::atomic<bool> closed_ = false;  // set under write_mu_
  std::string pending_;  // bytes read past the last line; reader thread only
};

struct LocalSocketError {
  enum class Kind {
    AlreadyRunning,  // another server answers on the path
    Failed,          // anything else; `text` says what
  };
  Kind kind = Kind::Failed;
  std::string text;
};

class LocalServer {
 public:
  // Called on the connection's own thread; the connection is closed when it
  // returns.
  using OnConnection = std::function<void(const std::shared_ptr<LocalConnection>&)>;

  // Listens on `path` (its folder must exist). A socket file left by a server
  // that no longer answers is replaced; anything else at the path is left
  // alone and reported. Concurrent starts are ordered by a lock on the file
  // `path` + ".lock", which is left in place.
  static Result<std::unique_ptr<LocalServer>, LocalSocketError> start(const std::filesystem::path& path,
                                                                      OnConnection on_connection);

  // Stops accepting, removes the socket file, closes every connection and
  // waits for the `on_connection` calls to return (they see read_line() give
  // none). It does not wait for clients to hang up.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Made by start(); State is known only to the platform's body.
  struct State;
  explicit LocalServer(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class LocalClient {
 public:
  // Connects to the server listening on `path`.
  static Result<std::shared_ptr<LocalConnection>> connect(const std::filesystem::path& path);
};

// True when a server accepts connections on `path` right now.
bool socket_is_live(const std::filesystem::path& path);

}  // namespace korvel::platform
