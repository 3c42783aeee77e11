// The page's house: content served from the korvel:// scheme under the
// content security policy, and the command channel, in the real WebKit view.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gui_test_support.h"

namespace korvel::testing {
namespace {

using nlohmann::json;

constexpr char kPolicy[] =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "connect-src korvel://app/ipc/";

constexpr char kStart[] = "korvel://app/index.html";

class PageTest : public ShellTest {
 protected:
  json page(const std::string& body) { return run_js(shell_->view(), std::string(kPostHelper) + body); }
};

// The test reads the answers from an isolated script world, which the page's
// own policy does not bind (the page itself may connect only to the channel).
TEST_F(PageTest, EveryFileIsServedWithItsTypeAndThePolicy) {
  struct Expected {
    const char* path;
    unsigned status;
    const char* type;
  };
  const Expected files[] = {
      {"index.html", 200, "text/html"}, {"", 200, "text/html"},
      {"page.js", 200, "text/javascript"}, {"style.css", 200, "text/css"},
      {"pixel.png", 200, "image/png"}, {"mark.svg", 200, "image/svg+xml"},
      {"missing.png", 404, "text/plain"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    json answer = run_js(shell_->view(),
                         std::string("const r = await fetch('korvel://app/") + file.path + "');"
                         " return [r.status, r.headers.get('Content-Type'), r.headers.get('Content-Security-Policy')];",
                         "probe");
    EXPECT_EQ(answer, json({file.status, file.type, kPolicy}));
  }
}

TEST_F(PageTest, InlineScriptIsRefusedWhileTheExternalOneRuns) {
  EXPECT_EQ(page("return [window.inlineRan === true, window.externalRan === true];"), json({false, true}));
}

TEST_F(PageTest, WindowNeverNavigatesAwayFromThePage) {
  for (const char* target : {"file:///etc/hostname", "korvel://elsewhere/index.html", "data:text/html,x"}) {
    SCOPED_TRACE(target);
    page(std::string("location.href = '") + target + "'; return true;");
    // The refusal is silent, so give a navigation the time it would need.
    EXPECT_FALSE(run_until([&] { return std::string(webkit_web_view_get_uri(shell_->view())) != kStart; },
                           std::chrono::seconds(2)));
    EXPECT_EQ(page("return window.externalRan === true;"), true);
  }
}

// Accepts connections on a loopback port and counts them.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 50) == 1) {
          int client = accept(fd_, nullptr, nullptr);
          if (client >= 0) {
            ++accepted_;
            close(client);
          }
        }
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(PageTest, FetchToAnotherOriginIsRefusedBeforeAnyRequest) {
  Listener listener;
  std::string address = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  json outcome = page("try { await fetch('" + address + "', {method: 'POST', body: 'x'}); return 'sent'; }"
                      " catch (e) { return 'refused'; }");
  EXPECT_EQ(outcome, "refused");
  EXPECT_EQ(listener.accepted(), 0);
  // Nor may the page fetch its own files: it connects only to the channel.
  EXPECT_EQ(page("try { await fetch('korvel://app/page.js'); return 'sent'; } catch (e) { return 'refused'; }"),
            "refused");

  // The listener itself does accept: a direct connection is counted.
  int direct = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(listener.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(direct, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  close(direct);
  EXPECT_TRUE(run_until([&] { return listener.accepted() == 1; }));
}

TEST_F(PageTest, ChannelAnswersCommandsAndRefusesWhatIsNotACall) {
  struct Case {
    const char* name;
    const char* script;  // an expression with post(…)
    unsigned status;
    json body;
  };
  const Case cases[] = {
      {"a JSON result", "post('call', {command: 'echo', args: {a: [1, 'б'], b: null}})", 200,
       {{"ok", true}, {"result", {{"a", {1, "б"}}, {"b", nullptr}}}}},
      {"no arguments read as an empty object", "post('call', {command: 'echo'})", 200,
       {{"ok", true}, {"result", json::object()}}},
      {"an error text", "post('call', {command: 'fail', args: {text: 'Папка не выбрана'}})", 200,
       {{"ok", false}, {"error", "Папка не выбрана"}}},
      {"a body that is not JSON", "post('call', '{command')", 400,
       {{"ok", false}, {"error", "Неверный запрос к программе"}}},
      {"a command that is not a name", "post('call', {command: 5})", 400,
       {{"ok", false}, {"error", "Неверный запрос к программе"}}},
      {"arguments that are not an object", "post('call', {command: 'echo', args: [1]})", 400,
       {{"ok", false}, {"error", "Неверный запрос к программе"}}},
      {"an unknown route", "post('nothing', {})", 404, {{"ok", false}, {"error", "Неверный запрос к программе"}}},
      {"a GET", "post('call', null, 'GET')", 405, {{"ok", false}, {"error", "Неверный запрос к программе"}}},
      {"an unknown shell call", "post('shell', {call: 'format_disk', args: {}})", 400,
       {{"ok", false}, {"error", "Неверный запрос к программе"}}},
      {"a relative path to open", "post('shell', {call: 'open', args: {target: 'folder'}})", 200,
       {{"ok", false}, {"error", "Не удалось открыть: folder"}}},
      {"the first events poll", "post('events', {after: null})", 200, {{"seq", 0}, {"events", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = page(std::string("return await ") + c.script + ";");
    EXPECT_EQ(answer.value("status", 0u), c.status) << answer.dump();
    EXPECT_EQ(answer.value("csp", std::string()), kPolicy);
    EXPECT_EQ(answer["body"], c.body);
  }
}

// The log keeps only the newest event of each name, so a page that polls
// while a burst goes on may skip ticks; what it does see must come in the
// order emitted (each tick's number matches its place in the log), and the
// last tick always arrives.
TEST_F(PageTest, EventsFromTwoThreadsReachThePageInTheOrderEmitted) {
  json received = page(R"js(
    let after = (await post('events', {after: null})).body.seq;
    const burst = post('call', {command: 'burst', args: {count: 100}});
    const seen = [];
    while (seen.length === 0 || seen[seen.length - 1][2] !== 99) {
      const answer = (await post('events', {after})).body;
      for (const e of answer.events) seen.push([e.seq, e.event, e.payload.n]);
      after = answer.seq;
    }
    await burst;
    return seen;
  )js");
  ASSERT_TRUE(received.is_array()) << received.dump();
  ASSERT_FALSE(received.empty());
  int64_t previous = 0;
  for (const json& e : received) {
    EXPECT_EQ(e[1], "tick") << e.dump();
    EXPECT_EQ(e[0].get<int64_t>(), e[2].get<int64_t>() + 1) << "a tick out of its place: " << e.dump();
    EXPECT_GT(e[0].get<int64_t>(), previous) << "ticks out of order at " << e.dump();
    previous = e[0].get<int64_t>();
  }
  EXPECT_EQ(received.back()[2], 99);
}

}  // namespace
}  // namespace korvel::testing
