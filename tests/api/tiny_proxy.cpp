/*
 * Runs tinyproxy as a child process for the network tests. start picks a free loopback port,
 * writes a configuration into the object's own temporary folder (that port, loopback only, a log
 * file in the same folder, optionally BasicAuth), then forks and runs tinyproxy in the foreground.
 * It polls the port until it accepts a connection. The destructor ends and reaps the child, and
 * requests_for reads the log that tinyproxy writes meanwhile.
 */
#include "tiny_proxy.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvel::testing {
namespace {

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back; the
// socket is closed before tinyproxy binds that port.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connection succeeding is the only sign used that tinyproxy is listening.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

Result<std::unique_ptr<TinyProxy>, std::string> TinyProxy::start(std::optional<ProxyLogin> login) {
  std::unique_ptr<TinyProxy> proxy(new TinyProxy());
  proxy->port_ = free_port();
  const auto config = proxy->dir_.path() / "tinyproxy.conf";
  {
    std::ofstream out(config);
    out << "Port " << proxy->port_ << "\nListen 127.0.0.1\nTimeout 120\nMaxClients 50\nAllow 127.0.0.1\n"
        << "LogFile \"" << (proxy->dir_.path() / "log").string() << "\"\nLogLevel Info\nDisableViaHeader Yes\n";
    if (login) out << "BasicAuth " << login->login << " " << login->password << "\n";
  }
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork failed"));
  // In the child, exec replaces the process; if tinyproxy cannot be run, _exit(127) ends it, and
  // the parent's waitpid below sees that as an early end.
  if (pid == 0) {
    ::execlp("tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  proxy->pid_ = pid;
  // Up to 100 tries 50 ms apart, so about five seconds before giving up.
  for (int i = 0; i < 100; ++i) {
    if (accepts(proxy->port_)) return proxy;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped, so pid_ = -1 keeps the destructor from killing or waiting on
      // a pid that is gone.
      proxy->pid_ = -1;
      return fail(std::string("tinyproxy ended at start (is it installed?)"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(std::string("tinyproxy did not start listening"));
}

TinyProxy::~TinyProxy() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

int TinyProxy::requests_for(const std::string& fragment) const {
  std::ifstream in(dir_.path() / "log");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // Only tinyproxy's request lines count, and the match is by substring, so "/download" counts
    // every download path and "CONNECT host:port" counts tunnels.
    if (line.find("Request (file descriptor") != std::string::npos && line.find(fragment) != std::string::npos)
      ++count;
  }
  return count;
}

}  // namespace korvel::testing
