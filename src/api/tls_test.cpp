/*
 * Checks how the API client reports TLS failures against a ScriptedServer that serves a freshly
 * made self-signed certificate for 127.0.0.1. The fixture builds the certificate and key in a
 * temporary directory with the openssl command line, and clears KORVEL_CA_FILE before and after
 * each test, so trust comes only from what a test sets. The tests cover an untrusted certificate
 * on both the request and login paths, a refused connection that is not a certificate matter,
 * success once the certificate is the trust store, and a host name that trust does not excuse.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/api.h"
#include "api/scripted_server.h"

namespace korvel::api {
namespace {

using testing::Reply;
using testing::ScriptedServer;
using testing::Seen;
using testing::TempDir;

// A self-signed certificate for 127.0.0.1, trusted by nobody by default.
class UntrustedTls : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (dir_.path / "cert.pem").string();
    key_ = (dir_.path / "key.pem").string();
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                                " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key_ + "' -out '" + cert_ + "' 2>/dev/null";
    // If openssl is missing or fails, the test stops here rather than later with a misleading TLS
    // error.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // A value inherited from the environment or left by another test must not make the new
    // certificate trusted.
    unsetenv("KORVEL_CA_FILE");
  }
  void TearDown() override { unsetenv("KORVEL_CA_FILE"); }

  TempDir dir_;
  std::string cert_;
  std::string key_;
};

constexpr std::string_view kUnconfirmed = "Сертификат сервера не подтверждён: ";

// Says in Russian what is wrong and keeps the transport's cause after it.
void expect_unconfirmed_certificate(const ApiError& error, std::string_view cause_word) {
  EXPECT_EQ(error.kind, ApiErrorKind::Unreachable);
  EXPECT_TRUE(error.certificate);
  const std::string text = error.command_text();
  EXPECT_TRUE(text.starts_with(kUnconfirmed)) << text;
  // The rest of the text must equal the transport's message exactly, so command_text adds nothing
  // but the prefix.
  EXPECT_EQ(text.substr(kUnconfirmed.size()), error.message);
  EXPECT_NE(error.message.find(cause_word), std::string::npos) << error.message;
}

TEST_F(UntrustedTls, CertificateOutsideTheTrustStoreIsUnconfirmed) {
  ScriptedServer server([](const Seen&) { return Reply{200, "{}"}; }, cert_, key_);
  auto client = ApiClient::create(server.base("https"), "secret-token");
  ASSERT_TRUE(client.ok());
  auto answer = client->request("GET", "/devices");
  ASSERT_FALSE(answer.ok());
  expect_unconfirmed_certificate(answer.error(), "certificate");

  // Signing in answers the same, before any password is sent.
  auto signed_in = login(server.base("https"), LoginRequest{"a@example.com", "secret", std::nullopt, "ПК", "linux"});
  ASSERT_FALSE(signed_in.ok());
  expect_unconfirmed_certificate(signed_in.error(), "certificate");
  // The server saw no request, so the handshake failed before any credentials were sent.
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(UntrustedTls, ARefusedConnectionIsNoCertificateMatter) {
  std::string address;
  {
    ScriptedServer gone([](const Seen&) { return Reply{200, "{}"}; }, cert_, key_);
    // The server is destroyed at the end of this block, so nothing listens on its port any more.
    address = gone.base("https");
  }
  auto answer = login(address, LoginRequest{"a@example.com", "secret", std::nullopt, "ПК", "linux"});
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().certificate);
  // This is the general no-connection prefix, not the certificate prefix checked by the helper.
  EXPECT_TRUE(answer.error().command_text().starts_with("Нет связи с сервером: ")) << answer.error().command_text();
}

TEST_F(UntrustedTls, TheSameServerWorksOnceItsCertificateIsTheTrustStore) {
  ScriptedServer server([](const Seen&) { return Reply{200, R"({"id":4})"}; }, cert_, key_);
  setenv("KORVEL_CA_FILE", cert_.c_str(), 1);
  auto client = ApiClient::create(server.base("https"), "secret-token");
  ASSERT_TRUE(client.ok());
  auto folder = client->create_folder("a", 1);
  ASSERT_TRUE(folder.ok()) << folder.error().display_text();
  EXPECT_EQ(folder->id, 4);
  ASSERT_EQ(server.seen().size(), 1u);
  // The token reaching the server shows that the request really went through the TLS connection.
  EXPECT_EQ(server.seen()[0].header("Authorization"), "Bearer secret-token");
}

TEST_F(UntrustedTls, ATrustedCertificateForAnotherHostIsRefused) {
  // Trusting the certificate does not make it valid for a name it lacks.
  setenv("KORVEL_CA_FILE", cert_.c_str(), 1);
  ScriptedServer server([](const Seen&) { return Reply{200, "{}"}; }, cert_, key_);
  auto client = ApiClient::create("https://localhost:" + std::to_string(server.port()), "t");
  ASSERT_TRUE(client.ok());
  auto answer = client->request("GET", "/devices");
  ASSERT_FALSE(answer.ok());
  expect_unconfirmed_certificate(answer.error(), "localhost");
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace korvel::api
