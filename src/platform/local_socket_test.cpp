/*
 * Tests the local socket against a real server in a temporary folder, talking to it through
 * LocalClient connections. Most handlers answer each line in capitals, so an answer proves a round
 * trip through read_line and write_line both ways. Some tests pass the server-side connection out
 * through a promise, to write to it from another thread or watch it fail. Others check the file's
 * mode, the single-instance rule, stale and foreign files at the path, shutdown, and the per-user
 * peer check.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <thread>

#include "platform/linux/fd_linux.h"
#include "platform/test_support.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

// Answers every line with the line in capitals.
void shout_back(const std::shared_ptr<LocalConnection>& connection) {
  while (auto line = connection->read_line()) {
    // Bytes go through unsigned char because toupper on a negative value is undefined; in the
    // default C locale only ASCII letters change.
    std::transform(line->begin(), line->end(), line->begin(), [](unsigned char c) { return std::toupper(c); });
    // A failed write means the connection is closed, so the handler stops reading.
    if (!connection->write_line(*line)) return;
  }
}

class LocalSocket : public ::testing::Test {
 protected:
  // A failed start counts as a test failure and yields null, so callers can ASSERT on the result.
  std::unique_ptr<LocalServer> start_server(LocalServer::OnConnection on_connection = shout_back) {
    auto server = LocalServer::start(path_, std::move(on_connection));
    EXPECT_TRUE(server.ok()) << server.error().text;
    return server.ok() ? std::move(server).value() : nullptr;
  }
  std::shared_ptr<LocalConnection> connect() {
    auto connection = LocalClient::connect(path_);
    EXPECT_TRUE(connection.ok()) << connection.error().text;
    return connection.ok() ? *connection : nullptr;
  }

  // Under /tmp: a socket path must fit in 108 bytes.
  testing::TempDir dir_;
  fs::path path_ = dir_.path() / "korvel.sock";
};

TEST_F(LocalSocket, LinesTravelBothWays) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_line(R"({"command":"state"})"));
  // toupper leaves the non-ASCII UTF-8 bytes alone, so this line comes back unchanged.
  ASSERT_TRUE(client->write_line("второй"));
  EXPECT_EQ(client->read_line(), R"({"COMMAND":"STATE"})");
  EXPECT_EQ(client->read_line(), "второй");
  // Well under kMaxLine, yet long enough that the reader may have to join several reads.
  const std::string long_line(200000, 'a');
  ASSERT_TRUE(client->write_line(long_line));
  EXPECT_EQ(client->read_line(), std::string(200000, 'A'));
}

TEST_F(LocalSocket, ATextWithANewlineIsNotSent) {
  auto server = start_server();
  auto client = connect();
  ASSERT_TRUE(client);
  // The text is refused before anything is sent, and the next round trip shows the connection
  // stays open.
  EXPECT_FALSE(client->write_line("two\nlines"));
  EXPECT_FALSE(client->closed());
  ASSERT_TRUE(client->write_line("one"));
  EXPECT_EQ(client->read_line(), "ONE");
}

TEST_F(LocalSocket, OtherThreadsCanPushLinesWhileTheHandlerReads) {
  // Hands the server-side connection from the handler's thread to the test.
  std::promise<std::shared_ptr<LocalConnection>> accepted;
  auto server = start_server([&](const std::shared_ptr<LocalConnection>& connection) {
    accepted.set_value(connection);
    // Reading keeps the connection open while another thread writes to it.
    while (connection->read_line()) {
    }
  });
  auto client = connect();
  ASSERT_TRUE(client);
  auto subscriber = accepted.get_future().get();
  // Writes from a thread other than the handler's, while the handler is blocked in read_line.
  std::thread pusher([subscriber] {
    for (int i = 0; i < 3; ++i) subscriber->write_line("event " + std::to_string(i));
  });
  pusher.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->read_line(), "event " + std::to_string(i));
  // Closing our own end ends our reads without waiting for the server.
  client->close();
  EXPECT_EQ(client->read_line(), std::nullopt);
}

TEST_F(LocalSocket, HandlerSeesTheEndWhenTheClientHangsUp) {
  std::promise<bool> ended;
  auto server = start_server([&](const std::shared_ptr<LocalConnection>& connection) {
    while (connection->read_line()) {
    }
    ended.set_value(true);
  });
  {
    // Leaving this scope destroys the client and closes its socket, which the handler sees as the
    // end of the stream.
    auto client = connect();
    ASSERT_TRUE(client);
  }
  // The bound keeps the test from hanging if the end is never seen.
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(LocalSocket, TheSocketFileIsTheOwnersOnly) {
  auto server = start_server();
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 0777 masks off the file-type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LocalSocket, ASecondServerOnTheSamePathIsAlreadyRunning) {
  auto first = start_server();
  ASSERT_TRUE(first);
  // Started directly, since a failure is expected here.
  auto second = LocalServer::start(path_, shout_back);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, LocalSocketError::Kind::AlreadyRunning);
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_line("still me"));
  EXPECT_EQ(client->read_line(), "STILL ME");
}

TEST_F(LocalSocket, AStaleSocketFileIsReplaced) {
  {
    // A socket file whose server is gone: bound, never listening, closed.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    // Binding creates the socket file; closing the descriptor at the end of the scope leaves it
    // with no listener.
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(fs::exists(path_));
  // A connect to a file with no listener is refused, so it is not live.
  EXPECT_FALSE(socket_is_live(path_));
  auto server = start_server();
  ASSERT_TRUE(server);
  EXPECT_TRUE(socket_is_live(path_));
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_line("hi"));
  EXPECT_EQ(client->read_line(), "HI");
}

TEST_F(LocalSocket, AnythingButASocketAtThePathIsLeftAlone) {
  // A regular file at the path must survive a failed start untouched.
  testing::write_file(path_, "not a socket");
  auto server = LocalServer::start(path_, shout_back);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().kind, LocalSocketError::Kind::Failed);
  EXPECT_EQ(testing::read_file(path_), "not a socket");
}

TEST_F(LocalSocket, StoppingTheServerDoesNotWaitForIdleClients) {
  auto server = start_server();
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_line("ping"));
  EXPECT_EQ(client->read_line(), "PING");
  // Destroying the server closes the connection, so the read below returns none instead of
  // waiting.
  server.reset();  // the client is still connected and silent
  EXPECT_EQ(client->read_line(), std::nullopt);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(socket_is_live(path_));
  EXPECT_FALSE(LocalClient::connect(path_).ok());
}

TEST_F(LocalSocket, WritesToAClosedPeerFailAndMarkTheConnectionClosed) {
  std::promise<std::shared_ptr<LocalConnection>> accepted;
  auto server = start_server([&](const std::shared_ptr<LocalConnection>& connection) {
    accepted.set_value(connection);
    // One read keeps the handler, and with it the connection, open until the client goes.
    connection->read_line();
  });
  auto client = connect();
  ASSERT_TRUE(client);
  auto subscriber = accepted.get_future().get();
  // Dropping the only client reference closes its socket.
  client.reset();
  // The first writes may still land in the socket's buffer; the peer's
  // reset shows up on a later one.
  bool written = true;
  // Up to 100 tries give the reset time to surface; the loop stops at the first failure.
  for (int i = 0; i < 100 && written; ++i) written = subscriber->write_line("event");
  EXPECT_FALSE(written);
  EXPECT_TRUE(subscriber->closed());
}

// Needs root, to connect as another user. The socket and its folder are
// opened up for the test so that only the peer check stands in the way.
TEST_F(LocalSocket, PeersOfAnotherUserAreHungUpOn) {
  if (::getuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  std::atomic<int> handled{0};
  auto server = start_server([&](const std::shared_ptr<LocalConnection>& connection) {
    ++handled;
    shout_back(connection);
  });
  ASSERT_TRUE(server);
  // 0711 lets the other user reach the socket without listing the folder and 0666 lets it connect,
  // so only the peer check can refuse it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);

  // Built before fork, so the child makes only system calls.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path_.c_str());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: this is a copy of a threaded process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    ::send(fd, "ping\n", 5, MSG_NOSIGNAL);
    char answer[16];
    ::_exit(::recv(fd, answer, sizeof answer, 0) > 0 ? 1 : 0);
  }
  // A zero exit status means the server hung up without answering.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: could not change user";
  // The hang-up came before the handler ever ran.
  EXPECT_EQ(handled, 0);

  auto own = connect();
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->write_line("ping"));
  EXPECT_EQ(own->read_line(), "PING") << "the owner is still served";
}

// Nothing was started here, so neither the probe nor a connect may succeed.
TEST_F(LocalSocket, NothingIsLiveWhereNothingListens) {
  EXPECT_FALSE(socket_is_live(path_));
  EXPECT_FALSE(LocalClient::connect(path_).ok());
}

}  // namespace
}  // namespace korvel::platform
