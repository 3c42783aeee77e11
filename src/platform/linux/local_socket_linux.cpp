// The local command socket: a Unix domain stream socket, one thread per
// connection.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <thread>

#include "platform/linux/fd_linux.h"
#include "platform/linux/stop_signal_linux.h"
#include "platform/local_socket.h"

namespace korvel::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// Fills `address` for `path`; false when the path does not fit.
bool make_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& name = path.native();
  if (name.empty() || name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  return true;
}

UniqueFd new_socket(int extra_flags = 0) {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0));
}

bool peer_is_this_user(int fd) {
  struct ucred peer {};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

// Binds with a umask that leaves the socket file readable and writable by its
// owner only. The umask is the process's, so it is changed for the shortest
// possible moment.
int bind_owner_only(int fd, const sockaddr_un& address) {
  const mode_t previous = ::umask(0177);
  const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int saved = errno;
  ::umask(previous);
  errno = saved;
  return result;
}

LocalSocketError failed(std::string text) { return {LocalSocketError::Kind::Failed, std::move(text)}; }

}  // namespace

LocalConnection::LocalConnection(int fd) : fd_(fd) {
  const timeval timeout{static_cast<time_t>(kSendTimeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

LocalConnection::~LocalConnection() { ::close(fd_); }

std::optional<std::string> LocalConnection::read_line() {
  char buffer[16 * 1024];
  std::size_t searched = 0;
  for (;;) {
    if (closed_) return std::nullopt;
    const std::size_t newline = pending_.find('\n', searched);
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    searched = pending_.size();
    if (pending_.size() > kMaxLine) {
      close();
      return std::nullopt;
    }
    const ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(received));
  }
}

bool LocalConnection::write_line(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return false;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(write_mu_);
  if (closed_) return false;
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A half-sent line cannot be taken back: the stream is unusable now.
      closed_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void LocalConnection::close() {
  std::lock_guard lock(write_mu_);
  if (closed_) return;
  closed_ = true;
  // shutdown, not close: the descriptor stays valid (and not reused) for a
  // reader blocked in recv, which now returns.
  ::shutdown(fd_, SHUT_RDWR);
}

bool LocalConnection::closed() const { return closed_; }

struct LocalServer::State {
  struct Session {
    std::shared_ptr<LocalConnection> connection;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };

  fs::path path;
  dev_t device = 0;  // the socket file this server made
  ino_t inode = 0;
  UniqueFd listener;
  StopSignal stop;
  OnConnection on_connection;
  std::thread acceptor;

  std::mutex mu;
  std::list<Session> sessions;  // guarded by mu
  bool stopping = false;        // guarded by mu

  void serve(UniqueFd client) {
    if (!peer_is_this_user(client.get())) return;  // closed by UniqueFd
    auto connection = std::make_shared<LocalConnection>(client.release());
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu);
    if (stopping) return;
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (*it->finished) {
        it->thread.join();
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
    std::thread thread([this, connection, finished] {
      on_connection(connection);
      connection->close();
      *finished = true;
    });
    sessions.push_back(Session{std::move(connection), std::move(finished), std::move(thread)});
  }

  void accept_loop() {
    while (stop.wait_readable(listener.get()) == StopSignal::Wake::Readable) {
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.valid()) serve(std::move(client));
    }
  }
};

Result<std::unique_ptr<LocalServer>, LocalSocketError> LocalServer::start(const fs::path& path,
                                                                          OnConnection on_connection) {
  sockaddr_un address;
  if (!make_address(path, address)) return failed("Слишком длинный путь сокета: " + path.string());

  // Two programs starting at once must not both find the socket stale and
  // take turns replacing it: the check, removal and bind happen under a lock
  // on a file beside the socket.
  const fs::path lock_path = path.string() + ".lock";
  UniqueFd lock_file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_file.valid()) return failed("Не удалось открыть " + lock_path.string() + ": " + errno_text());
  int locked = 0;
  do {
    locked = ::flock(lock_file.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return failed("Не удалось заблокировать " + lock_path.string() + ": " + errno_text());

  // Non-blocking, so that a connection given up between poll() and accept()
  // never holds the accept thread.
  UniqueFd listener = new_socket(SOCK_NONBLOCK);
  if (!listener.valid()) return failed("Не удалось создать сокет: " + errno_text());
  if (bind_owner_only(listener.get(), address) != 0) {
    if (errno != EADDRINUSE) return failed("Не удалось занять сокет " + path.string() + ": " + errno_text());
    if (socket_is_live(path))
      return LocalSocketError{LocalSocketError::Kind::AlreadyRunning,
                              "Другой процесс уже отвечает на сокете " + path.string()};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
      return failed("По пути " + path.string() + " лежит не сокет");
    ::unlink(path.c_str());
    if (bind_owner_only(listener.get(), address) != 0)
      return failed("Не удалось занять сокет " + path.string() + ": " + errno_text());
  }
  // The umask already made it so; this also covers file systems that ignore
  // the umask for sockets.
  ::chmod(path.c_str(), 0600);
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    const std::string cause = errno_text();
    ::unlink(path.c_str());
    return failed("Не удалось слушать сокет " + path.string() + ": " + cause);
  }

  auto state = std::make_unique<State>();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    state->device = st.st_dev;
    state->inode = st.st_ino;
  }
  state->path = path;
  state->listener = std::move(listener);
  state->on_connection = std::move(on_connection);
  if (!state->stop.open()) {
    const std::string cause = errno_text();
    ::unlink(path.c_str());
    return failed("Не удалось создать сокет: " + cause);
  }
  State* running = state.get();
  state->acceptor = std::thread([running] { running->accept_loop(); });
  return std::make_unique<LocalServer>(std::move(state));
}

LocalServer::LocalServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LocalServer::~LocalServer() {
  state_->stop.raise();
  state_->acceptor.join();

  // Remove the socket file only while it is still the one this server made.
  struct stat st {};
  if (::lstat(state_->path.c_str(), &st) == 0 && st.st_dev == state_->device && st.st_ino == state_->inode)
    ::unlink(state_->path.c_str());
  state_->listener.reset();

  std::list<State::Session> sessions;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    sessions.swap(state_->sessions);
  }
  for (auto& session : sessions) session.connection->close();
  for (auto& session : sessions) session.thread.join();
}

Result<std::shared_ptr<LocalConnection>> LocalClient::connect(const fs::path& path) {
  sockaddr_un address;
  if (!make_address(path, address)) return TextError{"Слишком длинный путь сокета: " + path.string()};
  UniqueFd fd = new_socket();
  if (!fd.valid()) return TextError{"Не удалось создать сокет: " + errno_text()};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return TextError{"Не удалось подключиться к " + path.string() + ": " + errno_text()};
  return std::make_shared<LocalConnection>(fd.release());
}

bool socket_is_live(const fs::path& path) {
  sockaddr_un address;
  if (!make_address(path, address)) return false;
  // Non-blocking, so that a server whose queue of new connections is full
  // counts as live (EAGAIN) instead of holding the probe up.
  UniqueFd fd = new_socket(SOCK_NONBLOCK);
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

}  // namespace korvel::platform
