// The bandwidth limits and the proxy, against the reference server on
// loopback and a real HTTP proxy (tinyproxy). The limits are checked by
// bytes against the time the client itself measured, with room to spare;
// nothing here times the code's own speed.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "api/api.h"
#include "test_server.h"
#include "tiny_proxy.h"

namespace korvel::api {
namespace {

using korvel::testing::ProxyLogin;
using korvel::testing::TestServer;
using korvel::testing::TinyProxy;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr char kEmail[] = "anna@example.org";
constexpr char kPassword[] = "пароль-анны";
constexpr uint64_t kKiB = 1024;
// What may pass beyond the rate: the bucket's saved quarter second and one
// piece on its way, rounded up generously.
constexpr uint64_t kAllowance = 48 * kKiB;

// Fractional seconds on the steady clock, so changes to the wall clock cannot shorten or lengthen
// a measured transfer.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Each test gets a fresh reference server with one signed-in user and a client holding that token.
// Rate limits and the proxy source are set through free functions, not on a client, so TearDown
// puts them back to 0, 0 and an empty source, the values the tests use for an unlimited direction
// and a direct connection.
class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = TestServer::start();
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    auto token = server_->add_user_and_sign_in(kEmail, kPassword);
    ASSERT_TRUE(token.ok()) << token.error();
    token_ = *token;
    client_ = make_client();
  }

  void TearDown() override {
    set_rate_limits(0, 0);
    set_proxy_source({});
  }

  // EXPECT rather than ASSERT because ASSERT only works in void functions; on failure it answers
  // nullopt, which callers must check.
  std::optional<ApiClient> make_client() const {
    auto client = ApiClient::create(server_->address(), token_);
    EXPECT_TRUE(client.ok());
    return client.ok() ? std::optional<ApiClient>(*client) : std::nullopt;
  }

  // Answers node id 0 when the upload failed, after recording the failure.
  int64_t upload(const std::string& name, const std::string& content) {
    auto uploaded = client_->upload({.name = name, .content = content, .form = UploadForm::Bare});
    EXPECT_TRUE(uploaded.ok()) << (uploaded.ok() ? "" : uploaded.error().display_text());
    return uploaded.ok() ? uploaded->node_id : 0;
  }

  // Downloads the node, answering the bytes received.
  uint64_t download(const ApiClient& client, int64_t node) {
    uint64_t received = 0;
    // The sink returns true for every chunk so the whole node streams; returning false stops the
    // transfer, which the mid-transfer test relies on.
    auto done = client.download_to(node, std::nullopt, [&](std::string_view chunk) {
      received += chunk.size();
      return true;
    });
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().display_text());
    return received;
  }

  std::unique_ptr<TestServer> server_;
  std::string token_;
  std::optional<ApiClient> client_;
};

TEST_F(Network, UploadsAndDownloadsStayWithinTheirLimits) {
  // With 192 KiB at 64 KiB/s the check below only passes if the upload took at least (192 - 48) /
  // 64 = 2.25 s.
  const std::string content(192 * kKiB, 'x');
  constexpr uint64_t kRate = 64 * kKiB;
  set_rate_limits(kRate, 0);
  auto start = Clock::now();
  const int64_t node = upload("up.bin", content);
  const double up_seconds = seconds_since(start);
  EXPECT_LE(content.size(), kRate * up_seconds + kAllowance) << "sent in " << up_seconds << " s";

  // The upload direction goes back to unlimited; only the download is limited now.
  set_rate_limits(0, kRate);
  start = Clock::now();
  const uint64_t received = download(*client_, node);
  const double down_seconds = seconds_since(start);
  EXPECT_EQ(received, content.size());
  EXPECT_LE(received, kRate * down_seconds + kAllowance) << "received in " << down_seconds << " s";
}

// Sync, backup and the Safe each hold their own client: the limit is for
// all of them together.
TEST_F(Network, TheLimitIsSharedByEveryClient) {
  // Each of the two clients downloads this 128 KiB node, 256 KiB in all.
  const int64_t node = upload("shared.bin", std::string(128 * kKiB, 'y'));
  constexpr uint64_t kRate = 64 * kKiB;
  set_rate_limits(0, kRate);
  auto other = make_client();
  ASSERT_TRUE(other);
  // Atomic because the second thread and this one both add to it.
  std::atomic<uint64_t> total{0};
  const auto start = Clock::now();
  // The thread starts first so the two downloads overlap. With one shared 64 KiB/s limit they need
  // at least (256 - 96) / 64 = 2.5 s; with a limit per client each would be allowed to finish
  // after (128 - 48) / 64 = 1.25 s and the last check would fail.
  std::thread second([&] { total += download(*other, node); });
  total += download(*client_, node);
  second.join();
  const double seconds = seconds_since(start);
  EXPECT_EQ(total.load(), 256 * kKiB);
  EXPECT_LE(total.load(), kRate * seconds + 2 * kAllowance) << "received in " << seconds << " s";
}

TEST_F(Network, ALimitSetDuringATransferAppliesToItsRest) {
  // A 1 MiB node, first read at 512 KiB/s.
  const int64_t node = upload("big.bin", std::string(1024 * kKiB, 'z'));
  set_rate_limits(0, 512 * kKiB);
  constexpr uint64_t kSlow = 32 * kKiB;
  uint64_t before = 0, after = 0;
  std::optional<Clock::time_point> changed;
  auto done = client_->download_to(node, std::nullopt, [&](std::string_view chunk) {
    if (!changed) {
      before += chunk.size();
      // Once 128 KiB have arrived the limit drops to 32 KiB/s from inside the sink, so the change
      // lands in the middle of the transfer.
      if (before >= 128 * kKiB) {
        set_rate_limits(0, kSlow);
        changed = Clock::now();
      }
      return true;
    }
    after += chunk.size();
    // Returning false here stops the download, so a transfer still running after two seconds ends
    // with a stopped error.
    return seconds_since(*changed) < 2.0;  // stop after two seconds at the new rate
  });
  ASSERT_TRUE(changed);
  const double seconds = seconds_since(*changed);
  // At the old rate the remaining 896 KiB take about 1.75 s, under the two seconds, so a limit
  // that did not apply to the running transfer would let the whole file through and done would be
  // ok.
  EXPECT_TRUE(!done.ok() && done.error().stopped) << "the whole file came at the old rate";
  // At two seconds after the change, at most 32 * 2 + 48 = 112 KiB may have arrived.
  EXPECT_LE(after, kSlow * seconds + kAllowance) << after << " bytes in " << seconds << " s";
}

TEST_F(Network, SignInAndDownloadsGoThroughTheProxy) {
  auto proxy = TinyProxy::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const int64_t node = upload("через прокси.txt", "содержимое");
  const std::string address = (*proxy)->address();
  // The source callback ignores its argument and always answers this proxy with an empty login and
  // password.
  set_proxy_source([address](const std::string&) { return ProxyChoice{address, "", ""}; });

  auto signed_in = login(server_->address(), {.email = kEmail, .password = kPassword, .name = "ПК", .platform = "linux"});
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().display_text();
  EXPECT_EQ(download(*client_, node), std::string("содержимое").size());
  // The proxy's log must show exactly one sign-in and one download of this node.
  EXPECT_EQ((*proxy)->requests_for("/api/v1/devices/login"), 1);
  EXPECT_EQ((*proxy)->requests_for("/api/v1/nodes/" + std::to_string(node) + "/download"), 1);

  set_proxy_source({});
  EXPECT_EQ(download(*client_, node), std::string("содержимое").size());
  // The count over every download path is still 1, so the second download did not pass through the
  // proxy.
  EXPECT_EQ((*proxy)->requests_for("/download"), 1) << "without a proxy the request went direct";
}

// A real drive is reached over TLS: through a proxy the client asks for a
// tunnel (CONNECT), and the proxy answers that request itself, so its
// refusal comes back in another place than over plain HTTP.
TEST_F(Network, AProxyThatAsksForALoginGetsTheOneFromTheSettings) {
  auto proxy = TinyProxy::start(ProxyLogin{"anna", "s3cret-proxy"});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string address = (*proxy)->address();
  TempDir tls;
  const std::string cert = (tls.path() / "cert.pem").string();
  const std::string key = (tls.path() / "key.pem").string();
  const std::string make_certificate = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                                       " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                       key + "' -out '" + cert + "' >/dev/null 2>&1";
  // std::system answers 0 only when openssl ran and succeeded.
  ASSERT_EQ(std::system(make_certificate.c_str()), 0);
  // KORVEL_CA_FILE names the new certificate for the rest of this scope, so the client accepts the
  // TLS server.
  ScopedEnv trusted("KORVEL_CA_FILE", cert);
  auto tls_server = TestServer::start({"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(tls_server.ok()) << tls_server.error();
  ASSERT_EQ((*tls_server)->admin({"add-user", kEmail, kPassword}).status, 0);

  struct Case {
    std::string login, password, error;
  };
  // A right login signs in; a wrong password and no login must both be refused with status 407,
  // each with its own text.
  const Case cases[] = {
      {"anna", "s3cret-proxy", ""},
      {"anna", "wrong", "Нет связи с сервером: прокси-сервер не принял имя или пароль"},
      {"", "", "Нет связи с сервером: прокси-сервер требует имя и пароль"},
  };
  // Every case runs against the plain HTTP server and the TLS server, so both the proxy's plain
  // refusal and its refusal of the tunnel request must come out as the same error.
  for (const std::string& drive : {server_->address(), (*tls_server)->address()}) {
    for (const Case& c : cases) {
      // c is captured by value so the callback holds its own login and password.
      set_proxy_source([address, c](const std::string&) { return ProxyChoice{address, c.login, c.password}; });
      auto signed_in = login(drive, {.email = kEmail, .password = kPassword, .name = "ПК", .platform = "linux"});
      if (c.error.empty()) {
        EXPECT_TRUE(signed_in.ok()) << drive << ": " << signed_in.error().display_text();
      } else {
        ASSERT_FALSE(signed_in.ok()) << drive << " " << c.password;
        EXPECT_EQ(signed_in.error().kind, ApiErrorKind::Unreachable) << drive;
        EXPECT_EQ(signed_in.error().status, 407) << drive;
        EXPECT_EQ(signed_in.error().display_text(), c.error) << drive << " " << c.password;
      }
    }
  }
  // One tunnel per case to the TLS server, refused attempts included, makes three CONNECT lines.
  EXPECT_EQ((*proxy)->requests_for("CONNECT 127.0.0.1:" + std::to_string((*tls_server)->port())), 3)
      << "the TLS drive was not reached through the proxy's tunnel";
}

}  // namespace
}  // namespace korvel::api
